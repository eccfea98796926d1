#pragma once
// The run's video path up to the encoder: captured frames are kept by
// reference (a capture never writes a frame someone holds), fitted to the
// receiver's frame size and submitted
// on the state queue (a capture still waiting there when the next one comes
// is replaced by it, so a slow encoder drops frames instead of lagging); the
// keyframe policy (first frame, requests, immediate IDR of the last frame
// with 300 ms merging); still refinement (five passes at 35 Mbit/s and
// quality 0.75, then a keepalive keyframe every 1.5 s); the encode size, which
// follows the receivers' panels (ReceiverPanels); the test pattern.
// Every encoder submission happens on the state queue, so none overlap.

#include <array>
#include <atomic>
#include <functional>
#include <optional>
#include <vector>

#include "core/Clock.h"
#include "core/LogThrottle.h"
#include "core/TaskQueue.h"
#include "core/ThreadAnnotations.h"
#include "media/VideoEncoding.h"
#include "frame/ContentLayout.h"
#include "frame/DisplayFitMode.h"
#include "media/DirtyRect.h"
#include "session/FrameFitter.h"
#include "session/ProtectedContentHook.h"
#include "session/RunNotice.h"

namespace telvoria {

// Receives each encoded access unit, on the thread that submitted its frame
// or asked for the pending ones (the state queue).
class EncodedFrameSink {
public:
    virtual ~EncodedFrameSink() = default;
    virtual void frameEncoded(EncodedAccessUnit unit) = 0;
};

// Receives the captured frames, on the capture's thread. The frame is handed
// on by reference: a capture never writes a frame again while anyone else
// holds it, so a sink may keep it as long as it likes.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    virtual void frameCaptured(const FramePtr& frame, MediaTime pts, const std::vector<RectF>& changed) = 0;
};

class VideoPipeline final : public FrameSink, public std::enable_shared_from_this<VideoPipeline> {
public:
    // Where the pipeline's results go.
    struct Outputs {
        std::weak_ptr<EncodedFrameSink> encoded;
        // Refinement passes and the test pattern's status, for the main thread.
        std::weak_ptr<RunMailbox> mailbox;
        // The protected-content test hook: replaces the fitted frame (test mode only).
        std::shared_ptr<ProtectedContentHook> protectedContent;
    };

    static constexpr int kNormalBitrate = 20'000'000;
    static constexpr int kLargeBitrate = 18'000'000;  // from 3840 pixels wide
    static constexpr int kRefineBitrate = 35'000'000;
    // Share of the normal bitrate spent while a receiver's keyframe requests
    // keep coming: its frames go out repeated, and a lighter stream is less
    // of what a congested network drops.
    static constexpr double kLossBitrateShare = 0.5;
    static constexpr float kNormalQuality = 0.5f;
    static constexpr float kRefineQuality = 0.75f;
    static constexpr int kRefinePasses = 5;
    static constexpr Duration kForcedIdrSpacing = 300ms;
    static constexpr Duration kIdrLogPeriod = 5s;
    static constexpr Duration kStillAfter = 100ms;
    static constexpr Duration kKeepalive = 1500ms;
    static constexpr int32_t kRefineTimescale = 60;
    static constexpr size_t kMaxDirtyRects = 16;

    VideoPipeline(std::shared_ptr<const Clock> clock, TaskQueuePtr stateQueue,
                  std::shared_ptr<VideoEncoderFactory> encoders, Outputs outputs);

    // Session start: the encode size and bitrate, a fresh keyframe request.
    void prepareForStart(int width, int height, bool testPattern, DisplayFitMode fit, bool drmTest);
    // Where the picture lies in captured frames in stretch mode (none otherwise).
    void setStretchContent(std::optional<PictureArea> content);
    // Creates the encoder for the current size on the state queue, then calls
    // `done` there with nothing or why it failed.
    void createEncoder(std::function<void(std::optional<EncoderError>)> done);
    // Stop: empties the pools at once; on the state queue flushes and ends
    // the encoder and forgets the last frame, then calls `done` there.
    void teardown(std::function<void()> done = {});

    // Capture thread: one captured frame with its changed rectangles.
    void frameCaptured(const FramePtr& frame, MediaTime pts, const std::vector<RectF>& changed) override;
    // Main thread, every 50 ms: one refinement tick on the state queue.
    void idleTick();
    // Any thread: lower the bitrate while receivers keep reporting loss, and
    // raise it again when they stop (from the next frame on).
    void setLossReduction(bool reduced);

    // Any thread.
    void forceImmediateKeyframe(const std::string& reason);
    // A new encode size (sides even): from the next capture on, frames are
    // fitted to it; the encoder is rebuilt for it on the state queue and the
    // last picture goes out again at that size as a keyframe. False when the
    // size is the current one.
    bool setEncodeSize(PixelSize size);
    void startTestPatternAndRefine();

    int outWidth() const { return outWidth_.load(); }
    int outHeight() const { return outHeight_.load(); }
    int normalBitrate() const { return normalBitrate_.load(); }
    bool keyframePending() const { return forceKeyframe_.load(); }

    static int bitrateForWidth(int width) { return width < 3840 ? kNormalBitrate : kLargeBitrate; }

private:
    struct Snapshot {
        DisplayFitMode fit;
        int width;
        int height;
        bool drmTest;
    };

    struct WaitingCapture {
        FramePtr frame;
        MediaTime pts;
        std::vector<RectF> changed;
        Snapshot snapshot;
        MonoTime captureTime;
    };

    // State queue.
    void processWaitingCapture();
    void processFrame(const WaitingCapture& capture);
    void onStateQueue(std::function<void(VideoPipeline&)> work);
    std::optional<EncoderError> buildEncoder(int width, int height);
    void submitReencode(const FramePtr& frame, bool keyframe);
    void applyNormalSetting();
    int normalBitrateNow() const;
    void applyRefineSetting();
    void onContentChanged();
    void tickRefine();
    void finishRefine();

    std::shared_ptr<const Clock> clock_;
    TaskQueuePtr stateQueue_;
    std::shared_ptr<VideoEncoderFactory> encoders_;
    Outputs outputs_;

    // Read from several threads.
    std::atomic<int> outWidth_{1920};
    std::atomic<int> outHeight_{1080};
    std::atomic<int> normalBitrate_{kNormalBitrate};
    bool lossReduced_ = false;  // state queue
    std::atomic<bool> forceKeyframe_{true};
    std::atomic<DisplayFitMode> displayFit_{DisplayFitMode::fit};
    std::atomic<bool> drmTest_{false};

    // The capture waiting for the state queue: at most one. The capture
    // thread puts it, the state queue takes it.
    Mutex waitingMutex_;
    std::optional<WaitingCapture> waiting_ TELVORIA_GUARDED_BY(waitingMutex_);

    // State queue only.
    FrameFitter fitter_;
    std::optional<PictureArea> stretchContent_;
    std::shared_ptr<VideoEncoding> encoder_;
    FramePtr lastFittedFrame_;
    std::vector<DirtyRect> lastDirty_;  // the latest capture's, merged; they travel with its encodes
    std::optional<MonoTime> lastForcedIdr_;
    // Keyframe requests come from the network: their lines are rate-limited.
    LogThrottle idrNowLog_{kIdrLogPeriod};
    LogThrottle idrDeferredLog_{kIdrLogPeriod};
    std::optional<MonoTime> lastEncode_;  // none before the first encode
    int64_t ptsCounter_ = 0;
    bool isRefining_ = false;
    bool refineCompletedForStill_ = false;
    int refinePassesRemaining_ = 0;
};

}  // namespace telvoria
