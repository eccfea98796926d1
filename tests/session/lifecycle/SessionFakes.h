/*
 * The factories keep the last object they made (lastEncoder, lastCapture, last) so a test can
 * reach what the session was handed. FakeEncoder records every encode call with the bitrate and
 * quality set at that moment and hands one access unit back from inside encode. FakeCapture passes
 * the frames, sound, errors and screen changes the test feeds it to the sink the session gave at
 * start. Mutexes guard what a session may touch from other threads than the test's.
 */
#pragma once
// Stand-ins for the parts that a session test does not run for real: the
// encoder (a GPU or libavcodec encoder is not what these tests are about), the
// screen, the pointer's system side and the user's notifications.

#include <mutex>
#include <vector>

#include "capture/FakePointerSource.h"
#include "core/SimulatedTime.h"
#include "pointer/PointerTracker.h"
#include "session/SessionEnvironment.h"

namespace telvoria::test {

// One encode as the fake saw it. bitrate and quality are the values last set before the call;
// width and height are 0 for a null frame.
struct EncodeCall {
    int width;
    int height;
    bool keyframe;
    int bitrate;
    float quality;
    MediaTime pts;
};

class FakeEncoder : public VideoEncoding {
public:
    FakeEncoder(int w, int h) : w_(w), h_(h) {}
    CodecChoice codec() const override { return CodecChoice::h264; }
    EncoderDescription description() const override { return {"h264", "realtime", "fake"}; }
    int width() const override { return w_; }
    int height() const override { return h_; }
    void setOnEncoded(OnEncoded callback) override { onEncoded_ = std::move(callback); }
    // The callback is copied under the lock and called after it is released. std::mutex is not
    // recursive, so a callback that calls setAverageBitrate or setQuality would otherwise
    // deadlock.
    void encode(const FramePtr& frame, MediaTime pts, bool forceKeyframe, FrameTags tags) override {
        OnEncoded out;
        EncodedAccessUnit unit;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back({frame ? frame->width() : 0, frame ? frame->height() : 0, forceKeyframe, bitrate_, quality_, pts});
            lastFrame_ = frame;
            out = onEncoded_;
            // The payload is keyframeBytes (3000) or deltaBytes (500) bytes of 0x42, so a test can
            // tell keyframes from deltas by size or change both.
            unit.annexB.assign(forceKeyframe ? keyframeBytes : deltaBytes, 0x42);
            unit.keyframe = forceKeyframe;
            unit.pts = pts;
            // A frame without a capture time gets MonoTime{}. Submit and encode time copy it, so
            // the unit shows no encode delay.
            unit.captureTime = tags.captureTime.value_or(MonoTime{});
            unit.submitTime = unit.captureTime;
            unit.encodeTime = unit.captureTime;
            // The unit carries the encoder's own size, not the frame's.
            unit.width = w_;
            unit.height = h_;
            unit.dirty = std::move(tags.dirty);
        }
        // One frame in, one access unit out, delivered from inside encode.
        if (out && emitOutput) out(std::move(unit));
    }
    void setAverageBitrate(int bps) override {
        std::lock_guard lock(mutex_);
        bitrate_ = bps;
    }
    void setQuality(float q) override {
        std::lock_guard lock(mutex_);
        quality_ = q;
    }
    // Only counts calls; encode has already delivered every unit.
    void completeFrames() override { flushes++; }
    void invalidate() override { invalidated_ = true; }
    std::vector<EncodeCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    bool invalidated() const { return invalidated_; }
    // The last frame submitted, as an encoder still reading it would hold it.
    FramePtr lastFrame() const {
        std::lock_guard lock(mutex_);
        return lastFrame_;
    }
    std::atomic<int> flushes{0};
    bool emitOutput = true;
    size_t keyframeBytes = 3000;
    size_t deltaBytes = 500;

private:
    int bitrate_ = 0;
    float quality_ = 0;
    int w_, h_;
    OnEncoded onEncoded_;
    mutable std::mutex mutex_;
    std::vector<EncodeCall> calls_;
    FramePtr lastFrame_;
    std::atomic<bool> invalidated_{false};
};

class FakeEncoderFactory : public VideoEncoderFactory {
public:
    // Every requested bitrate is recorded, failed attempts included. On failure, last keeps the
    // previous encoder.
    std::variant<std::shared_ptr<VideoEncoding>, EncoderError> create(int w, int h, int bitrate, float) override {
        std::lock_guard lock(mutex_);
        bitrates.push_back(bitrate);
        if (failWithStatus) return EncoderError::createFailed(*failWithStatus);
        last = std::make_shared<FakeEncoder>(w, h);
        // The first EncodeCall therefore carries the bitrate passed to create. The quality
        // argument is dropped, so quality stays 0 until setQuality.
        last->setAverageBitrate(bitrate);
        return last;
    }
    std::shared_ptr<FakeEncoder> lastEncoder() {
        std::lock_guard lock(mutex_);
        return last;
    }
    std::optional<int32_t> failWithStatus;
    std::vector<int> bitrates;

private:
    std::mutex mutex_;
    std::shared_ptr<FakeEncoder> last;
};

