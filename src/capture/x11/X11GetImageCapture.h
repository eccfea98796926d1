#pragma once
// The fallback X11 capture: the monitor read with plain GetImage 30 times a
// second, whatever changed, each frame exactly the output size, no changed
// rectangles, no audio, no pointer. For servers without MIT-SHM or DAMAGE.

#include <memory>
#include <mutex>
#include <string>

#include "media/ScreenCapture.h"
#include "core/Clock.h"

namespace telvoria {

class CaptureLoop;

class X11GetImageCapture final : public ScreenCapturing {
public:
    static constexpr unsigned kFramesPerSecond = 30;

    // The output sides round down to even (1921 becomes 1920).
    X11GetImageCapture(std::string displayName, int outputWidth, int outputHeight,
                               std::shared_ptr<Clock> clock = SystemClock::shared());
    ~X11GetImageCapture() override;

    // onFrame and onError run on the capture thread.
    // A second start stops the first run and sets up afresh.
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
