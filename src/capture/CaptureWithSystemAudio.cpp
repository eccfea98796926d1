#include "capture/CaptureWithSystemAudio.h"

namespace telvoria {

std::optional<CaptureError> CaptureWithSystemAudio::start(uint32_t displayID) {
    video_->onFrame = onFrame;
    video_->onError = onError;
    video_->onContentProtected = onContentProtected;
    video_->onScreenChanged = onScreenChanged;
    if (auto error = video_->start(displayID)) return error;
    if (onAudio) audio_->start(onAudio);
    return std::nullopt;
}

void CaptureWithSystemAudio::stop() {
    audio_->stop();
    video_->stop();
}

}  // namespace telvoria
