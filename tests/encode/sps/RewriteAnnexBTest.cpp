/*
 * Tests the Annex B start-code scanner, the stream-level SPS rewrite and its rate-limited logging.
 * Table-driven cases build byte streams from the constant start codes and NAL payloads, run them
 * through findStartCode or rewriteAnnexB, and compare the results with expected bytes. A
 * log-capturing fixture installs a sink per test and collects lines under a mutex, so tests can
 * check which rewrites produced a log line as the simulated clock advances. A threaded test checks
 * that tryClaim grants exactly one claim while the clock stands still.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SpsSyntax.h"
#include "core/Log.h"
#include "core/SimulatedTime.h"
#include "encode/SpsVuiRewriter.h"

namespace telvoria {
namespace {

using SpsVuiRewriter::StartCodeHit;

// Appends the parts in order into one buffer, so cases can lay out start codes and NAL payloads as
// a single stream.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Start codes in both lengths, plus non-SPS payloads that the cases expect to pass through byte
// for byte.
const Bytes kSc4 = {0x00, 0x00, 0x00, 0x01};
const Bytes kSc3 = {0x00, 0x00, 0x01};
const Bytes kPps = {0x68, 0xCE, 0x38, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x00, 0x0A, 0x7F};

// Baseline SPS without VUI and what the rewriter makes of it.
const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x05, 0x07, 0xE4};
// Five bytes longer than kSps, so a rewritten stream grows and every later NAL unit shifts.
const Bytes kSpsRewritten = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x05, 0x07, 0xE8, 0x06, 0xD0, 0x44, 0x23, 0x50};
// Cut inside the frame size: cannot be parsed.
const Bytes kSpsBroken = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x05};

// Gives the SPS a VUI holding a default-constructed Restriction; the cases expect rewriteAnnexB to
// copy this SPS unchanged and to log nothing for it.
Bytes spsAlreadyWithoutReordering() {
    test::Sps s;
    s.vui.emplace();
    s.vui->restriction = test::Restriction{};
    return test::buildSps(s);
}

// A limiter whose clock sits far enough past boot for the first line to print.
struct LimiterFixture {
    // The clock is in nanoseconds, so this is 60 s after boot, well past the 5 s spacing that
    // counts from a zero last-line time.
    std::shared_ptr<SimulatedTime> time = SimulatedTime::create(60'000'000'000ull);
    SpsVuiRewriter::LogLimiter limiter{time};
};

// A hit's first value is where the code begins and its second is one past its final 0x01: "after
// data" starts at 2 and ends at 5, and "extra leading zero" takes only one of the four zeros,
// giving 1 and 5.
TEST(FindStartCode, FindsThreeAndFourByteCodes) {
    struct Case {
        const char* name;
        Bytes data;
        size_t from;
        std::optional<StartCodeHit> hit;
    };
    // An 03 breaks the zero run, so the "escaped" case has no start code; zeros without a
    // following 01 find nothing; a from beyond the data gives nullopt rather than an error.
    const Case cases[] = {
        {"three-byte", {0x00, 0x00, 0x01, 0x65}, 0, StartCodeHit{0, 3}},
        {"four-byte", {0x00, 0x00, 0x00, 0x01, 0x65}, 0, StartCodeHit{0, 4}},
        {"after data", {0x11, 0x22, 0x00, 0x00, 0x01}, 0, StartCodeHit{2, 5}},
        {"extra leading zero", {0x00, 0x00, 0x00, 0x00, 0x01}, 0, StartCodeHit{1, 5}},
        {"from skips earlier", {0x00, 0x00, 0x01, 0x00, 0x00, 0x01}, 1, StartCodeHit{3, 6}},
        {"ends in 00 00 00", {0x65, 0x00, 0x00, 0x00}, 0, std::nullopt},
        {"ends in 00 00", {0x65, 0x00, 0x00}, 0, std::nullopt},
        {"escaped", {0x00, 0x00, 0x03, 0x01}, 0, std::nullopt},
        {"empty", {}, 0, std::nullopt},
        {"from past the end", {0x00, 0x00, 0x01}, 7, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SpsVuiRewriter::findStartCode(c.data, c.from), c.hit) << c.name;
    }
}

// In the expected output every start code is four bytes, bytes before the first start code and
// streams without any start code are copied as they stand, and an SPS that fails to parse or needs
// no change is kept.
TEST(RewriteAnnexB, RewritesSpsAndCopiesEverythingElse) {
    struct Case {
        const char* name;
        Bytes input;
        Bytes expected;
    };
    const Case cases[] = {
        {"keyframe", concat({kSc4, kSps, kSc4, kPps, kSc4, kIdr}),
         concat({kSc4, kSpsRewritten, kSc4, kPps, kSc4, kIdr})},
        {"three-byte start codes grow", concat({kSc3, kSps, kSc3, kPps, kSc3, kIdr}),
         concat({kSc4, kSpsRewritten, kSc4, kPps, kSc4, kIdr})},
        {"bytes before the first start code", concat({{0xAB, 0x00, 0x00}, kSc4, kSps}),
         concat({{0xAB, 0x00, 0x00}, kSc4, kSpsRewritten})},
        {"no start code", {0x67, 0x42, 0x00, 0x00, 0x02, 0x11}, {0x67, 0x42, 0x00, 0x00, 0x02, 0x11}},
        {"empty", {}, {}},
        {"empty NAL units", concat({kSc3, kSc4, kSps, kSc4}), concat({kSc4, kSc4, kSpsRewritten, kSc4})},
        {"unparseable SPS kept", concat({kSc4, kSpsBroken, kSc4, kPps}), concat({kSc4, kSpsBroken, kSc4, kPps})},
        {"SPS that needs nothing kept", concat({kSc4, spsAlreadyWithoutReordering(), kSc4, kIdr}),
         concat({kSc4, spsAlreadyWithoutReordering(), kSc4, kIdr})},
        {"only the SPS type is touched", concat({kSc4, {0x68, 0x42, 0xC0, 0x1E}, kSc4, {0x07}}),
         concat({kSc4, {0x68, 0x42, 0xC0, 0x1E}, kSc4, {0x07}})},
        {"two SPS", concat({kSc4, kSps, kSc3, kSps}), concat({kSc4, kSpsRewritten, kSc4, kSpsRewritten})},
        // A zero byte ahead of a three-byte code joins it as a four-byte code.
        {"trailing zero before a start code", concat({kSc4, kIdr, {0x00}, kSc3, kPps}),
         concat({kSc4, kIdr, kSc4, kPps})},
    };
    for (const auto& c : cases) {
        // A fresh fixture for each case, so a log claim made by one case cannot suppress a line in
        // the next.
        LimiterFixture f;
        EXPECT_EQ(SpsVuiRewriter::rewriteAnnexB(c.input, f.limiter), c.expected) << c.name;
    }
}

// SetUp registers a Log sink that appends each line, and TearDown removes it so the sink never
// outlives the fixture it captures.
class RewriteLogLines : public ::testing::Test {
protected:
    void SetUp() override {
        sinkId_ = Log::addSink([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    void TearDown() override { Log::removeSink(sinkId_); }

    std::vector<std::string> takeLines() {
        std::lock_guard lock(mutex_);
        // std::exchange hands back the collected lines and leaves the buffer empty, so each check
        // sees only the lines logged since the previous call.
        return std::exchange(lines_, {});
    }

    // These must match the logged text exactly, including the em dash.
    static constexpr const char* kRewritten = "Telvoria SPS: VUI rewritten (reorder=0, dec_buffering=1)";
    static constexpr const char* kFailed = "Telvoria SPS: VUI rewrite failed — kept original";

private:
    int sinkId_ = 0;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// At 60 s the first rewrite logs. At +4999 ms both the failure and the success are suppressed,
// because one spacing covers both kinds of line. At exactly +5000 ms, a stream holding a bad SPS
// and then a good one logs only the failure, since the first line takes the slot.
TEST_F(RewriteLogLines, BothLinesShareOneFiveSecondSpacing) {
    LimiterFixture f;
    const Bytes good = concat({kSc4, kSps});
    const Bytes bad = concat({kSc4, kSpsBroken});
    const Bytes same = concat({kSc4, spsAlreadyWithoutReordering()});
    using namespace std::chrono_literals;

    SpsVuiRewriter::rewriteAnnexB(good, f.limiter);
    EXPECT_EQ(takeLines(), std::vector<std::string>{kRewritten});

    f.time->advance(4999ms);
    SpsVuiRewriter::rewriteAnnexB(bad, f.limiter);
    SpsVuiRewriter::rewriteAnnexB(good, f.limiter);
    EXPECT_TRUE(takeLines().empty());

    f.time->advance(1ms);
    SpsVuiRewriter::rewriteAnnexB(concat({bad, good}), f.limiter);  // one line per 5 s, not per SPS
    EXPECT_EQ(takeLines(), std::vector<std::string>{kFailed});

    // An SPS left unchanged never logs, however long it has been.
    f.time->advance(60s);
    SpsVuiRewriter::rewriteAnnexB(same, f.limiter);
    EXPECT_TRUE(takeLines().empty());
    // The unchanged SPS did not use up the slot, so the next real rewrite logs at once.
    SpsVuiRewriter::rewriteAnnexB(good, f.limiter);
    EXPECT_EQ(takeLines(), std::vector<std::string>{kRewritten});
}

TEST_F(RewriteLogLines, NothingIsLoggedInTheFirstFiveSecondsOfUptime) {
    // The last-line time starts at 0, i.e. at boot.
    auto time = SimulatedTime::create(4'999'999'999ull);
    // At 4'999'999'999 ns the clock is 1 ns short of 5 s after the zero start, so nothing prints.
    // One more nanosecond reaches exactly 5 s and the line prints, so a gap of exactly 5 s is
    // enough.
    SpsVuiRewriter::LogLimiter limiter(time);
    SpsVuiRewriter::rewriteAnnexB(concat({kSc4, kSps}), limiter);
    EXPECT_TRUE(takeLines().empty());
    time->advance(std::chrono::nanoseconds(1));
    SpsVuiRewriter::rewriteAnnexB(concat({kSc4, kSps}), limiter);
    EXPECT_EQ(takeLines(), std::vector<std::string>{kRewritten});
}

// Four threads call tryClaim 1000 times each against a frozen clock, and only one of the 4000
// calls may succeed, so the check and the update inside tryClaim must act as a single step across
// threads.
TEST(LogLimiter, ConcurrentClaimsAtOneInstantGrantOnlyOne) {
    LimiterFixture f;
    std::atomic<int> granted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                if (f.limiter.tryClaim()) ++granted;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(granted.load(), 1);
}

}  // namespace
}  // namespace telvoria
