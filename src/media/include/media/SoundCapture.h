#pragma once
// What a screen capture needs of a system-sound capture: what the computer
// plays, as 48 kHz interleaved stereo floats, delivered on the capture's own
// audio thread. The PulseAudio backend implements it; nothing here names a
// sound-server type.

#include <cstddef>
#include <functional>
#include <memory>

#include "core/MediaTime.h"

namespace telvoria {

class SystemAudioCapturing {
public:
    // `count` floats (twice the sample frames), valid only during the call;
    // `pts` (monotonic microseconds) is when these samples are heard, as far
    // as the sound server reports its delay.
    using OnAudio = std::function<void(const float* samples, size_t count, MediaTime pts)>;

    virtual ~SystemAudioCapturing() = default;
    // Starts capturing in the background. Sound problems never fail the
    // screen capture: without a sound server this logs why and keeps
    // looking for one, and sound starts when one appears.
    virtual void start(OnAudio onAudio) = 0;
    // Returns once no callback runs any more; safe when never started.
    virtual void stop() = 0;
};

class SystemAudioCaptureFactory {
public:
    virtual ~SystemAudioCaptureFactory() = default;
    virtual std::shared_ptr<SystemAudioCapturing> make() = 0;
};

}  // namespace telvoria
