#pragma once
// A capture of one X11 monitor: frames in NV12 video range at the asked
// size, the picture fitted and centred, without the pointer, taken by a
// source of the kind given. ShmDamageSource::kind() reads through MIT-SHM
// when DAMAGE says something on the monitor changed (plus one frame at
// start), at most 60 frames a second; GetImageSource::kind() reads with
// plain GetImage 30 times a second whatever changed, for servers without
// MIT-SHM or DAMAGE. Video only: the factory pairs it with a system-sound
// capture when sound is asked for.

#include <memory>
#include <string>

#include "CaptureLoop.h"
#include "media/ScreenCapture.h"
#include "core/Clock.h"
#include "core/ThreadAnnotations.h"

namespace telvoria {

class X11ScreenCapture final : public ScreenCapturing {
public:
    // displayName empty: $DISPLAY.
    X11ScreenCapture(CaptureSourceKind kind, std::string displayName, int outputWidth, int outputHeight,
                     std::shared_ptr<Clock> clock = SystemClock::shared());
    ~X11ScreenCapture() override;

    // Connects, starts the capture's loop (named as the kind says), and sets
    // the source up on the monitor whose RandR id is displayID. The sink is
    // called on the loop. A second start stops the
    // first run.
    std::optional<CaptureError> start(uint32_t displayID, std::shared_ptr<ScreenCaptureSink> sink) override;
    // Returns once no callback runs any more: it waits for a frame being
    // taken, unless called from a callback of this capture, which finishes
    // on its own.
    void stop() override;

    const CaptureSourceKind& sourceKind() const { return kind_; }

private:
    void stopLocked() TELVORIA_REQUIRES(mutex_);

    const CaptureSourceKind kind_;
    const std::string displayName_;
    const PixelSize output_;
    const std::shared_ptr<Clock> clock_;
    // start and stop may come from any thread, one at a time.
    Mutex mutex_;
    std::shared_ptr<CaptureLoop> running_ TELVORIA_GUARDED_BY(mutex_);
};

}  // namespace telvoria
