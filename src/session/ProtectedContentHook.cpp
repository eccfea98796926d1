#include "session/ProtectedContentHook.h"

namespace telvoria {

FramePtr ProtectedContentHook::apply(const FramePtr& frame) {
    const uint64_t nowNs = clock_->uptimeNs();
    const float peak = ProtectedContentDetector::recentAudioPeak(recentAudioPeak_.load(), recentAudioPeakNs_.load(), nowNs);
    const auto metrics = detector_.process(frame, peak, nowNs);
    if (metrics.active != verdict_) {
        verdict_ = metrics.active;
        if (auto mailbox = mailbox_.lock()) mailbox->post(RunNotice::ProtectedVerdict{verdict_});
    }
    return overlay_.apply(frame, metrics);
}

}  // namespace telvoria
