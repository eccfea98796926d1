#pragma once
// The protected-content test mode in the frame path: each fitted frame is
// measured by the detector, the verdict is published when it changes, and the
// notice is drawn into the frame that is then encoded. Runs on the state
// queue; the recent audio peak may be written from the audio path.

#include <atomic>
#include <functional>

#include "core/Clock.h"
#include "protect/ProtectedContentDetector.h"
#include "protect/ProtectedContentOverlay.h"

namespace telvoria {

class ProtectedContentHook {
public:
    // Called with the new verdict when it differs from the published one.
    using OnChange = std::function<void(bool isProtected)>;
    using IsPublished = std::function<bool()>;

    ProtectedContentHook(std::shared_ptr<const Clock> clock, IsPublished published, OnChange onChange)
        : clock_(std::move(clock)), published_(std::move(published)), onChange_(std::move(onChange)) {}

    // State queue: the frame to encode instead of `frame`.
    FramePtr apply(const FramePtr& frame);

    // The audio path's latest peak (0..1), with the uptime it was measured at.
    void noteAudioPeak(float peak, uint64_t uptimeNs) {
        recentAudioPeakNs_.store(uptimeNs);
        recentAudioPeak_.store(peak);
    }

private:
    std::shared_ptr<const Clock> clock_;
    IsPublished published_;
    OnChange onChange_;
    ProtectedContentDetector detector_;
    ProtectedContentOverlay overlay_;
    std::atomic<float> recentAudioPeak_{0.0f};
    std::atomic<uint64_t> recentAudioPeakNs_{0};
};

}  // namespace telvoria
