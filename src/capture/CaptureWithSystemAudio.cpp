/*
 * Starts video and then system audio into the same sink, and stops them in the opposite order.
 */
#include "capture/CaptureWithSystemAudio.h"

namespace telvoria {

std::optional<CaptureError> CaptureWithSystemAudio::start(uint32_t displayID, std::shared_ptr<ScreenCaptureSink> sink) {
    // A failed video start returns before any audio begins.
    if (auto error = video_->start(displayID, sink)) return error;
    if (sink) {
        audio_->start([sink](const float* samples, size_t count, MediaTime pts) { sink->soundCaptured(samples, count, pts); });
    }
    return std::nullopt;
}

void CaptureWithSystemAudio::stop() {
    audio_->stop();
    video_->stop();
}

}  // namespace telvoria
