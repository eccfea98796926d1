#pragma once
// Picks the capture path for an X display: the MIT-SHM + DAMAGE capture when
// the server offers both (and XFIXES, which damage regions need) and can
// attach our shared memory, else the GetImage fallback.
// TELVORIA_CAPTURE=legacy forces the fallback. When sound is asked for, either
// path is paired with a system-sound capture from `sound`.

#include <memory>
#include <string>

#include "media/ScreenCapture.h"
#include "media/SoundCapture.h"
#include "core/Clock.h"

namespace telvoria {

enum class X11CapturePath { shmDamage, legacy };

class X11ScreenCaptureFactory final : public ScreenCaptureFactory {
public:
    // displayName empty: $DISPLAY. sound none: video only.
    explicit X11ScreenCaptureFactory(std::string displayName = {},
                                     std::shared_ptr<Clock> clock = SystemClock::shared(),
                                     std::shared_ptr<SystemAudioCaptureFactory> sound = nullptr)
        : displayName_(std::move(displayName)), clock_(std::move(clock)), sound_(std::move(sound)) {}

    // Probes the server on each call (a display may differ between runs).
    // An unreachable server gets the main path, whose start reports why.
    std::shared_ptr<ScreenCapturing> make(int outputWidth, int outputHeight, bool captureAudio) override;

    X11CapturePath choosePath() const;

private:
    std::string displayName_;
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<SystemAudioCaptureFactory> sound_;
};

}  // namespace telvoria
