#pragma once
// The main X11 capture: MIT-SHM reads driven by DAMAGE, at most 60 frames a
// second, only when something on the captured monitor changed (plus one
// frame at start). Frames are NV12 video range at the asked size, the
// picture fitted and centred, without the pointer.

#include <memory>
#include <mutex>
#include <string>

#include "media/ScreenCapture.h"
#include "core/Clock.h"

namespace telvoria {

class CaptureLoop;

class X11ShmDamageCapture final : public ScreenCapturing {
public:
    static constexpr unsigned kMaxFramesPerSecond = 60;

    // displayName empty: $DISPLAY. Video only: the factory pairs it with a
    // system-sound capture when sound is asked for.
    X11ShmDamageCapture(std::string displayName, int outputWidth, int outputHeight,
                         std::shared_ptr<Clock> clock = SystemClock::shared());
    ~X11ShmDamageCapture() override;

    // Connects, finds the monitor whose RandR id is displayID, sets up the
    // shared memory and the damage watch, and starts the capture thread.
    // onFrame and onError run on that thread. A second
    // start stops the first run.
    std::optional<CaptureError> start(uint32_t displayID) override;
    void stop() override;

    int outputWidth() const { return outputWidth_; }
    int outputHeight() const { return outputHeight_; }

private:
    void stopLocked();

    const std::string displayName_;
    const int outputWidth_;
    const int outputHeight_;
    const std::shared_ptr<Clock> clock_;
    std::mutex mutex_;  // start and stop
    std::shared_ptr<CaptureLoop> loop_;
};

}  // namespace telvoria
