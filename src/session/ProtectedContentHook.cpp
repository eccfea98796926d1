/*
 * Runs each frame through the protected-content detector together with the recent audio peak. It
 * posts a ProtectedVerdict to the run only when the verdict flips, and returns the frame with the
 * overlay applied.
 */
#include "session/ProtectedContentHook.h"

namespace telvoria {

FramePtr ProtectedContentHook::apply(const FramePtr& frame) {
    const MonoTime now = clock_->now();
    const float peak = ProtectedContentDetector::recentAudioPeak(recentAudioPeak_.load(), recentAudioPeakTime_.load(), now);
    const auto metrics = detector_.process(frame, peak, now);
    if (metrics.active != verdict_) {
        verdict_ = metrics.active;
        if (auto mailbox = mailbox_.lock()) mailbox->post(RunNotice::ProtectedVerdict{verdict_});
    }
    return overlay_.apply(frame, metrics);
}

}  // namespace telvoria
