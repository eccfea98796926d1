// The pointer tracker's rules in simulated time, over a pointer the test
// moves and dresses by hand: shape ids and image identity, the timers, the
// forced resend, the poll fallback, visibility across two monitors, stop.

#include <gtest/gtest.h>

#include "FakePointerSource.h"
#include "pointer/PointerTracker.h"
#include "core/SimulatedTime.h"
#include "support/LogCapture.h"

namespace telvoria {
namespace {

using test::FakePointerSource;

// Two 1280 x 1080 monitors side by side; the left one is captured into a
// 1920 x 1080 frame (content 1280 x 1080 scaled 1:1 at x 320).
constexpr uint32_t kLeftId = 11;
constexpr uint32_t kRightId = 12;
// The left monitor fitted into 1920 x 1080 keeps scale 1 and is centred at x (1920 - 1280) / 2 =
// 320. A sample's x is therefore 320 plus the root x on that monitor.
ContentLayout leftLayout() { return computeLayout({1280, 1080}, {1920, 1080}, DisplayFitMode::fit).layout; }

// The tracker, source and recorder share one simulated clock and one queue. Nothing runs until the
// test drains the queue or advances time.
struct TrackerFixture : ::testing::Test {
    std::shared_ptr<SimulatedTime> sim = SimulatedTime::create();
    TaskQueuePtr queue = sim->createQueue("pointer");
    std::shared_ptr<FakePointerSource> source = std::make_shared<FakePointerSource>();
    std::shared_ptr<PointerTracker> tracker;
    std::vector<PointerTracker::Sample> samples;
    std::vector<PointerTracker::Shape> shapes;
    // Keeps what the tracker hands out, on the tracker's queue (the test's thread).
    struct Recorder final : PointerSink {
        TrackerFixture& f;
        explicit Recorder(TrackerFixture& fixture) : f(fixture) {}
        void pointerMoved(const PointerPosition& p) override { f.samples.push_back(p); }
        void pointerShapeChanged(const PointerShape& s) override { f.shapes.push_back(s); }
    };
    // The recorder holds a reference to the fixture, so it must not outlive it. It is the sink
    // handed to every start.
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>(*this);

