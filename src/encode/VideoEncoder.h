#pragma once
// The sender's video encoder: H.264 (default) or HEVC, on a hardware backend
// when one works (through libavcodec), libx264 (its own API, with our
// per-frame quantizer control) or libx265 otherwise.
//
// Output contract: one access unit per submitted frame, in submission order,
// delivered inside encode() (the codec is configured so nothing is held
// back); keyframes carry their parameter sets in front, and the SPS of H.264
// keyframes is rewritten to declare no reordering. A frame of another size
// than the encoder's is stretched to it first.
//
// Threads: encode, the setters, completeFrames and invalidate are called by
// one owner queue at a time; onEncoded runs on the thread that called encode
// (or completeFrames) and may call back into the setters.

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Clock.h"
#include "core/ThreadAnnotations.h"
#include "AnnexBAssembler.h"
#include "CodecSession.h"
#include "EncodeTimeline.h"
#include "media/EncoderSettings.h"
#include "media/VideoEncoding.h"

namespace telvoria {

class VideoEncoder final : public VideoEncoding {
public:
    VideoEncoder(int width, int height, LatencyMode mode, CodecChoice codec,
                EncoderBackendChoice backend = EncoderBackendChoice::automatic,
                std::shared_ptr<const Clock> clock = SystemClock::shared());
    ~VideoEncoder() override;

    // Opens the codec at the bitrate and at least quality 0.65 (callers set
    // their own quality right after). Without a successful start, encode does
    // nothing.
    std::optional<EncoderError> start(int bitrateBps, float quality);

    CodecChoice codec() const override { return codec_; }
    // The summary ends with the backend actually in use.
    EncoderDescription description() const override;
    int width() const override { return width_; }
    int height() const override { return height_; }

    void setOnEncoded(OnEncoded callback) override;
    void encode(const FramePtr& frame, MediaTime pts, bool forceKeyframe, FrameTags tags) override;
    // Also sets the data-rate limit for the bitrate: the two always move together.
    void setAverageBitrate(int bitsPerSecond) override;
    void setQuality(float quality) override;
    void completeFrames() override;
    void invalidate() override;

    // The data-rate limit alone (the average bitrate keeps its value).
    void applyDataRateLimits(int bitrateBps);

    int64_t frameCount() const { return frameCount_; }
    const EncodeTimeline& timeline() const { return timeline_; }
    // "libx264", "vaapi", ...; empty before a successful start.
    std::string backendName() const;

private:
    struct Ready {
        Bytes annexB;
        bool keyframe = false;
        int64_t codecPts = 0;
    };

    // The codec's outputs: the session's receive and drain call back here,
    // under the lock.
    void collect(ByteView packet, bool keyframe, int64_t codecPts) TELVORIA_REQUIRES(mutex_);
    void applyPendingRates() TELVORIA_REQUIRES(mutex_);
    void reopen() TELVORIA_REQUIRES(mutex_);
    // The frame's own pts and changed rectangles, by its codec pts.
    struct Submitted {
        int64_t codecPts = 0;
        MediaTime pts;
        std::vector<DirtyRect> dirty;
    };
    Submitted takeSubmitted(int64_t codecPts) TELVORIA_REQUIRES(mutex_);
    // Calls onEncoded, so never under the lock.
    void deliverReady(std::vector<Ready>& ready) TELVORIA_EXCLUDES(mutex_);

    const int width_;
    const int height_;
    const LatencyMode mode_;
    const CodecChoice codec_;
    const EncoderBackendChoice backendChoice_;
    std::shared_ptr<const Clock> clock_;
    EncodeTimeline timeline_;

    mutable Mutex mutex_;  // everything below, except the atomics
    std::unique_ptr<CodecSession> session_ TELVORIA_GUARDED_BY(mutex_);
    AnnexBAssembler assembler_ TELVORIA_GUARDED_BY(mutex_);
    OnEncoded onEncoded_ TELVORIA_GUARDED_BY(mutex_);
    RateSettings rates_ TELVORIA_GUARDED_BY(mutex_);
    bool ratesDirty_ TELVORIA_GUARDED_BY(mutex_) = false;
    bool reopenNeeded_ TELVORIA_GUARDED_BY(mutex_) = false;
    int64_t nextCodecPts_ TELVORIA_GUARDED_BY(mutex_) = 0;
    int64_t framesInCodec_ TELVORIA_GUARDED_BY(mutex_) = 0;
    // Presentation times by codec pts, oldest first, capped like the timing queues.
    std::deque<Submitted> submitted_ TELVORIA_GUARDED_BY(mutex_);
    std::vector<Ready> ready_ TELVORIA_GUARDED_BY(mutex_);
    FramePtr scaleSlot_ TELVORIA_GUARDED_BY(mutex_);

    std::atomic<int64_t> frameCount_{0};
    std::atomic<int> encodeInFlight_{0};
    std::atomic<bool> invalidated_{false};
};

}  // namespace telvoria
