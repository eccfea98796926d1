// telvoria-send streaming the test pattern to telvoria-receiver on 127.0.0.2,
// both as real processes, with the real encoder and decoder.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/ChildProcess.h"
#include "support/PngReader.h"
#include "support/ScopedEnv.h"
#include "support/TestDir.h"

using namespace telvoria::test;
namespace fs = std::filesystem;

namespace {

// What one streamPattern call collects: the receiver's summary as parsed JSON, everything the
// sender printed, and the sender's exit status.
struct Run {
    nlohmann::json summary;
    std::string senderLog;
    int senderExit = -1;
};

// With no, the sender runs until it ends by itself (for instance after --duration). With
// onceAFrameIsDecoded, it gets SIGINT as soon as the receiver logs its first decoded frame.
enum class Interrupt { no, onceAFrameIsDecoded };

Run streamPattern(const TestDir& dir, const std::vector<std::string>& receiverExtra,
                  const std::vector<std::string>& senderArgs, Interrupt interrupt = Interrupt::no) {
    Run run;
    fs::create_directories(dir / "snapshots");
    std::vector<std::string> receiverArgs{"--bind", "127.0.0.2:9400", "--summary-json", (dir / "summary.json").string(),
                                          "--snapshot-dir", (dir / "snapshots").string()};
    receiverArgs.insert(receiverArgs.end(), receiverExtra.begin(), receiverExtra.end());
    ChildProcess receiver(TELVORIA_RECEIVER_PATH, receiverArgs, (dir / "receiver.log").string());
    EXPECT_TRUE(receiver.waitForOutput("receiver: listening on"));
    std::unique_ptr<ChildProcess> sender;
    {
        // The variable is set only inside this block, while the sender is started, so the sender
        // reads its settings from the test directory.
        ScopedEnv config("XDG_CONFIG_HOME", dir.path().c_str());
        std::vector<std::string> args{"--verbose"};  // the diagnostic lines are read
        args.insert(args.end(), senderArgs.begin(), senderArgs.end());
        sender = std::make_unique<ChildProcess>(TELVORIA_SEND_PATH, args, (dir / "send.log").string());
    }
    if (interrupt == Interrupt::onceAFrameIsDecoded) {
        EXPECT_TRUE(receiver.waitForOutput("receiver: decoded 1 frame", std::chrono::seconds(30))) << receiver.output();
        sender->signal(SIGINT);
    }
    // Waits at most 60 s for the sender. Without an interrupt, the sender's --duration must end it
    // within that time.
    run.senderExit = sender->wait(std::chrono::seconds(60));
    // GOODBYE is the last thing a sender sends: once the receiver has all three, it has everything.
    EXPECT_TRUE(receiver.waitForOutputCount("receiver: GOODBYE from", 3)) << receiver.output();
    receiver.signal(SIGTERM);
    EXPECT_EQ(receiver.wait(), 0);
    std::ifstream in(dir / "summary.json");
    // Parsing without exceptions: a missing or unreadable summary gives a discarded value, so the
    // checks on its fields fail rather than the parse throwing.
    run.summary = nlohmann::json::parse(in, nullptr, false);
    run.senderLog = sender->output();
    return run;
}

// Fraction of columns in [x0, x1) whose luma differs strongly from the column
// one stripe further on (stripes of `period` pixels alternate 235 and 16).
double stripeContrast(const RgbImage& img, int x0, int x1, int period) {
    // Only the middle row is sampled. Each column x is compared with x + period, and the loop
    // stops before x + period reaches x1. Clean stripes differ by 235 - 16 = 219, well over 100.
    // If the range is no wider than one period, no column is counted and 0 is returned.
    const int y = img.height / 2;
    int strong = 0, total = 0;
    for (int x = x0; x + period < x1; ++x, ++total) {
        if (std::abs(img.luma(x, y) - img.luma(x + period, y)) > 100) ++strong;
    }
    return total ? double(strong) / total : 0.0;
}

}  // namespace

