// telvoria-send mirroring a moving scene on a private Xvfb display to
// telvoria-receiver through telvoria-relay, all as real processes: the
// picture keeps flowing under random loss and reordering, and one receiver
// behind a lossy network does not multiply what the clean ones receive.
// Relays listen on 127.0.5.x:9400, receivers on 127.0.5.10x:9400.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "capture/XvfbServer.h"
#include "support/ChildProcess.h"
#include "support/ScopedEnv.h"
#include "support/TestDir.h"

using namespace telvoria::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int kStreamSeconds = 10;
// Frame rates and freezes are the release build's goals; a sanitizer build
// encodes too slowly to hold them, so there only what does not depend on
// speed is checked.
#ifdef TELVORIA_LOSS_TEST_SANITIZED
constexpr bool kTimingChecked = false;
#else
constexpr bool kTimingChecked = true;
#endif

struct Figures {
    double framesPerSecond = 0;
    double longestFreezeMs = 0;
    int idrRequests = 0;
    int keyframes = 0;
    int frames = 0;
    uint64_t videoBytes = 0;
};

Figures figuresOf(const nlohmann::json& summary) {
    const auto& v = summary["video"];
    Figures f;
    const auto& times = v["decodedTimesMs"];
    if (times.size() > 1) {
        f.framesPerSecond = double(times.size() - 1) / ((times.back().get<double>() - times.front().get<double>()) / 1000.0);
    }
    f.longestFreezeMs = v["longestFreezeMs"].get<double>();
    f.idrRequests = v["idrRequests"].get<int>();
    f.keyframes = v["keyframes"].get<int>();
    f.frames = v["frames"].get<int>();
    f.videoBytes = v["videoBytes"].get<uint64_t>();
    return f;
}

// A receiver, behind a relay when `impairment` is given; the sender talks to `address()`.
struct Destination {
    std::string relayAddress;
    std::string receiverAddress;
    std::unique_ptr<ChildProcess> receiver;
    std::unique_ptr<ChildProcess> relay;
    fs::path summaryPath;

    Destination(const TestDir& dir, int index, const std::optional<std::string>& impairment) {
        relayAddress = "127.0.5." + std::to_string(2 + index);
        receiverAddress = impairment ? "127.0.5." + std::to_string(102 + index) : relayAddress;
        summaryPath = dir / ("summary-" + std::to_string(index) + ".json");
        receiver = std::make_unique<ChildProcess>(
            TELVORIA_RECEIVER_PATH, std::vector<std::string>{"--bind", receiverAddress + ":9400", "--summary-json", summaryPath.string()},
            (dir / ("receiver-" + std::to_string(index) + ".log")).string());
        EXPECT_TRUE(receiver->waitForOutput("receiver: listening on")) << receiver->output();
        if (!impairment) return;
        relay = std::make_unique<ChildProcess>(
            TELVORIA_RELAY_PATH,
            std::vector<std::string>{"--listen", relayAddress + ":9400", "--to", receiverAddress + ":9400", "--down",
                                     *impairment, "--seed", std::to_string(11 + index)},
            (dir / ("relay-" + std::to_string(index) + ".log")).string());
        EXPECT_TRUE(relay->waitForOutput("relay: listening on")) << relay->output();
    }

    Figures finish() {
        // GOODBYE is the last thing the sender sends; through a lossy relay
        // all its copies may be lost, and then the receiver has had everything anyway.
        const bool said = receiver->waitForOutputCount("receiver: GOODBYE from", 1, relay ? 3s : 20s);
        EXPECT_TRUE(said || relay) << receiver->output();
        receiver->signal(SIGTERM);
        EXPECT_EQ(receiver->wait(), 0);
        if (relay) {
            relay->signal(SIGTERM);
            EXPECT_EQ(relay->wait(), 0);
        }
        std::ifstream in(summaryPath);
        return figuresOf(nlohmann::json::parse(in, nullptr, false));
    }
};

