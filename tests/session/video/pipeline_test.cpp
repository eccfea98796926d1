/*
 * Drives a VideoPipeline in simulated time with fake encoders and checks what it asks them to
 * encode: captures fitted to the encode size, captures that arrive while it is busy collapsed into
 * one, a still screen refined and then kept alive, forced keyframes spaced and merged, the encoder
 * rebuilt on a new encode size, the test pattern, and a failed encoder. The fixture's Outputs
 * object serves as both the encoded-frame sink and the mailbox, recording each unit emitted and
 * each refinement pass count posted. A test prepares the pipeline and creates the encoder first,
 * then feeds captures and idle ticks, running the simulation until idle after each, so every
 * queued step has happened before it looks.
 */
#include <gtest/gtest.h>

#include "SessionFakes.h"
#include "core/SimulatedTime.h"
#include "session/VideoPipeline.h"
#include "support/LogCapture.h"

using namespace telvoria;
using namespace telvoria::test;

namespace {

FramePtr solidFrame(int w, int h, uint8_t luma = 120) {
    auto f = Frame::create(w, h, PixelFormat::nv12VideoRange);
    auto y = f->mutablePlane(0);
    for (int r = 0; r < y.height; ++r) std::fill(y.row(r), y.row(r) + y.width, luma);
    auto c = f->mutablePlane(1);
    // The interleaved chroma plane has two bytes per sample, hence width × 2 bytes per row; 128 in
    // both gives no colour.
    for (int r = 0; r < c.height; ++r) std::fill(c.row(r), c.row(r) + c.width * 2, 128);
    return f;
}

struct PipelineFixture : ::testing::Test {
    std::shared_ptr<SimulatedTime> sim = SimulatedTime::create();
    TaskQueuePtr stateQueue = sim->createQueue("state");
    std::shared_ptr<FakeEncoderFactory> encoders = std::make_shared<FakeEncoderFactory>();
    std::vector<int> passes;
    std::vector<EncodedAccessUnit> emitted;
    std::shared_ptr<VideoPipeline> video;
    LogCapture log;
    // The refinement passes reported, and the encoded units, as they come.
    struct Outputs final : EncodedFrameSink, RunMailbox {
        PipelineFixture& f;
        explicit Outputs(PipelineFixture& fixture) : f(fixture) {}
        void frameEncoded(EncodedAccessUnit u) override { f.emitted.push_back(std::move(u)); }
        void post(RunNoticeValue n) override {
            // Only RefinePasses notices are kept; every other notice is ignored.
            if (auto* p = std::get_if<RunNotice::RefinePasses>(&n)) f.passes.push_back(p->done);
        }
    };
    std::shared_ptr<Outputs> outputs = std::make_shared<Outputs>(*this);

    void SetUp() override {
        // The one Outputs object fills both the sink and the mailbox slots; the third slot is left
        // empty.
        video = std::make_shared<VideoPipeline>(sim, stateQueue, encoders, VideoPipeline::Outputs{outputs, outputs, nullptr});
    }
    // The encoder is made on the state queue; this runs it there and returns the outcome.
    std::optional<EncoderError> createEncoder() {
        // Outer optional empty: the callback never ran; inner optional empty: the encoder was
        // made. A callback that never runs fails the test and is then returned as success.
        std::optional<std::optional<EncoderError>> outcome;
        video->createEncoder([&](std::optional<EncoderError> error) { outcome = error; });
        sim->runUntilIdle();
        EXPECT_TRUE(outcome.has_value()) << "createEncoder never finished";
        return outcome.value_or(std::nullopt);
    }
    std::shared_ptr<FakeEncoder> startWithEncoder(int w = 1920, int h = 1080, bool testPattern = false) {
        video->prepareForStart(w, h, testPattern, DisplayFitMode::fit, false);
        // Any error fails the test, yet the factory's last encoder is still returned.
        EXPECT_FALSE(createEncoder());
        return encoders->lastEncoder();
    }
    void capture(int w = 1920, int h = 1080) {
        video->frameCaptured(solidFrame(w, h), MediaTime{1, 60}, {RectF{0, 0, 10, 10}});
        sim->runUntilIdle();
    }
    // One idle tick every 50 ms for `d`.
    void ticksFor(Duration d) {
        // For 100 ms this ticks at 50 and 100 ms after the current time; the clock moves before
        // each tick, and queued work runs after it.
        for (Duration t{0}; t < d; t += 50ms) {
            sim->advance(50ms);
            video->idleTick();
            sim->runUntilIdle();
        }
    }
};

}  // namespace