// The receiver claims a 1920x1080 panel, so the sender starts at 3840x2160 and then shrinks its
// encode size. The receiver also sends its hello after 1.0 s and a keyframe request after 3.0 s.
// The sender streams the pattern for 6 s.
TEST(TestPatternStream, DecodesClampsRefinesKeepsAliveAndAnswersKeyframeRequests) {
    TestDir dir("video");
    auto run = streamPattern(dir, {"--panel", "1920x1080", "--peer-hello-after", "1.0", "--send-idr-after", "3.0",
                              "--snapshot-every", "1000"},
                             {"--test-pattern", "--duration", "6", "127.0.0.2"});
    ASSERT_EQ(run.senderExit, 0) << run.senderLog;
    const auto& v = run.summary["video"];
    ASSERT_FALSE(v.is_null()) << run.summary.dump(2);
    EXPECT_EQ(v["firstFrame"]["keyframe"], true);
    EXPECT_EQ(v["firstFrame"]["width"], 3840);
    EXPECT_EQ(v["firstFrame"]["height"], 2160);
    ASSERT_GE(v["sizes"].size(), 2u) << "the encode size follows the receiver's panel";
    EXPECT_EQ(v["sizes"].back()["width"], 1920);
    EXPECT_EQ(v["sizes"].back()["height"], 1080);
    EXPECT_EQ(v["decodeErrors"], 0);
    EXPECT_EQ(v["lostFrames"], 0);
    EXPECT_EQ(v["metadataMismatches"], 0);
    EXPECT_GE(v["frames"].get<int>(), 2 + 5) << "the pattern, its clamp IDR and five refinement passes";
    EXPECT_NE(run.senderLog.find("Telvoria encode size 3840×2160 → 1920×1080 (largest enabled panel)"), std::string::npos);

    // Keepalive keyframes every 1.5 s once the still pattern is refined.
    std::vector<double> keys = v["keyframeTimesMs"];
    // Gaps between 1300 and 1800 ms count as the 1.5 s keepalive. For example, keyframes at 4000
    // and 5500 ms (a gap of 1500) count once.
    int keepalives = 0;
    for (size_t i = 1; i < keys.size(); ++i) {
        const double gap = keys[i] - keys[i - 1];
        if (gap > 1300 && gap < 1800) ++keepalives;
    }
    EXPECT_GE(keepalives, 1) << nlohmann::json(keys).dump();

    // The IDR_REQUEST is answered with a keyframe within 300 ms plus encode time.
    ASSERT_TRUE(run.summary["scheduledSentMs"].contains("IDR_REQUEST"));
    const double askedAt = run.summary["scheduledSentMs"]["IDR_REQUEST"];
    // The 600 ms window is the 300 ms answer time plus room for encoding. A keyframe at askedAt +
    // 450 counts as an answer.
    const bool answered = std::any_of(keys.begin(), keys.end(), [&](double t) { return t >= askedAt && t <= askedAt + 600; });
    EXPECT_TRUE(answered) << "asked at " << askedAt << " keyframes " << nlohmann::json(keys).dump();

    // The first decoded picture shows the four stripe zones.
    ASSERT_FALSE(v["snapshots"].empty());
    auto img = readPng(v["snapshots"][0].get<std::string>());
    ASSERT_TRUE(img);
    ASSERT_EQ(img->width, 3840);
    // Each zone is 3840 / 4 = 960 columns wide, and zone k has stripes 2^k px wide (1, 2, 4, 8).
    // The 16 px margins skip the zone borders, so zone 1 is checked over [976, 1904). More than
    // 80% of its columns must contrast.
    const int zone = img->width / 4;
    for (int k = 0; k < 4; ++k) {
        const int period = 1 << k;
        EXPECT_GT(stripeContrast(*img, k * zone + 16, (k + 1) * zone - 16, period), 0.8) << "stripes of " << period << " px";
    }
}

// After SIGINT the sender must still exit 0, log the quit reason, and the receiver must count
// exactly three GOODBYEs.
TEST(TestPatternStream, InterruptStopsWithQuitAfterThreeGoodbyes) {
    TestDir dir("interrupt");
    auto run = streamPattern(dir, {}, {"--mire", "127.0.0.2"}, Interrupt::onceAFrameIsDecoded);
    EXPECT_EQ(run.senderExit, 0) << run.senderLog;
    EXPECT_NE(run.senderLog.find("Telvoria: stop reason=quit → GOODBYE"), std::string::npos) << run.senderLog;
    EXPECT_EQ(run.summary["control"]["GOODBYE"], 3);
    EXPECT_GE(run.summary["video"]["frames"].get<int>(), 1);
}