// A capture the test drives: what it "captures" goes to the sink the
// session gave it, from whichever thread the test calls on.
class FakeCapture : public ScreenCapturing {
public:
    // started is set even when start fails. The sink is kept only on success, so after a failed
    // start onFrame and the others do nothing.
    std::optional<CaptureError> start(uint32_t, std::shared_ptr<ScreenCaptureSink> s) override {
        started = true;
        if (!startError) {
            std::lock_guard lock(mutex_);
            sink_ = std::move(s);
        }
        return startError;
    }
    // stop leaves the sink in place, so the test's calls still reach the session afterwards.
    void stop() override { stopped = true; }
    std::optional<CaptureError> startError;
    std::atomic<bool> started{false};
    std::atomic<bool> stopped{false};

    bool hasSink() {
        std::lock_guard lock(mutex_);
        return sink_ != nullptr;
    }
    // The sink is read under the lock and called outside it, so the session's handler runs without
    // mutex_ held.
    void onFrame(const FramePtr& frame, MediaTime pts, const std::vector<RectF>& changed) {
        if (auto s = sink()) s->frameCaptured(frame, pts, changed);
    }
    void onAudio(const float* samples, size_t count, MediaTime pts) {
        if (auto s = sink()) s->soundCaptured(samples, count, pts);
    }
    void onError(const CaptureError& error) {
        if (auto s = sink()) s->captureFailed(error);
    }
    void onScreenChanged() {
        if (auto s = sink()) s->screenChanged();
    }

private:
    std::shared_ptr<ScreenCaptureSink> sink() {
        std::lock_guard lock(mutex_);
        return sink_;
    }
    std::mutex mutex_;
    std::shared_ptr<ScreenCaptureSink> sink_;
};

class FakeCaptureFactory : public ScreenCaptureFactory {
public:
    // Each call replaces last and copies the factory's startError into the new capture, so a test
    // sets startError before the session makes one. width, height and captureAudio hold the latest
    // request.
    std::shared_ptr<ScreenCapturing> make(int w, int h, bool audio) override {
        std::lock_guard lock(mutex_);
        last = std::make_shared<FakeCapture>();
        last->startError = startError;
        width = w;
        height = h;
        captureAudio = audio;
        return last;
    }
    std::shared_ptr<FakeCapture> lastCapture() {
        std::lock_guard lock(mutex_);
        return last;
    }
    std::optional<CaptureError> startError;
    int width = 0, height = 0;
    bool captureAudio = false;

private:
    std::mutex mutex_;
    std::shared_ptr<FakeCapture> last;
};

class FakeScreens : public ScreenPicker {
public:
    // Display 7 at 1920×1080, the same id and size as the monitor FakePointerFactory gives its
    // sources.
    std::variant<CaptureDisplay, CaptureError> mainDisplay() override { return display; }
    CaptureDisplay display{7, {1920, 1080}};
};

// Real trackers over a pointer the test moves by hand, on a queue of the
// simulation.
class FakePointerFactory : public PointerTrackerFactory {
public:
    explicit FakePointerFactory(std::shared_ptr<SimulatedTime> sim) : sim_(std::move(sim)) {}
    // Each call makes a fresh source: one monitor 7 covering 1920×1080, the pointer at 100,50. The
    // tracker runs on a new "pointer" queue of the simulation; made counts calls.
    std::shared_ptr<PointerTracking> make(const ContentLayout& layout, std::optional<uint32_t> displayID) override {
        lastLayout = layout;
        lastDisplayID = displayID;
        lastSource = std::make_shared<FakePointerSource>();
        lastSource->monitors = {{7, {0, 0, 1920, 1080}, true}};
        lastSource->at = RootPoint{100, 50};
        lastSource->current = FakePointerSource::solidImage(1, 200);
        last = PointerTracker::create({sim_, sim_->createQueue("pointer"), lastSource}, layout, displayID);
        ++made;
        return last;
    }
    std::shared_ptr<PointerTracker> last;
    std::shared_ptr<FakePointerSource> lastSource;
    std::optional<ContentLayout> lastLayout;
    std::optional<uint32_t> lastDisplayID;
    int made = 0;

private:
    std::shared_ptr<SimulatedTime> sim_;
};

class FakeNotifier : public UserNotifier {
public:
    // Stored as "title|body" so a test can match both in one string.
    void notify(const std::string& title, const std::string& body) override { shown.push_back(title + "|" + body); }
    std::vector<std::string> shown;
};


}  // namespace telvoria::test