TEST_F(PipelineFixture, FirstFrameIsAKeyframeAndFramesAreFittedToTheEncodeSize) {
    auto encoder = startWithEncoder();
    // The 2560×1600 capture is fitted before encoding, so the encoder's first call is already at
    // 1920×1080.
    capture(2560, 1600);
    capture(1920, 1080);
    auto calls = encoder->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].keyframe);
    EXPECT_FALSE(calls[1].keyframe);
    EXPECT_EQ(calls[0].width, 1920);
    EXPECT_EQ(calls[0].height, 1080);
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_EQ(emitted[1].dirty, (std::vector<DirtyRect>{{0, 0, 10, 10}})) << "each unit carries its frame's rectangles";
}

TEST_F(PipelineFixture, CapturesArrivingWhileTheEncoderIsBusyCollapseIntoTheLatest) {
    auto encoder = startWithEncoder();
    capture();
    // Three captures while the state queue is still busy: only the newest is
    // encoded, carrying the changed rectangles of all three.
    video->frameCaptured(solidFrame(1920, 1080), MediaTime{2, 60}, {RectF{0, 0, 10, 10}});
    video->frameCaptured(solidFrame(1920, 1080), MediaTime{3, 60}, {RectF{100, 100, 10, 10}});
    video->frameCaptured(solidFrame(1920, 1080), MediaTime{4, 60}, {RectF{500, 500, 20, 20}});
    sim->runUntilIdle();
    auto calls = encoder->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].pts, (MediaTime{4, 60}));
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_EQ(emitted[1].dirty, (std::vector<DirtyRect>{{0, 0, 10, 10}, {100, 100, 10, 10}, {500, 500, 20, 20}}));
    // The next capture is encoded on its own again.
    capture();
    EXPECT_EQ(encoder->calls().size(), 3u);
}

TEST_F(PipelineFixture, TheCapturedFrameReachesTheEncoderItselfNotACopy) {
    auto encoder = startWithEncoder();
    // A distinct luma of 10 marks this frame, though the check is by pointer.
    const FramePtr captured = solidFrame(1920, 1080, 10);
    video->frameCaptured(captured, MediaTime{1, 60}, {});
    sim->runUntilIdle();
    EXPECT_EQ(encoder->lastFrame(), captured);
}

