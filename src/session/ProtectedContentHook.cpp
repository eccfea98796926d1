#include "session/ProtectedContentHook.h"

namespace telvoria {

FramePtr ProtectedContentHook::apply(const FramePtr& frame) {
    const uint64_t nowNs = clock_->uptimeNs();
    const float peak = ProtectedContentDetector::recentAudioPeak(recentAudioPeak_.load(), recentAudioPeakNs_.load(), nowNs);
    const auto metrics = detector_.process(frame, peak, nowNs);
    if (metrics.active != published_()) onChange_(metrics.active);
    return overlay_.apply(frame, metrics);
}

}  // namespace telvoria
