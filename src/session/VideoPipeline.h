#pragma once
// The session's video path: the encoder, the keyframe policy, the encode
// size and its adaptation to a receiver's panel, and the test pattern.
// Frame work runs on the state queue, so encoder submissions never overlap.

#include <atomic>
#include <functional>

#include "core/Clock.h"
#include "core/TaskQueue.h"
#include "encode/VideoEncoding.h"

namespace telvoria {

class VideoPipeline : public std::enable_shared_from_this<VideoPipeline> {
public:
    struct Callbacks {
        std::function<void(const std::string& statusKey)> setStatus;  // queued to the main thread
        std::function<void(EncodedAccessUnit)> emit;                  // an encoded unit, on the encoder's thread
    };

    static constexpr int kNormalBitrate = 20'000'000;
    static constexpr int kLargeBitrate = 18'000'000;  // from 3840 pixels wide
    static constexpr float kNormalQuality = 0.5f;
    static constexpr uint64_t kForcedIdrSpacingNs = 300'000'000;

    VideoPipeline(std::shared_ptr<const Clock> clock, TaskQueuePtr stateQueue,
                  std::shared_ptr<VideoEncoderFactory> encoders, Callbacks callbacks);

    // Session start: the encode size and bitrate, a fresh keyframe request.
    void prepareForStart(int width, int height, bool mire);
    // Creates the encoder for the current size; the error text when it fails.
    std::optional<std::string> createEncoder();
    // Stop: flush and end the encoder, forget the last frame.
    void teardown();

    // Any thread.
    void forceImmediateKeyframe(const std::string& reason);
    void clampEncodeToPanel(int panelWidth, int panelHeight);
    void startMireAndRefine();

    TelvoriaProtocol::Codec videoCodec() const { return videoCodec_.load(); }
    int outWidth() const { return outWidth_.load(); }
    int outHeight() const { return outHeight_.load(); }
    int normalBitrate() const { return normalBitrate_.load(); }
    bool keyframePending() const { return forceKeyframe_.load(); }
    const TaskQueuePtr& stateQueue() const { return stateQueue_; }

    static int bitrateForWidth(int width) { return width < 3840 ? kNormalBitrate : kLargeBitrate; }

private:
    // State queue.
    std::optional<std::string> buildEncoder(int width, int height);
    void submit(const FramePtr& frame, bool keyframe);
    void onContentChanged();

    std::shared_ptr<const Clock> clock_;
    TaskQueuePtr stateQueue_;
    std::shared_ptr<VideoEncoderFactory> encoders_;
    Callbacks callbacks_;

    // Read from several threads.
    std::atomic<int> outWidth_{1920};
    std::atomic<int> outHeight_{1080};
    std::atomic<int> normalBitrate_{kNormalBitrate};
    std::atomic<bool> forceKeyframe_{true};
    std::atomic<TelvoriaProtocol::Codec> videoCodec_{TelvoriaProtocol::Codec::h264};

    // State queue only (the encoder is also read by the stop task after the
    // capture has stopped, through the queue).
    std::shared_ptr<VideoEncoding> encoder_;
    FramePtr lastPixelBuffer_;
    uint64_t lastForcedIdrNs_ = 0;
    uint64_t lastEncodeUptimeNs_ = 0;
    int64_t ptsCounter_ = 0;
    bool isRefining_ = false;
    bool refineCompletedForStill_ = false;
    int refinePassesRemaining_ = 0;
};

}  // namespace telvoria