TEST_F(PipelineFixture, StillScreenIsRefinedFivePassesThenKeptAliveEvery1500ms) {
    auto encoder = startWithEncoder();
    capture();  // t = 0
    ticksFor(100ms);  // the tick at 100 ms starts the refinement
    EXPECT_EQ(encoder->calls().size(), 1u);
    ticksFor(250ms);  // five passes, one per tick
    auto calls = encoder->calls();
    ASSERT_EQ(calls.size(), 6u);
    for (size_t i = 1; i < 6; ++i) {
        EXPECT_FALSE(calls[i].keyframe);
        // Passes run at bitrate 35'000'000 and quality 0.75, against 20'000'000 and 0.5 for
        // ordinary frames later in this test.
        EXPECT_EQ(calls[i].bitrate, 35'000'000);
        EXPECT_FLOAT_EQ(calls[i].quality, 0.75f);
        EXPECT_EQ(calls[i].pts.timescale, 60);
    }
    EXPECT_EQ(passes, (std::vector<int>{1, 2, 3, 4, 5}));
    ticksFor(1'000ms);  // t = 1.35 s: nothing yet
    EXPECT_EQ(encoder->calls().size(), 6u);
    ticksFor(150ms);  // t = 1.5 s: the keepalive keyframe at the normal bitrate
    calls = encoder->calls();
    ASSERT_EQ(calls.size(), 7u);
    EXPECT_TRUE(calls[6].keyframe);
    EXPECT_EQ(calls[6].bitrate, 20'000'000);
    // t = 3 s: one more keepalive, 1500 ms after the previous one.
    ticksFor(1'500ms);
    EXPECT_EQ(encoder->calls().size(), 8u);

    capture();  // new content ends the refined state
    // Refinement ending is posted as a pass count of 0.
    EXPECT_EQ(passes.back(), 0);
    EXPECT_EQ(encoder->calls().back().bitrate, 20'000'000);
    EXPECT_FLOAT_EQ(encoder->calls().back().quality, 0.5f);
}

TEST_F(PipelineFixture, ContentChangingEvery80msNeverRefines) {
    auto encoder = startWithEncoder();
    // Each capture comes 80 ms after the last, with ticks at 40 and 80 ms, so the screen is never
    // still as long as the 100 ms after which the previous test's tick began refining.
    for (int i = 0; i < 20; ++i) {
        capture();
        sim->advance(40ms);
        video->idleTick();
        sim->advance(40ms);
        video->idleTick();
        sim->runUntilIdle();
    }
    for (const auto& c : encoder->calls()) EXPECT_NE(c.bitrate, 35'000'000);
    EXPECT_TRUE(passes.empty());
}

TEST_F(PipelineFixture, ImmediateKeyframesReencodeTheLastFrameAndMergeWithin300ms) {
    auto encoder = startWithEncoder();
    // Before any capture there is no frame to re-encode, so the request waits for the next
    // capture.
    video->forceImmediateKeyframe("caps");
    sim->runUntilIdle();
    EXPECT_TRUE(log.contains("Telvoria: IDR deferred (caps) — waiting next capture"));
    capture();
    // Ticks at 50, 100 and 150 ms: refinement starts at the 100 ms tick and its first pass runs at
    // 150.
    ticksFor(150ms);  // refining
    const size_t before = encoder->calls().size();
    video->forceImmediateKeyframe("keyframeReq");
    sim->runUntilIdle();
    EXPECT_TRUE(log.contains("Telvoria: IDR now (keyframeReq)"));
    ASSERT_EQ(encoder->calls().size(), before + 1);
    EXPECT_TRUE(encoder->calls().back().keyframe);
    EXPECT_EQ(encoder->calls().back().bitrate, 20'000'000) << "the request ended the refinement";
    // 299 ms after the IDR the request falls within the window and is merged; one more millisecond
    // reaches 300 ms, where it is no longer merged.
    sim->advance(299ms);
    video->forceImmediateKeyframe("keyframeReq");
    sim->runUntilIdle();
    EXPECT_EQ(encoder->calls().size(), before + 1) << "merged into the previous IDR";
    EXPECT_FALSE(video->keyframePending()) << "a merged request asks for no second keyframe";
    sim->advance(1ms);
    video->forceImmediateKeyframe("keyframeReq");
    sim->runUntilIdle();
    EXPECT_EQ(encoder->calls().size(), before + 2);
}

TEST_F(PipelineFixture, OneRequestOrAFloodOfThemGivesOneKeyframePerMergeWindow) {
    auto encoder = startWithEncoder();
    capture();
    // A second passes so that no earlier keyframe lies within 300 ms of the request.
    sim->advance(1s);
    // The re-encode is the keyframe: the capture 27 ms later is not another one.
    video->forceImmediateKeyframe("keyframeReq");
    sim->runUntilIdle();
    sim->advance(27ms);
    capture();
    auto calls = encoder->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_TRUE(calls[1].keyframe);
    EXPECT_FALSE(calls[2].keyframe);

    // 200 requests over one second, a capture every 33 ms: one keyframe per 300 ms.
    sim->advance(1s);
    const size_t before = encoder->calls().size();
    for (int i = 0; i < 200; ++i) {
        video->forceImmediateKeyframe("caps");
        if (i % 7 == 0) capture();
        sim->advance(5ms);
        sim->runUntilIdle();
    }
    calls = encoder->calls();
    const auto keyframes = std::count_if(calls.begin() + long(before), calls.end(), [](const auto& c) { return c.keyframe; });
    EXPECT_EQ(keyframes, 4);  // at 0, 300, 600 and 900 ms
    EXPECT_LE(log.count("Telvoria: IDR now"), 2u) << "the lines are rate-limited";
}

TEST_F(PipelineFixture, ANewEncodeSizeRebuildsTheEncoderAndResendsTheLastPictureAtItAsAKeyframe) {
    startWithEncoder(1920, 1080);
    capture();
    // The factory records one bitrate per encoder it makes, so the count is the number of encoders
    // made.
    const size_t made = encoders->bitrates.size();
    EXPECT_FALSE(video->setEncodeSize({1920, 1080}));
    sim->runUntilIdle();
    EXPECT_EQ(encoders->bitrates.size(), made) << "the same size keeps the encoder";

    sim->advance(1s);  // past the spacing of forced keyframes
    ASSERT_TRUE(video->setEncodeSize({1024, 768}));
    // outWidth changes at once, before the queued rebuild runs.
    EXPECT_EQ(video->outWidth(), 1024);
    sim->runUntilIdle();
    ASSERT_EQ(encoders->bitrates.size(), made + 1);
    auto encoder = encoders->lastEncoder();
    EXPECT_EQ(encoder->width(), 1024);
    EXPECT_EQ(encoder->height(), 768);
    ASSERT_FALSE(encoder->calls().empty());
    const auto first = encoder->calls().front();
    EXPECT_TRUE(first.keyframe);
    EXPECT_EQ(first.width, 1024) << "the last picture is brought to the new size, not left to the encoder";
    EXPECT_EQ(first.height, 768);
    EXPECT_TRUE(log.contains("Telvoria encode size 1920×1080 → 1024×768 (largest enabled panel)"));
}

TEST_F(PipelineFixture, TestPatternIsEncodedAsAKeyframeThenRefined) {
    auto encoder = startWithEncoder(1920, 1080, /*testPattern=*/true);
    // The test pattern's encoder is made at 18'000'000 rather than the 20'000'000 used elsewhere.
    EXPECT_EQ(encoders->bitrates.back(), 18'000'000);
    video->startTestPatternAndRefine();
    sim->runUntilIdle();
    ASSERT_EQ(encoder->calls().size(), 1u);
    EXPECT_EQ(encoder->calls()[0].width, 3840);
    EXPECT_TRUE(encoder->calls()[0].keyframe);
    // The pattern's keyframe uses up the pending keyframe request.
    EXPECT_FALSE(video->keyframePending());
    ticksFor(400ms);
    EXPECT_EQ(passes.back(), 5);
}

TEST_F(PipelineFixture, WithoutAnEncoderTheKeyframeRequestIsStillUsedUp) {
    // The factory fails with status -1, which the error message carries.
    encoders->failWithStatus = -1;
    video->prepareForStart(1920, 1080, false, DisplayFitMode::fit, false);
    const auto error = createEncoder();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "createFailed(-1)");
    capture();
    // Even with no encoder to encode it, the capture clears the pending keyframe request.
    EXPECT_FALSE(video->keyframePending());
    ticksFor(2s);  // refinement state still advances without an encoder
}