// Streams the display for kStreamSeconds to one destination per impairment
// (nullopt: straight to the receiver) and returns what each decoded.
std::vector<Figures> stream(const TestDir& dir, const std::string& display,
                            const std::vector<std::optional<std::string>>& impairments) {
    std::vector<std::unique_ptr<Destination>> destinations;
    std::vector<std::string> args{"--no-sound", "--duration", std::to_string(kStreamSeconds)};
    for (size_t i = 0; i < impairments.size(); ++i) {
        destinations.push_back(std::make_unique<Destination>(dir, int(i), impairments[i]));
        args.push_back(destinations.back()->relayAddress);
    }
    std::unique_ptr<ChildProcess> sender;
    {
        ScopedEnv displayVar("DISPLAY", display.c_str());
        ScopedEnv config("XDG_CONFIG_HOME", dir.path().c_str());
        sender = std::make_unique<ChildProcess>(TELVORIA_SEND_PATH, args, (dir / "send.log").string());
    }
    EXPECT_EQ(sender->wait(60s), 0) << sender->output();
    std::vector<Figures> out;
    for (auto& d : destinations) out.push_back(d->finish());
    return out;
}

struct LossFixture : ::testing::Test {
    XvfbServer xvfb{1920, 1080};
    TestDir sceneDir{"loss-scene"};
    std::unique_ptr<ChildProcess> scene;

    void SetUp() override {
        scene = std::make_unique<ChildProcess>(TELVORIA_XDEMO_PATH,
                                               std::vector<std::string>{"--display", xvfb.display(), "--fps", "30"},
                                               (sceneDir / "xdemo.log").string());
        ASSERT_TRUE(scene->waitForOutput("telvoria-xdemo: scene painted"));
    }
};

}  // namespace

TEST_F(LossFixture, ThePictureKeepsFlowingUnderLossAndReordering) {
    struct Case {
        const char* name;
        const char* impairment;
        double leastFramesPerSecond;
        double longestFreezeMs;
        std::optional<int> idrRequests;
    };
    const Case cases[] = {
        {"5 % random loss", "loss=5", 20, 1000, std::nullopt},
        {"1 % random loss", "loss=1", 28, 300, std::nullopt},
        {"5 % reordering", "reorder=5,reorder-ms=40", 28, 300, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestDir dir("loss");
        const Figures f = stream(dir, xvfb.display(), {std::string(c.impairment)})[0];
        EXPECT_GT(f.frames, 0);
        if (kTimingChecked) {
            EXPECT_GE(f.framesPerSecond, c.leastFramesPerSecond);
            EXPECT_LE(f.longestFreezeMs, c.longestFreezeMs);
        }
        if (c.idrRequests) {
            EXPECT_EQ(f.idrRequests, *c.idrRequests) << "reordering alone asks for no keyframe";
        }
    }
}

// Every keyframe goes to every receiver, so the lossy one's requests are
// what the clean ones pay for: they are honoured at a bounded rate. (Over
// 10 s a single extra keyframe is half of a mostly still screen's bytes;
// the 20 s comparison is the bench's. Unbounded, the lossy one's requests
// every 500 ms gave the clean ones about 20 extra keyframes in 10 s.)
TEST_F(LossFixture, OneLossyReceiverDoesNotMultiplyTheCleanOnesKeyframes) {
    TestDir cleanDir("loss-clean");
    const auto clean = stream(cleanDir, xvfb.display(), {std::nullopt, std::nullopt, std::nullopt});
    TestDir mixedDir("loss-mixed");
    const auto mixed = stream(mixedDir, xvfb.display(), {std::nullopt, std::nullopt, std::string("loss=10")});
    for (size_t i : {0u, 1u}) {
        SCOPED_TRACE("clean receiver " + std::to_string(i + 1));
        EXPECT_LE(mixed[i].keyframes, clean[i].keyframes + 8);
        EXPECT_LE(double(mixed[i].videoBytes), 4.0 * double(clean[i].videoBytes));
        EXPECT_EQ(mixed[i].idrRequests, 0);
        if (kTimingChecked) {
            EXPECT_GE(mixed[i].framesPerSecond, 28);
        }
    }
    if (kTimingChecked) {
        EXPECT_GE(mixed[2].frames, 150) << "the lossy one gets its frames repeated";
    }
}
