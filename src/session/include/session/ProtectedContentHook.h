#pragma once
// The protected-content test mode in the frame path: each fitted frame is
// measured by the detector, the verdict is published when it changes, and the
// notice is drawn into the frame that is then encoded. One per run. apply
// runs on the state queue; the recent audio peak is written from the audio
// path's thread (atomics).

#include <atomic>
#include <functional>

#include "core/Clock.h"
#include "session/RunNotice.h"
#include "protect/ProtectedContentDetector.h"
#include "protect/ProtectedContentOverlay.h"

namespace telvoria {

// Takes the peak of each sound buffer (0..1 for sound in range) with the
// time it was measured at; called on the sound capture's thread.
class SoundPeaks {
public:
    virtual ~SoundPeaks() = default;
    virtual void noteAudioPeak(float peak, MonoTime measured) = 0;
};

class ProtectedContentHook final : public SoundPeaks {
public:
    // Each change of the verdict goes to `mailbox`; a run starts unprotected.
    ProtectedContentHook(std::shared_ptr<const Clock> clock, std::weak_ptr<RunMailbox> mailbox)
        : clock_(std::move(clock)), mailbox_(std::move(mailbox)) {}

    // State queue: the frame to encode instead of `frame`.
    FramePtr apply(const FramePtr& frame);

    // The audio path's latest peak (0..1), with the time it was measured at.
    void noteAudioPeak(float peak, MonoTime measured) override {
        recentAudioPeakTime_.store(measured);
        recentAudioPeak_.store(peak);
    }

private:
    std::shared_ptr<const Clock> clock_;
    std::weak_ptr<RunMailbox> mailbox_;
    bool verdict_ = false;  // state queue
    ProtectedContentDetector detector_;
    ProtectedContentOverlay overlay_;
    std::atomic<float> recentAudioPeak_{0.0f};
    std::atomic<MonoTime> recentAudioPeakTime_{MonoTime{}};
};

}  // namespace telvoria
