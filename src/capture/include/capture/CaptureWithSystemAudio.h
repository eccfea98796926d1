#pragma once
// A screen capture with the system sound: the video part and the sound part
// are separate devices on Linux, started and stopped together here so the
// session sees one capture with one sink, one start and one stop.
// Sound starts only once the picture runs, and stops first.

#include <memory>

#include "media/ScreenCapture.h"
#include "media/SoundCapture.h"

namespace telvoria {

class CaptureWithSystemAudio final : public ScreenCapturing {
public:
    CaptureWithSystemAudio(std::shared_ptr<ScreenCapturing> video, std::shared_ptr<SystemAudioCapturing> audio)
        : video_(std::move(video)), audio_(std::move(audio)) {}
    ~CaptureWithSystemAudio() override { stop(); }

    // Starts the video part with the sink, then the sound into the same
    // sink. A video failure starts no sound.
    std::optional<CaptureError> start(uint32_t displayID, std::shared_ptr<ScreenCaptureSink> sink) override;
    void stop() override;

    const ScreenCapturing& video() const { return *video_; }

private:
    std::shared_ptr<ScreenCapturing> video_;
    std::shared_ptr<SystemAudioCapturing> audio_;
};

}  // namespace telvoria