    void SetUp() override {
        // The left monitor is the captured one and carries the set flag. The right one begins at
        // root x 1280.
        source->monitors = {{kLeftId, {0, 0, 1280, 1080}, true}, {kRightId, {1280, 0, 1280, 1080}, false}};
        source->at = RootPoint{640, 540};
    }
    void make(std::optional<uint32_t> displayID = kLeftId, uint32_t firstShapeId = 1) {
        tracker = PointerTracker::create({sim, queue, source}, leftLayout(), displayID, firstShapeId);
    }
    // Draining the queue after start lets the first position arrive before the test inspects
    // samples.
    void startTracker(std::optional<uint32_t> displayID = kLeftId, uint32_t firstShapeId = 1) {
        make(displayID, firstShapeId);
        tracker->start(recorder);
        sim->runUntilIdle();
    }
    // Runs `fn` on the tracker's queue, as the source's signals arrive.
    void onQueue(const Task& fn) {
        queue->post(fn);
        sim->runUntilIdle();
    }
    void moveTo(RootPoint p) {
        // Capturing p by reference holds because onQueue runs the task before returning. The move
        // happens without advancing simulated time.
        onQueue([&] { source->move(p); });
    }
    std::vector<uint32_t> shapeIds() const {
        std::vector<uint32_t> ids;
        for (const auto& s : shapes) ids.push_back(s.id);
        return ids;
    }
};

TEST_F(TrackerFixture, ShapeIdsFollowPixelsHotSpotAndSizeNotTheImageIdentity) {
    startTracker();
    ASSERT_EQ(samples.size(), 1u) << "one pointer update at start";
    EXPECT_EQ(samples[0].shapeId, 1u) << "before any shape exists";
    EXPECT_TRUE(shapes.empty());

    source->current = FakePointerSource::solidImage(100, 200);
    // Advancing 100 ms lets the tracker's periodic check find the image and issue the first id.
    sim->advance(100ms);
    ASSERT_EQ(shapeIds(), (std::vector<uint32_t>{1}));
    EXPECT_EQ(shapes[0].width, 8);
    EXPECT_EQ(*shapes[0].bgra, source->current->bgra);

    // Another image object with the same pixels, hot spot and size: read once, no new id.
    const int readsBefore = source->imageReads;
    // Only the identity changes. The tracker reads the image once, finds the same pixels, hot spot
    // and size, and keeps id 1.
    source->current->identity = 101;
    sim->advance(1s);
    EXPECT_EQ(shapeIds(), (std::vector<uint32_t>{1}));
    EXPECT_EQ(source->imageReads, readsBefore + 1) << "an unchanged identity is not read again";

    source->current = FakePointerSource::solidImage(102, 200, 3, 4);
    // No simulated time passes here, so the new shape is picked up along with the motion itself
    // rather than by a timer.
    moveTo({10, 10});
    ASSERT_EQ(shapeIds(), (std::vector<uint32_t>{1, 2})) << "a moved hot spot is a new shape";
    EXPECT_EQ(shapes[1].hotX, 3);
    EXPECT_EQ(shapes[1].hotY, 4);
    EXPECT_EQ(samples.back().shapeId, 2u) << "the motion's position names the new shape";

    // Different pixels give id 3; then a different size with the same hot spot gives id 4.
    source->current = FakePointerSource::solidImage(103, 90, 3, 4);
    moveTo({11, 10});
    source->current = FakePointerSource::solidImage(104, 90, 3, 4, 255, 16);
    moveTo({12, 10});
    EXPECT_EQ(shapeIds(), (std::vector<uint32_t>{1, 2, 3, 4})) << "new pixels, then a new size";
}

TEST_F(TrackerFixture, WithoutACheapIdentityEqualPixelsStillKeepTheId) {
    // With identity unknown, the tracker cannot skip a read by identity, yet equal pixels still
    // keep id 1.
    source->identityKnown = false;
    source->current = FakePointerSource::solidImage(1, 50);
    startTracker();
    source->current->identity = 2;
    sim->advance(1s);
    EXPECT_EQ(shapeIds(), (std::vector<uint32_t>{1}));
}

TEST_F(TrackerFixture, IdsWrapFromTheLargestToOneAndNeverGiveZero) {
    EXPECT_EQ(PointerTracker::shapeIdAfter(4294967295u), 1u);
    EXPECT_EQ(PointerTracker::shapeIdAfter(7), 8u);
    source->current = FakePointerSource::solidImage(1, 10);
    // Starting at the largest id makes the second shape wrap to 1.
    startTracker(kLeftId, 4294967295u);
    source->current = FakePointerSource::solidImage(2, 20);
    sim->advance(100ms);
    EXPECT_EQ(shapeIds(), (std::vector<uint32_t>{4294967295u, 1}));
}

TEST_F(TrackerFixture, ResendDeliversTheSameShapeOrRendersTheFirst) {
    startTracker();
    // An image appears; a receiver asks before the next check.
    source->current = FakePointerSource::solidImage(5, 70, 1, 2);
    tracker->resendLastShape();
    sim->runUntilIdle();
    ASSERT_EQ(shapeIds(), (std::vector<uint32_t>{1}));

    tracker->resendLastShape();
    sim->runUntilIdle();
    ASSERT_EQ(shapeIds(), (std::vector<uint32_t>{1, 1}));
    EXPECT_EQ(*shapes[1].bgra, *shapes[0].bgra);
    EXPECT_EQ(shapes[1].hotY, 2);
}

TEST_F(TrackerFixture, AStillPointerYieldsFourPositionsASecondAndMotionOneEach) {
    source->current = FakePointerSource::solidImage(1, 10);
    startTracker();
    samples.clear();
    const int readsBefore = source->imageReads;
    // A still pointer gives a keepalive position every 250 ms. With the identity unchanged, no
    // pixels are read.
    sim->advance(1s);
    EXPECT_EQ(samples.size(), 4u);
    EXPECT_EQ(source->imageReads, readsBefore) << "fourteen checks a second, no pixels read";

    samples.clear();
    // Each move gives exactly one position, stamped with the unchanged simulated time. The last
    // move, root x 104, lands at 320 + 104.
    for (int i = 0; i < 5; ++i) moveTo({100 + i, 100});
    ASSERT_EQ(samples.size(), 5u);
    EXPECT_EQ(samples.back().x, 320 + 104);
    EXPECT_EQ(samples.back().y, 100);
    EXPECT_EQ(samples.back().time, sim->now());
}

TEST_F(TrackerFixture, WithoutMotionEventsPositionsArePolledEveryMillisecond) {
    test::LogCapture log;
    // Without motion events the tracker polls each millisecond, so 20 ms of simulated time gives
    // 20 positions.
    source->offersMotion = false;
    startTracker();
    EXPECT_TRUE(log.contains("Telvoria cursor: global motion events unavailable — 1 ms poll fallback"));
    samples.clear();
    sim->advance(20ms);
    EXPECT_EQ(samples.size(), 20u);
}

TEST_F(TrackerFixture, VisibleOnlyOverTheCapturedMonitorUnlessNoneIsNamed) {
    startTracker();
    // Root (1279, 1079) is the left monitor's last pixel, and x 1280 is the right monitor's first
    // column.
    moveTo({1279, 1079});
    EXPECT_TRUE(samples.back().visible);
    moveTo({1280, 0});
    EXPECT_FALSE(samples.back().visible) << "on the other monitor";
    tracker->stop();

    // This is a fresh tracker that names no monitor. The right monitor's x 1280 is its own column
    // 0, which lands at 320.
    startTracker(std::nullopt);
    moveTo({1280, 0});
    EXPECT_TRUE(samples.back().visible) << "any monitor counts";
    EXPECT_EQ(samples.back().x, 320) << "mapped from the monitor it is on";
    EXPECT_EQ(samples.back().y, 0);
}

TEST_F(TrackerFixture, APointerOutOfReachIsHiddenWhereItWasLastSeen) {
    startTracker();
    moveTo({10, 20});
    // The position becomes unknown. The next keepalive, within 250 ms, is hidden at the last
    // mapped place, 320 + 10 = 330.
    source->at.reset();
    sim->advance(250ms);
    EXPECT_FALSE(samples.back().visible);
    EXPECT_EQ(samples.back().x, 330);
    EXPECT_EQ(samples.back().y, 20);
}

TEST_F(TrackerFixture, ImagesOverTwoHundredFiftySixPixelsGiveNoShapeAndAreReadOnce) {
    source->current = FakePointerSource::solidImage(1, 10);
    startTracker();
    // An image of size 257 gives no shape and is read once. The count is then the start's read
    // plus this one.
    source->current = FakePointerSource::solidImage(2, 10, 0, 0, 255, 257);
    sim->advance(1s);
    EXPECT_EQ(shapeIds(), (std::vector<uint32_t>{1}));
    EXPECT_EQ(source->imageReads, 2) << "the large image is not read at every check";
    EXPECT_EQ(samples.back().shapeId, 1u) << "the last shape stays in force";
    // An image of size 256 is still accepted and becomes id 2.
    source->current = FakePointerSource::solidImage(3, 10, 0, 0, 255, 256);
    sim->advance(100ms);
    EXPECT_EQ(shapeIds(), (std::vector<uint32_t>{1, 2}));
}

TEST_F(TrackerFixture, StopSilencesAtOnceAndRemovesMonitorAndTimers) {
    startTracker();
    EXPECT_TRUE(source->monitoring());
    tracker->stop();  // its work is still queued: nothing may come out meanwhile
    sim->advance(1s);
    const size_t count = samples.size();
    EXPECT_FALSE(source->monitoring());
    moveTo({5, 5});
    sim->advance(1s);
    EXPECT_EQ(samples.size(), count);

    // A start followed at once by a stop must leave no output and no monitoring.
    tracker->start(recorder);
    tracker->stop();
    sim->advance(1s);
    EXPECT_EQ(samples.size(), count) << "a stop right after a start wins";
    EXPECT_FALSE(source->monitoring());

    // Restarted for one simulated second, the tracker gives one start position and four
    // keepalives.
    tracker->start(recorder);
    sim->advance(1s);
    EXPECT_EQ(samples.size(), count + 5) << "restarted: one update and four keepalives";
}

TEST_F(TrackerFixture, ADroppedTrackerProducesNothing) {
    startTracker();
    std::weak_ptr<PointerTracker> weak = tracker;
    // Dropping the only owner destroys the tracker, after which its timers and motion handling
    // yield nothing.
    tracker.reset();
    EXPECT_TRUE(weak.expired());
    const size_t count = samples.size();
    sim->advance(1s);
    moveTo({1, 1});
    EXPECT_EQ(samples.size(), count);
}

}  // namespace
}  // namespace telvoria
