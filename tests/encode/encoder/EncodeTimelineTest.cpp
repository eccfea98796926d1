/*
 * Tests EncodeTimeline, which matches each encoder output with the oldest pending submit to give
 * capture, submit and encode times, counts sync and async outputs, and writes emit and latency log
 * lines. A ManualClock lets the test set time directly, and LogCapture collects the log lines so
 * they can be matched.
 */
#include <gtest/gtest.h>

#include "encode/EncodeTimeline.h"
#include "support/LogCapture.h"

namespace telvoria {
namespace {

// A clock whose time the test sets directly; it starts at 1s, and wall-clock microseconds come
// from the same value.
class ManualClock final : public Clock {
public:
    MonoTime now() const override { return time; }
    uint64_t wallClockUs() const override { return wireMicros(time); }
    MonoTime time{1s};
};

// `n` microseconds after the clock's origin.
MonoTime us(int64_t n) { return MonoTime(std::chrono::microseconds(n)); }

struct EncodeTimelineTest : ::testing::Test {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    EncodeTimeline timeline{clock, "ll", "h264"};
    test::LogCapture log;
};

TEST_F(EncodeTimelineTest, OutputsTakeTheOldestTimesAndAbsentCaptureMeansNow) {
    // A submit with capture 900ms at clock 1s; the next submit, 100us later with no capture time,
    // takes the clock time as its capture.
    timeline.noteSubmit(us(900'000));
    clock->time += 100us;
    timeline.noteSubmit(std::nullopt);
    clock->time += 4ms;

    // The first output takes the oldest pending submit, and encode is the clock time then: 1s +
    // 100us + 4ms = 1'004'100us.
    const auto first = timeline.noteOutput(MediaTime{1, 60}, true);
    EXPECT_EQ(first.capture, us(900'000));
    EXPECT_EQ(first.submit, us(1'000'000));
    EXPECT_EQ(first.encode, us(1'004'100));
    const auto second = timeline.noteOutput(MediaTime{2, 60}, false);
    EXPECT_EQ(second.capture, us(1'000'100));
    EXPECT_EQ(second.submit, us(1'000'100));
    // The true flag counted as sync, the false one as async.
    EXPECT_EQ(timeline.syncEmitCount(), 1);
    EXPECT_EQ(timeline.asyncEmitCount(), 1);
}

TEST_F(EncodeTimelineTest, QueuesKeepTheNewest120AndAnEmptyQueueGivesNow) {
    // 121 submits into a 120-entry queue drop the oldest one, whose capture time is 0.
    for (int64_t i = 0; i < 121; ++i) timeline.noteSubmit(us(i));
    EXPECT_EQ(timeline.pendingCount(), 120u);
    EXPECT_EQ(timeline.noteOutput(MediaTime{1, 60}, true).capture, us(1));  // 0 was dropped
    for (int i = 0; i < 119; ++i) timeline.noteOutput(MediaTime{1, 60}, true);
    // All 120 were taken, so one more output with nothing pending gets the clock time for both
    // capture and submit.
    clock->time = MonoTime(5s);
    const auto extra = timeline.noteOutput(MediaTime{1, 60}, true);
    EXPECT_EQ(extra.capture, MonoTime(5s));
    EXPECT_EQ(extra.submit, MonoTime(5s));
}

TEST_F(EncodeTimelineTest, EmitLineOnFirstAndEvery120thOutput) {
    // With alternating sync flags, emit lines come at output 1 (sync=1 async=0), then at 120 and
    // at 240.
    for (int i = 0; i < 240; ++i) {
        timeline.noteSubmit(std::nullopt);
        timeline.noteOutput(MediaTime{1, 60}, i % 2 == 0);
    }
    const auto lines = log.lines();
    std::vector<std::string> emits;
    for (const auto& l : lines)
        if (l.starts_with("Telvoria encode emit")) emits.push_back(l);
    ASSERT_EQ(emits.size(), 3u);
    EXPECT_EQ(emits[0], "Telvoria encode emit sync=1 async=0 mode=ll codec=h264");
    EXPECT_EQ(emits[1], "Telvoria encode emit sync=60 async=60 mode=ll codec=h264");
    EXPECT_EQ(emits[2], "Telvoria encode emit sync=120 async=120 mode=ll codec=h264");
}

TEST_F(EncodeTimelineTest, LatencyLinesSlowFramesAlwaysOthersEvery120Ticks) {
    // Capture 40ms before submit plus 10.5ms from submit to output makes 50.5ms in total, above
    // 50, so a LAT>50 line is written whatever the tick.
    timeline.noteSubmit(clock->time - 40ms);
    clock->time += 10'500us;  // 50.5 ms in total
    timeline.noteOutput(MediaTime{7, 60}, true);
    EXPECT_TRUE(log.contains("Telvoria LAT>50 cap→enc=40.0 enc→out=10.5 total=50.5"));

    log.clear();
    timeline.noteSubmit(clock->time - 2ms);
    clock->time += 3ms;
    // A media time value of 240 is a multiple of 120, so this 5ms frame is logged too.
    timeline.noteOutput(MediaTime{240, 60}, false);
    EXPECT_TRUE(log.contains("Telvoria encode cap→enc=2.0 enc→out=3.0 total=5.0 (sync=false mode=ll)"));

    log.clear();
    timeline.noteSubmit(std::nullopt);
    // With no capture time and a value of 241, no latency line is written.
    timeline.noteOutput(MediaTime{241, 60}, true);
    EXPECT_FALSE(log.contains("cap→enc"));
}

}  // namespace
}  // namespace telvoria
