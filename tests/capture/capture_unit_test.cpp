// The capture's pure parts: the mapping of damage onto the frame, frame
// pacing, the frame pool, the best-effort stop, and the pairing of a screen
// capture with the system sound.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "capture/CaptureWithSystemAudio.h"
#include "capture/ChangedRects.h"
#include "capture/FrameChain.h"
#include "capture/FramePacer.h"
#include "capture/FramePool.h"

namespace telvoria {
namespace {

using namespace std::chrono_literals;

// The second damage rectangle, clipped to the monitor, spans x 1920..2000 and y 1000..1080, which
// is 0..80 and 1000..1080 on the monitor; halved onto the 960 x 540 picture that is 0..40 and
// 500..540, and the expected edges are one pixel wider on each side (−1..41, 499..541) and then
// clamped to the frame, giving 0..41 and 499..540.
TEST(ChangedRects, ClippedToTheMonitorAndPlacedOnThePicture) {
    // The second of two side-by-side 1920 x 1080 monitors, into a 960 x 540
    // frame with the picture at (0, 0).
    const PixelRect monitor{1920, 0, 1920, 1080};
    const PixelRect picture{0, 0, 960, 540};
    std::vector<RectF> out;
    mapChangedRects({{100, 100, 50, 50}}, monitor, picture, {960, 540}, out);
    EXPECT_TRUE(out.empty()) << "drawing on the other monitor";

    mapChangedRects({{1900, 1000, 100, 200}}, monitor, picture, {960, 540}, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_DOUBLE_EQ(out[0].x, 0);  // clipped at the monitor's left edge (and the frame's)
    EXPECT_DOUBLE_EQ(out[0].y, 499);
    EXPECT_DOUBLE_EQ(out[0].x + out[0].width, 41);
    EXPECT_DOUBLE_EQ(out[0].y + out[0].height, 540);
}

// Past kMaxChangedRects rectangles the output collapses to one box; with kMaxChangedRects at 64,
// as the expected values assume, the last rectangle starts at (640, 320), its far corner (644,
// 324) gains the one-pixel margin, and the near edge's margin is clamped at 0.
TEST(ChangedRects, ManyRectanglesBecomeTheirBoundingBox) {
    std::vector<PixelRect> damage;
    for (int i = 0; i < int(kMaxChangedRects) + 1; ++i) damage.push_back({i * 10, i * 5, 4, 4});
    std::vector<RectF> out;
    mapChangedRects(damage, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, {1920, 1080}, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_DOUBLE_EQ(out[0].x, 0);
    EXPECT_DOUBLE_EQ(out[0].y, 0);
    EXPECT_DOUBLE_EQ(out[0].x + out[0].width, 64 * 10 + 4 + 1);
    EXPECT_DOUBLE_EQ(out[0].y + out[0].height, 64 * 5 + 4 + 1);
}

// `us` microseconds after the clock's origin.
MonoTime atUs(int64_t us) { return MonoTime(std::chrono::microseconds(us)); }

// Frames taken as soon as the pacer allows, with a request every 200 us.
int framesFor(FramePacer pacer, int64_t fromUs, int64_t toUs) {
    // The pacer is taken by value, so each call counts from a fresh pacer; a frame counts only
    // when wait says no time is left and frameTaken then records it.
    int frames = 0;
    for (MonoTime t = atUs(fromUs); t <= atUs(toUs); t += 200us) {
        if (pacer.wait(t) == Duration::zero()) {
            pacer.frameTaken(t);
            ++frames;
        }
    }
    return frames;
}

TEST(FramePacer, NeverExceedsTheRate) {
    // At 60 per second the slots fall every 16,667 us; the seventh slot, at 100,002 us, is met by
    // the request at 100,200 us, but not when requests stop at 99,800 us. At 30 per second slots
    // come every 33,334 us, so from 5 s slot 30 lands at 6,000,020 us, just past the end, leaving
    // 30 frames.
    EXPECT_EQ(framesFor(FramePacer::perSecond(60), 0, 100'200), 7);  // 0, 16.667, ..., 100.002 ms
    EXPECT_EQ(framesFor(FramePacer::perSecond(60), 0, 99'800), 6);
    EXPECT_EQ(framesFor(FramePacer::perSecond(30), 5'000'000, 6'000'000), 30);
}

// The first frame sets the grid at 0, so its next slot is at 33,334 us.
TEST(FramePacer, LateWakeupsKeepTheCadence) {
    FramePacer pacer = FramePacer::perSecond(30);
    pacer.frameTaken(atUs(0));
    // Each frame 2 ms late: the next slot stays on the grid.
    pacer.frameTaken(atUs(33'334 + 2'000));
    // Taken 2 ms late at 35,334 us, the next slot stays at 66,668 us (twice the period), so the
    // wait is 66,668 − 35,334 = 31,334 us instead of a full period.
    EXPECT_EQ(pacer.wait(atUs(33'334 + 2'000)), std::chrono::microseconds(33'334 - 2'000));
    // An idle spell restarts the grid at the next frame.
    pacer.frameTaken(atUs(10'000'000));
    // After a gap of many periods the grid is not caught up slot by slot: the wait is one full
    // period from the late frame.
    EXPECT_EQ(pacer.wait(atUs(10'000'000)), 33'334us);
}

TEST(FramePool, SkipsFramesAConsumerStillHolds) {
    // acquire hands out a pointer to one of the pool's two slots, or nullptr when every slot's
    // frame still has a reference outside the pool.
    FramePool pool(2);
    FramePtr* a = pool.acquire();
    *a = Frame::create(16, 16, PixelFormat::nv12VideoRange);
    FramePtr held = *a;
    FramePtr* b = pool.acquire();
    ASSERT_NE(b, a);
    *b = Frame::create(16, 16, PixelFormat::nv12VideoRange);
    FramePtr alsoHeld = *b;
    // Both frames still have outside references, so no slot can be written.
    EXPECT_EQ(pool.acquire(), nullptr);
    held.reset();
    // Dropping the only outside reference to the first frame makes its slot the one handed out
    // again.
    EXPECT_EQ(pool.acquire(), a);
}

// A frame written by hand: luma and chroma of `r` set to `value`.
void paint(Frame& frame, PixelRect r, uint8_t value) {
    // NV12: plane 0 is luma, one byte per pixel; plane 1 has half the rows, and each of its rows
    // holds a pair of bytes per two pixels, so the same byte offset and count as luma cover the
    // same columns.
    MutablePlaneView luma = frame.mutablePlane(0);
    MutablePlaneView chroma = frame.mutablePlane(1);
    for (int y = r.y; y < r.y + r.height; ++y) std::memset(luma.row(y) + r.x, value, size_t(r.width));
    for (int y = r.y / 2; y < (r.y + r.height) / 2; ++y) std::memset(chroma.row(y) + r.x, value, size_t(r.width));
}
bool samePicture(const Frame& a, const Frame& b) {
    // Luma compares width bytes per row and chroma twice its plane width, so any bytes past the
    // picture in a row are left out of the comparison.
    for (int p = 0; p < 2; ++p) {
        const PlaneView pa = a.plane(p), pb = b.plane(p);
        for (int y = 0; y < pa.height; ++y)
            if (std::memcmp(pa.row(y), pb.row(y), size_t(pa.width) * size_t(p + 1)) != 0) return false;
    }
    return true;
}

// Consumers keep frames for different spans; every buffer the chain hands
// out must show the newest picture before the next change is drawn on it,
// and a frame a consumer holds must never change.
TEST(FrameChain, EveryBufferStartsFromTheNewestPictureAndHeldFramesStayAsTheyWere) {
    // Three buffers, so that consumers can hold up to two frames and one buffer is still free.
    FrameChain chain(3);
    FramePtr* slot = nullptr;
    // Nothing has been drawn yet, so the first buffer must be written whole.
    ASSERT_EQ(chain.begin(slot), FrameChain::Start::whole);
    *slot = Frame::create(64, 32, PixelFormat::nv12VideoRange);
    paint(**slot, {0, 0, 64, 32}, 10);
    chain.commit({0, 0, 64, 32});
    // The reference receives every change the chain receives and is what each new buffer must
    // already show.
    FramePtr reference = Frame::create(64, 32, PixelFormat::nv12VideoRange);
    paint(*reference, {0, 0, 64, 32}, 10);

    std::vector<FramePtr> held;
    const struct {
        PixelRect change;
        size_t keep;  // how many of the latest frames consumers hold afterwards
    } steps[] = {{{2, 2, 4, 4}, 0}, {{8, 0, 8, 8}, 1}, {{0, 16, 64, 4}, 2}, {{40, 20, 6, 10}, 1},
                 {{2, 2, 2, 2}, 2}, {{60, 30, 4, 2}, 0}, {{10, 10, 20, 10}, 2}, {{0, 0, 2, 2}, 2}};
    uint8_t value = 20;
    for (const auto& step : steps) {
        // Copies of the held frames, taken before this step's change, to check afterwards that
        // drawing into the new buffer left them alone.
        std::vector<std::pair<FramePtr, FramePtr>> snapshots;  // held frame, copy of it
        for (const FramePtr& f : held) {
            FramePtr copy = Frame::create(64, 32, PixelFormat::nv12VideoRange);
            paint(*copy, {0, 0, 64, 32}, 0);
            for (int p = 0; p < 2; ++p)
                for (int y = 0; y < f->plane(p).height; ++y)
                    std::memcpy(copy->mutablePlane(p).row(y), f->plane(p).row(y), size_t(f->plane(p).bytesPerRow));
            snapshots.emplace_back(f, copy);
        }
        // upToDate means the chain has already brought the buffer to the newest committed picture,
        // so only this step's change needs drawing.
        ASSERT_EQ(chain.begin(slot), FrameChain::Start::upToDate);
        for (const FramePtr& f : held) EXPECT_NE(slot->get(), f.get()) << "a held frame handed out for writing";
        ASSERT_TRUE(samePicture(**slot, *reference));
        paint(**slot, step.change, value);
        paint(*reference, step.change, value);
        value = uint8_t(value + 20);
        chain.commit(step.change);
        held.push_back(*slot);
        while (held.size() > step.keep) held.erase(held.begin());
        for (const auto& [f, copy] : snapshots) EXPECT_TRUE(samePicture(*f, *copy)) << "a held frame changed";
    }
}

TEST(FrameChain, DropsWhenEveryBufferIsHeldAndStartsWholeAfterAReset) {
    // With two buffers both held by consumers, begin has no buffer to give and reports allHeld so
    // the frame can be dropped.
    FrameChain chain(2);
    std::vector<FramePtr> held;
    for (int i = 0; i < 2; ++i) {
        FramePtr* slot = nullptr;
        ASSERT_NE(chain.begin(slot), FrameChain::Start::allHeld);
        // A buffer that comes round again already holds a frame and is reused as it is.
        if (!*slot) *slot = Frame::create(16, 16, PixelFormat::nv12VideoRange);
        chain.commit({0, 0, 16, 16});
        held.push_back(*slot);
    }
    FramePtr* slot = nullptr;
    EXPECT_EQ(chain.begin(slot), FrameChain::Start::allHeld);
    // Releasing one held frame frees its buffer, which the chain brings up to date.
    held.pop_back();
    EXPECT_EQ(chain.begin(slot), FrameChain::Start::upToDate);
    // After a reset the chain no longer trusts any buffer's contents, so the next begin asks for a
    // whole picture.
    chain.reset();
    EXPECT_EQ(chain.begin(slot), FrameChain::Start::whole);
}

// A capture whose stop blocks until released.
class StuckCapture final : public ScreenCapturing {
public:
    std::optional<CaptureError> start(uint32_t, std::shared_ptr<ScreenCaptureSink>) override { return std::nullopt; }
    // stop records that it was called, then blocks until the test fulfils the promise.
    void stop() override {
        stopCalled = true;
        released.get_future().wait();
    }
    std::atomic<bool> stopCalled{false};
    std::promise<void> released;
};

class QuickCapture final : public ScreenCapturing {
public:
    std::optional<CaptureError> start(uint32_t, std::shared_ptr<ScreenCaptureSink>) override { return std::nullopt; }
    void stop() override { stopped = true; }
    std::atomic<bool> stopped{false};
};

TEST(StopCaptureBestEffort, ReturnsByItsTimeLimitWhenStopHangs) {
    auto stuck = std::make_shared<StuckCapture>();
    const auto start = std::chrono::steady_clock::now();
    // Returns after the 200 ms limit while StuckCapture::stop is still blocked on another thread.
    stopCaptureBestEffort(stuck, 200ms);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(stuck->stopCalled);
    EXPECT_GE(elapsed, 190ms);
    EXPECT_LT(elapsed, 5s);
    stuck->released.set_value();  // lets the background stop finish
}

TEST(StopCaptureBestEffort, ReturnsAsSoonAsStopFinishes) {
    auto quick = std::make_shared<QuickCapture>();
    const auto start = std::chrono::steady_clock::now();
    stopCaptureBestEffort(quick, 60s);
    EXPECT_TRUE(quick->stopped);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    stopCaptureBestEffort(nullptr, 10ms);  // nothing to stop
}


// Records the order in which the two halves are started and stopped.
struct Steps {
    std::vector<std::string> done;
};

struct StepVideo final : ScreenCapturing {
    explicit StepVideo(Steps& s) : steps(s) {}
    // Records the display id and keeps the sink that the combined capture hands over, then returns
    // fail, which is empty unless a test sets it.
    std::optional<CaptureError> start(uint32_t id, std::shared_ptr<ScreenCaptureSink> s) override {
        steps.done.push_back("video start " + std::to_string(id));
        sink = std::move(s);
        return fail;
    }
    void stop() override { steps.done.push_back("video stop"); }
    Steps& steps;
    std::shared_ptr<ScreenCaptureSink> sink;
    std::optional<CaptureError> fail;
};

struct StepAudio final : SystemAudioCapturing {
    explicit StepAudio(Steps& s) : steps(s) {}
    void start(OnAudio callback) override {
        steps.done.push_back("audio start");
        onAudio = std::move(callback);
    }
    void stop() override { steps.done.push_back("audio stop"); }
    Steps& steps;
    OnAudio onAudio;
};

TEST(CaptureWithSystemAudio, SoundStartsAfterThePictureAndStopsFirst) {
    Steps steps;
    auto video = std::make_shared<StepVideo>(steps);
    auto audio = std::make_shared<StepAudio>(steps);
    CaptureWithSystemAudio capture(video, audio);
    struct Counts final : ScreenCaptureSink {
        int frames = 0, audioBuffers = 0;
        void frameCaptured(const FramePtr&, MediaTime, const std::vector<RectF>&) override { ++frames; }
        void soundCaptured(const float*, size_t, MediaTime) override { ++audioBuffers; }
        void captureFailed(const CaptureError&) override {}
    };
    auto counts = std::make_shared<Counts>();
    // Frames and sound reach the test's sink only through what the combined capture passed to each
    // half, so the two calls below check both paths.
    ASSERT_FALSE(capture.start(7, counts).has_value());
    ASSERT_TRUE(video->sink && audio->onAudio);
    video->sink->frameCaptured(nullptr, {}, {});
    audio->onAudio(nullptr, 0, {});
    EXPECT_EQ(counts->frames, 1);
    EXPECT_EQ(counts->audioBuffers, 1);
    capture.stop();
    // The sound starts only once the picture has started, and stops before the picture stops.
    EXPECT_EQ(steps.done, (std::vector<std::string>{"video start 7", "audio start", "audio stop", "video stop"}));
}

TEST(CaptureWithSystemAudio, AFailedPictureStartsNoSound) {
    Steps steps;
    auto video = std::make_shared<StepVideo>(steps);
    // The picture's error must come back from start unchanged.
    video->fail = CaptureError{CaptureError::Kind::sessionFailed, "display 7 not in RandR monitors"};
    CaptureWithSystemAudio capture(video, std::make_shared<StepAudio>(steps));
    struct Nowhere final : ScreenCaptureSink {
        void frameCaptured(const FramePtr&, MediaTime, const std::vector<RectF>&) override {}
        void captureFailed(const CaptureError&) override {}
    };
    auto error = capture.start(7, std::make_shared<Nowhere>());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "display 7 not in RandR monitors");
    // A failed picture start leaves the sound unstarted, and nothing is stopped either.
    EXPECT_EQ(steps.done, (std::vector<std::string>{"video start 7"}));
}

}  // namespace
}  // namespace telvoria
