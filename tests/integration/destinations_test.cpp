// Receivers switched off and on while the session streams, in real time: the
// session in this process with its real transports and encoder, fed frames by
// the test, and three telvoria-receiver processes on 127.0.0.61-63:9400 that
// write what they got whenever asked (SIGUSR1). No pointer is tracked here;
// the shape sent again to a newcomer is checked in simulated time.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "SessionFakes.h"
#include "core/AsioQueues.h"
#include "core/L10n.h"
#include "encode/AvEncoderFactory.h"
#include "net/UdpTransport.h"
#include "session/StreamSession.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"

using namespace telvoria;
using namespace telvoria::test;
namespace fs = std::filesystem;

namespace {

// Three loopback addresses, one per receiver, all on port 9400.
const std::string A = "127.0.0.61", B = "127.0.0.62", C = "127.0.0.63";

// Reads the whole file; a missing file yields an empty string.
std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The search resumes one character past each match, so overlapping matches count too.
size_t occurrences(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Unlike a receiver that only reports at exit, this one can be asked for its summary at any time
// while it keeps running.
struct Receiver {
    Receiver(const std::string& address, const fs::path& dir)
        : summaryPath(dir / (address + ".json")), logPath(dir / (address + ".log")) {
        process = std::make_unique<ChildProcess>(
            TELVORIA_RECEIVER_PATH,
            std::vector<std::string>{"--bind", address + ":9400", "--summary-json", summaryPath.string(), "--device-id",
                                     "dev-" + address},
            logPath.string());
        EXPECT_TRUE(process->waitForOutput("receiver: listening on")) << address;
    }
    // What the receiver got so far.
    nlohmann::json summaryNow() {
        // Counts the "summary written" lines before signalling; the loop below waits for one more,
        // so the file read afterwards is the fresh one.
        const size_t before = occurrences(readFile(logPath), "receiver: summary written");
        process->signal(SIGUSR1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Re-reads the whole log every 5 ms, for at most 5 s.
        while (occurrences(readFile(logPath), "receiver: summary written") == before) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "no summary from " << logPath;
                // On timeout the caller gets a null JSON value and the failure is recorded.
                return {};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::ifstream in(summaryPath);
        // Parses without throwing; a file still being written gives a discarded value.
        return nlohmann::json::parse(in, nullptr, false);
    }
    nlohmann::json finish() {
        process->signal(SIGTERM);
        EXPECT_EQ(process->wait(), 0);
        std::ifstream in(summaryPath);
        return nlohmann::json::parse(in, nullptr, false);
    }
    fs::path summaryPath, logPath;
    std::unique_ptr<ChildProcess> process;
};

// Sums the counts over every datagram type in summary["datagrams"].
int datagramsIn(const nlohmann::json& summary) {
    int n = 0;
    for (const auto& [type, count] : summary["datagrams"].items()) n += count.get<int>();
    return n;
}

// Returns 0 when the receiver logged no message of that subtype.
int control(const nlohmann::json& summary, const char* subtype) { return summary["control"].value(subtype, 0); }

// Monotonic microseconds at which the receiver decoded each keyframe.
std::vector<uint64_t> keyframeArrivalsUs(const nlohmann::json& summary) {
    std::vector<uint64_t> out;
    // Keyframe times are milliseconds after the first datagram: an origin of 5,000,000 µs and 12.5
    // ms give 5,012,500 µs.
    const uint64_t originUs = summary["video"]["firstDatagramUs"].get<uint64_t>();
    for (const auto& ms : summary["video"]["keyframeTimesMs"]) out.push_back(originUs + uint64_t(ms.get<double>() * 1000));
    return out;
}

struct DestinationsRealTime : ::testing::Test {
    fs::path dir = fs::temp_directory_path() / ("telvoria-it-dest-" + std::to_string(::getpid()));
    std::shared_ptr<AsioMainLoop> mainLoop = std::make_shared<AsioMainLoop>();
    std::thread mainThread;
    std::shared_ptr<FakeCaptureFactory> captures = std::make_shared<FakeCaptureFactory>();
    std::shared_ptr<StreamSession> session;
    // Cleared by the test thread and read by the feeder thread, hence atomic.
    std::atomic<bool> feeding{true};
    std::thread feeder;
    LogCapture log;

    void SetUp() override {
        fs::create_directories(dir);
        SessionEnvironment env;
        env.clock = SystemClock::shared();
        env.mainQueue = mainLoop;
        env.queues = std::make_shared<AsioQueueFactory>();
        env.transports = std::make_shared<UdpTransportFactory>(9400, env.queues, SystemClock::shared());
        env.settings = std::make_shared<SettingsStore>(dir / "settings.json");
        // A real encoder, so the receivers decode real video and decodeErrors means something.
        env.encoders = std::make_shared<AvEncoderFactory>();
        env.screens = std::make_shared<FakeScreens>();
        env.captures = captures;
        env.notifier = std::make_shared<FakeNotifier>();
                session = StreamSession::create(env);
        mainThread = std::thread([this] { mainLoop->run(); });
    }
    void TearDown() override {
        // The feeder calls into the capture, so it is stopped and joined before the session is
        // released.
        feeding = false;
        if (feeder.joinable()) feeder.join();
        mainLoop->sync([this] { session.reset(); });
        mainLoop->quit();
        mainThread.join();
        fs::remove_all(dir);
    }
    void onMain(const Task& task) { mainLoop->sync(task); }
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        // Polls every 10 ms and makes one last check after the deadline.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    }
    // A moving picture at 30 frames/s, as a screen with motion gives.
    void feedFrames() {
        feeder = std::thread([this] {
            std::shared_ptr<FakeCapture> capture;
            // Waits until the session has created a capture and started it, or until feeding is
            // cleared.
            while (feeding && !(capture = captures->lastCapture(), capture && capture->started)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // The frame takes the capture factory's width and height; if create returns null, the
            // loop never runs.
            auto frame = Frame::create(captures->width, captures->height, PixelFormat::nv12VideoRange);
            for (int64_t n = 0; feeding && frame; ++n) {
                auto luma = frame->mutablePlane(0);
                for (int y = 0; y < luma.height; ++y) {
                    // (x + y + 8n) & 0x7f plus 16 ranges from 16 to 143 and shifts by 8 each
                    // frame, so consecutive frames always differ.
                    for (int x = 0; x < luma.width; ++x) luma.row(y)[x] = uint8_t(16 + ((x + y + n * 8) & 0x7f));
                }
                auto chroma = frame->mutablePlane(1);
                // Interleaved U and V take width * 2 bytes per row; 128 is neutral chroma.
                for (int y = 0; y < chroma.height; ++y) std::fill_n(chroma.row(y), chroma.width * 2, uint8_t(128));
                // Frame n is stamped n/30 s, with the whole frame as its one rectangle.
                capture->onFrame(frame, MediaTime{n, 30},
                                 {RectF{0, 0, double(frame->width()), double(frame->height())}});
                // Sleeping about 33 ms gives roughly 30 frames per second.
                std::this_thread::sleep_for(std::chrono::milliseconds(33));
            }
        });
    }
};

}  // namespace

TEST_F(DestinationsRealTime, SwitchingAReceiverOffAndOnLeavesTheOthersAlone) {
    Receiver a(A, dir), b(B, dir), c(C, dir);
    onMain([&] { session->start({A, B, C}, 640, 360, RunSource::screen, DisplayFitMode::fit); });
    ASSERT_TRUE(waitFor([&] { return session->state().isRunning.get(); }));
    feedFrames();
    for (auto* r : {&a, &b, &c}) {
        // Every receiver must have decoded at least 5 frames before destinations change.
        ASSERT_TRUE(waitFor([&] { return r->summaryNow()["video"]["frames"].get<int>() >= 5; })) << r->logPath;
    }

    // Off: not one datagram more reaches it, while the others keep theirs.
    onMain([&] { session->updateDestinations({A, C}); });
    // The gating log line confirms the session has acted on the new list.
    ASSERT_TRUE(waitFor([&] { return log.contains("Telvoria: destination OFF " + B + " (send gated)"); }));
    // Lets datagrams already in flight land before B's baseline is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // what was already on its way
    const auto offB = b.summaryNow(), offA = a.summaryNow(), offC = c.summaryNow();
    // At 30 frames per second, 1.2 s is about 36 frames; the checks ask for more than 10 of them
    // at A and C.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // a PING period and some 36 frames
    const auto laterB = b.summaryNow(), laterA = a.summaryNow(), laterC = c.summaryNow();
    // B's total over every datagram type must not grow at all.
    EXPECT_EQ(datagramsIn(laterB), datagramsIn(offB)) << laterB["datagrams"].dump();
    for (auto [before, after] : {std::pair{&offA, &laterA}, std::pair{&offC, &laterC}}) {
        EXPECT_GT((*after)["video"]["frames"].get<int>(), (*before)["video"]["frames"].get<int>() + 10);
        EXPECT_GT(control(*after, "PING"), control(*before, "PING"));
    }
    // The status names 2 destinations.
    EXPECT_EQ(session->state().status.get(), L10n::format("status_sending_n", {"2"}));

    // On again: greeted (HELLO, volume) and a keyframe within 300 ms.
    const uint64_t onUs = wireMicros(SystemClock::shared()->now());
    onMain([&] { session->updateDestinations({A, B, C}); });
    ASSERT_TRUE(waitFor([&] { return log.contains("Telvoria: destination ON " + B + " — HELLO"); }));
    // No new socket line appears, so B's existing transport was reused.
    EXPECT_FALSE(log.contains("socket+")) << "its transport was kept";
    // Its volume comes again with the greeting: the receiver told its device id at the start.
    // Waits for the greeting's answers and a keyframe after the switch; the
    // checks below say which of them is missing when it times out.
    nlohmann::json onB;
    // Polls for up to 3 s; the result is ignored because the checks below report whichever part is
    // missing.
    waitFor([&] {
        onB = b.summaryNow();
        // Before any video reaches B, the summary may be null or lack firstDatagramUs.
        if (!onB.is_object() || !onB["video"].contains("firstDatagramUs")) return false;
        const auto keys = keyframeArrivalsUs(onB);
        return control(onB, "SET_VOLUME") > control(laterB, "SET_VOLUME") &&
               std::any_of(keys.begin(), keys.end(), [&](uint64_t t) { return t >= onUs; });
    }, std::chrono::seconds(3));
    EXPECT_GT(control(onB, "HELLO"), control(laterB, "HELLO"));
    EXPECT_GT(control(onB, "SET_VOLUME"), control(laterB, "SET_VOLUME")) << onB["control"].dump();
    const auto keyframes = keyframeArrivalsUs(onB);
    const auto firstAfter = std::find_if(keyframes.begin(), keyframes.end(), [&](uint64_t t) { return t >= onUs; });
    ASSERT_NE(firstAfter, keyframes.end()) << onB["video"].dump();
    // 300,000 µs is 300 ms after the switch.
    EXPECT_LE(*firstAfter - onUs, 300'000u) << "keyframe " << (*firstAfter - onUs) / 1000 << " ms after the switch";
    // (The keyframe may be the one B's own CAPS asked for: requests within 300 ms merge.)
    EXPECT_EQ(session->state().status.get(), L10n::format("status_sending_n", {"3"}));

    // Nobody: paused, still running, no keyframe asked for.
    const size_t idrRequests = log.count("(destination-on)");
    onMain([&] { session->updateDestinations({}); });
    // An empty list pauses sending while the session keeps running.
    ASSERT_TRUE(waitFor([&] { return session->state().status.get() == L10n::tr("status_paused"); }));
    EXPECT_TRUE(session->state().isRunning.get());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto pausedA = a.summaryNow();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    // A gets no datagram at all while paused.
    EXPECT_EQ(datagramsIn(a.summaryNow()), datagramsIn(pausedA));
    EXPECT_EQ(log.count("(destination-on)"), idrRequests);

    // Frames stop before the session stops, so no frame reaches a stopping session.
    feeding = false;
    feeder.join();
    std::atomic<bool> stopped{false};
    onMain([&] {
        // The callback is set on the main thread, where the stop also runs.
        session->setOnStopFinished([&] { stopped = true; });
        session->stop(StopReason::user());
    });
    ASSERT_TRUE(waitFor([&] { return stopped.load(); }));
    // A and C decoded without errors; B is only shut down.
    for (auto* r : {&a, &c}) EXPECT_EQ(r->finish()["video"]["decodeErrors"].get<int>(), 0) << r->logPath;
    b.finish();
}
