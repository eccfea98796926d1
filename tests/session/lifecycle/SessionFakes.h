#pragma once
// Stand-ins for the parts that a session test does not run for real: the
// encoder (a GPU or libavcodec encoder is not what these tests are about), the
// screen, the pointer, the user's notifications and the remote volume.

#include <mutex>
#include <vector>

#include "session/SessionEnvironment.h"

namespace telvoria::test {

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
    void encode(const FramePtr& frame, MediaTime pts, bool forceKeyframe, std::optional<uint64_t> captureUs) override {
        OnEncoded out;
        EncodedAccessUnit unit;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back({frame ? frame->width() : 0, frame ? frame->height() : 0, forceKeyframe, bitrate_, quality_, pts});
            lastFrame_ = frame;
            out = onEncoded_;
            unit.annexB.assign(forceKeyframe ? keyframeBytes : deltaBytes, 0x42);
            unit.keyframe = forceKeyframe;
            unit.pts = pts;
            unit.captureUs = captureUs.value_or(0);
            unit.submitUs = unit.captureUs;
            unit.encodeUs = unit.captureUs;
            unit.width = w_;
            unit.height = h_;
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
    std::variant<std::shared_ptr<VideoEncoding>, EncoderError> create(int w, int h, int bitrate, float) override {
        std::lock_guard lock(mutex_);
        bitrates.push_back(bitrate);
        if (failWithStatus) return EncoderError::createFailed(*failWithStatus);
        last = std::make_shared<FakeEncoder>(w, h);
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

class FakeCapture : public ScreenCapturing {
public:
    std::optional<CaptureError> start(uint32_t) override {
        started = true;
        return startError;
    }
    void stop() override { stopped = true; }
    std::optional<CaptureError> startError;
    std::atomic<bool> started{false};
    std::atomic<bool> stopped{false};
};

class FakeCaptureFactory : public ScreenCaptureFactory {
public:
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
    std::variant<CaptureDisplay, CaptureError> mainDisplay() override { return display; }
    CaptureDisplay display{7, 1920, 1080, 1.0};
};

class FakePointer : public PointerTracking {
public:
    void resendLastShape() override { resends++; }
    void stop() override { stopped = true; }
    std::atomic<int> resends{0};
    std::atomic<bool> stopped{false};
};

class FakePointerFactory : public PointerTrackerFactory {
public:
    std::shared_ptr<PointerTracking> startForLayout(const ContentLayout&, uint32_t) override { return make(); }
    std::shared_ptr<PointerTracking> startForMainScreen(int, int) override { return make(); }
    std::shared_ptr<FakePointer> last;

private:
    std::shared_ptr<PointerTracking> make() {
        last = std::make_shared<FakePointer>();
        return last;
    }
};

class FakeNotifier : public UserNotifier {
public:
    void notify(const std::string& title, const std::string& body) override { shown.push_back(title + "|" + body); }
    std::vector<std::string> shown;
};

class FakePermission : public ScreenPermission {
public:
    bool preflight() override { return allowed; }
    void openSettings() override { opened++; }
    bool allowed = true;
    int opened = 0;
};

class FakeVolume : public VolumeHandling {
public:
    void deviceReported(const std::string& host, const std::string& id) override { events.push_back("caps " + host + " " + id); }
    void primeVolume(const std::string& host) override { events.push_back("prime " + host); }
    void acknowledged(const std::string& id, uint8_t gain, bool muted) override {
        events.push_back("ack " + id + " " + std::to_string(gain) + (muted ? " muted" : ""));
    }
    void prune(const std::set<std::string>&, const std::set<std::string>& ids) override {
        events.push_back("prune " + std::to_string(ids.size()));
    }
    void reset() override { events.push_back("reset"); }
    std::vector<std::string> events;
};

}  // namespace telvoria::test
