// The session, in this process and in real time, against telvoria-receiver
// processes on 127.0.0.2-4:9400.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "SessionFakes.h"
#include "core/AsioQueues.h"
#include "protocol/ControlMessages.h"
#include "net/UdpTransport.h"
#include "session/StreamSession.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/UdpPeer.h"
#include "support/WaitFor.h"

using namespace telvoria;
using namespace telvoria::test;
namespace fs = std::filesystem;

namespace {

// Starts one telvoria-receiver process bound to address:9400, with its summary at
// dir/<address>.json and its output at dir/<address>.log. The constructor returns only after the
// process reports it is listening, so nothing the session sends afterwards arrives before the
// socket is bound.
struct Receiver {
    Receiver(const std::string& address, std::vector<std::string> extra, const fs::path& dir)
        : address(address), summaryPath(dir / (address + ".json")) {
        // The device id "dev-<address>" is the value the handshake test later expects in
        // hostDeviceIds.
        std::vector<std::string> args{"--bind", address + ":9400", "--summary-json", summaryPath.string(),
                                      "--device-id", "dev-" + address};
        // Test-specific flags go after the fixed ones.
        args.insert(args.end(), extra.begin(), extra.end());
        process = std::make_unique<ChildProcess>(TELVORIA_RECEIVER_PATH, args, (dir / (address + ".log")).string());
        EXPECT_TRUE(process->waitForOutput("receiver: listening on")) << address;
    }
    // Returns once the receiver has handled every datagram that reached it
    // before now: it handles them in arrival order and logs the PING that a
    // socket of this test sends last.
    bool handledAllSoFar() {
        // A fresh socket on each call has a port no earlier datagram used, so the awaited log line
        // can only match this PING.
        UdpPeer marker("127.0.0.1");
        const std::string from = "receiver: PING from 127.0.0.1:" + std::to_string(marker.port());
        // False when the send fails or the line never shows up in the receiver's output.
        return marker.sendTo(address, 9400, TelvoriaProtocol::buildPing(1)) && process->waitForOutput(from);
    }
    nlohmann::json finish() {
        // SIGTERM lets the receiver exit with 0 and write its summary, which is read only after
        // the process has ended.
        process->signal(SIGTERM);
        EXPECT_EQ(process->wait(), 0);
        std::ifstream in(summaryPath);
        // Parsing with exceptions off turns malformed or missing JSON into a discarded value,
        // which the next line reports instead of throwing.
        auto j = nlohmann::json::parse(in, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << summaryPath;
        return j;
    }
    std::string address;
    fs::path summaryPath;
    std::unique_ptr<ChildProcess> process;
};

// The count of control messages of that subtype the receiver logged, or 0 when it got none.
int count(const nlohmann::json& summary, const char* subtype) {
    auto it = summary["control"].find(subtype);
    return it == summary["control"].end() ? 0 : it->get<int>();
}

// A real-time session: its main loop runs on a thread of its own.
struct RealTimeFixture : ::testing::Test {
    // The process id in the directory name keeps test binaries running at the same time out of
    // each other's files.
    fs::path dir = fs::temp_directory_path() / ("telvoria-it-" + std::to_string(::getpid()));
    std::shared_ptr<AsioMainLoop> mainLoop = std::make_shared<AsioMainLoop>();
    std::thread mainThread;
    std::shared_ptr<StreamSession> session;
    std::shared_ptr<FakeEncoderFactory> encoders = std::make_shared<FakeEncoderFactory>();
    // Atomic because the stop callback runs on the main loop thread while the test thread reads
    // the count.
    std::atomic<int> stopsFinished{0};
    LogCapture log;

    void SetUp() override {
        fs::create_directories(dir);
        SessionEnvironment env;
        env.clock = SystemClock::shared();
        env.mainQueue = mainLoop;
        env.queues = std::make_shared<AsioQueueFactory>();
        // Transports use port 9400, the port every Receiver binds to.
        env.transports = std::make_shared<UdpTransportFactory>(9400, env.queues, SystemClock::shared());
        env.settings = std::make_shared<SettingsStore>(dir / "settings.json");
        env.encoders = encoders;
        env.screens = std::make_shared<FakeScreens>();
        env.captures = std::make_shared<FakeCaptureFactory>();
        env.notifier = std::make_shared<FakeNotifier>();
                // The session is created before the main loop thread exists; the test then calls
                // into it through onMain.
                session = StreamSession::create(env);
        // Each finished stop increments the counter, which stopUser compares against the value it
        // saw before stopping.
        session->setOnStopFinished([this] { stopsFinished++; });
        mainThread = std::thread([this] { mainLoop->run(); });
    }
    void TearDown() override {
        // The session is released on the main loop thread before the loop quits and is joined; the
        // directory goes last, after nothing writes to it.
        mainLoop->sync([this] { session.reset(); });
        mainLoop->quit();
        mainThread.join();
        fs::remove_all(dir);
    }
    // Runs the task on the main loop and blocks until it is done, so lambdas may capture locals by
    // reference.
    void onMain(const Task& task) { mainLoop->sync(task); }
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return waitUntil(done, timeout);
    }
    // Returns once everything the session handed its transports so far has
    // been sent: each transport sends on its own queue, in order.
    static void flushed(const std::vector<SessionRouter::TransportPtr>& transports) {
        // Each queue runs its tasks in order, so waiting for an empty task on every transport's
        // queue waits for all sends queued before it.
        for (const auto& t : transports) std::dynamic_pointer_cast<UdpTransport>(t)->queue()->sync([] {});
    }
    void startWith(std::vector<std::string> hosts) {
        onMain([&] { session->start(hosts, 1920, 1080, RunSource::screen, DisplayFitMode::fit); });
        // Waits up to 10 s for the session to report it is running.
        ASSERT_TRUE(waitFor([&] { return session->state().isRunning.get(); }));
    }
    void stopUser() {
        // Takes the count before stopping, so a stop that finished earlier cannot satisfy the
        // wait.
        const int before = stopsFinished;
        onMain([&] { session->stop(StopReason::user()); });
        ASSERT_TRUE(waitFor([&] { return stopsFinished > before; }));
    }
};

}  // namespace

TEST_F(RealTimeFixture, HandshakeWithThreeReceiversWelcomesOnlyTheOneThatAnswers) {
    Receiver late("127.0.0.2", {"--silent-for", "1.2"}, dir);
    Receiver mute3("127.0.0.3", {"--no-answer"}, dir);
    Receiver mute4("127.0.0.4", {"--no-answer"}, dir);
    startWith({"127.0.0.2", "127.0.0.3", "127.0.0.4"});
    // The control plane belongs to the current run, so its address is taken on the main thread
    // before the test thread polls it.
    ControlPlane* control = nullptr;  // the run's: read once on the main thread
    onMain([&] { control = &session->run()->control(); });
    ASSERT_TRUE(waitFor([&] { return control->handshakeDone(); }));
    // The round trip is given 5 s to show up.
    ASSERT_TRUE(waitFor([&] { return session->state().lastRTTMs.get() > 0.0; }, std::chrono::seconds(5)))
        << "the round trip of the PINGs is measured";
    EXPECT_LT(session->state().lastRTTMs.get(), 200.0);
    // HELLO, CAPS and PEER_HELLO arrive together; the device id comes with CAPS.
    ASSERT_TRUE(waitFor([&] { return session->state().hostDeviceIds.get().count("127.0.0.2") == 1; }));
    EXPECT_EQ(session->state().hostDeviceIds.get().at("127.0.0.2"), "dev-127.0.0.2");
    stopUser();

    auto a = late.finish();
    auto b = mute3.finish();
    auto c = mute4.finish();
    // HELLOs sent at 0, 0.5 and 1.0 s all fall within the 1.2 s of silence, which makes at least 3
    // before the first answer.
    EXPECT_GE(count(a, "HELLO"), 3) << "HELLO repeats every 0.5 s until the first answer";
    // B never answers, so its HELLO count can differ from A's by at most 1 only if both stopped at
    // the same moment.
    EXPECT_LE(std::abs(count(a, "HELLO") - count(b, "HELLO")), 1) << "HELLO stops for everyone at once";
    EXPECT_EQ(count(b, "HELLO"), count(c, "HELLO"));
    EXPECT_GE(count(a, "WELCOME"), 1);
    EXPECT_EQ(count(b, "WELCOME"), 0);
    EXPECT_EQ(count(c, "WELCOME"), 0);
    EXPECT_EQ(a["welcome"]["protocolVersion"], 2);
    EXPECT_EQ(a["cursorScalePercent"], 100);
    EXPECT_FALSE(a["rttMs"].empty()) << "the session answers the receiver's own PINGs";
    // Every host gets exactly 3 GOODBYEs at the user's stop, whether it ever answered or not.
    for (auto* s : {&a, &b, &c}) EXPECT_EQ(count(*s, "GOODBYE"), 3);
    EXPECT_EQ(a["ignored"], 0);
}

TEST_F(RealTimeFixture, ReceiverGoodbyeStopsTheSessionWithoutGoodbyeBack) {
    // This receiver sends its own GOODBYE 0.3 s after it starts.
    Receiver tv("127.0.0.2", {"--send-goodbye-after", "0.3"}, dir);
    startWith({"127.0.0.2"});
    std::vector<SessionRouter::TransportPtr> transports;
    // Copied on the main thread before the stop, so the transports can still be flushed after the
    // session has let them go.
    onMain([&] { transports = session->transports(); });
    ASSERT_TRUE(waitFor([&] { return stopsFinished.load() == 1; }));
    EXPECT_TRUE(log.contains("Telvoria: GOODBYE from TV 127.0.0.2 → stop"));
    EXPECT_TRUE(log.contains("Telvoria: stop reason=tv-goodbye"));
    // No outgoing GOODBYE line may appear in the session's log.
    EXPECT_FALSE(log.contains("Telvoria: GOODBYE →"));
    // Flushing and then waiting for the marker PING means any GOODBYE the session had sent would
    // already be counted in the summary.
    flushed(transports);
    ASSERT_TRUE(tv.handledAllSoFar());
    EXPECT_EQ(count(tv.finish(), "GOODBYE"), 0);
}

TEST_F(RealTimeFixture, AbsentReceiverMakesTheTransportReconnectWithoutHarm) {
    startWith({"127.0.0.5"});  // nothing listens there: ICMP port unreachable
    ASSERT_TRUE(waitFor([&] { return log.contains("Telvoria: 127.0.0.5 reachable again — HELLO"); }))
        << "a reconnection greets the host again";
    EXPECT_TRUE(log.contains("Telvoria UDP failed: Connection refused"));
    EXPECT_TRUE(log.contains("Telvoria UDP reconnect (failed) → 127.0.0.5"));
    EXPECT_TRUE(session->state().isRunning.get());
    std::vector<SessionRouter::TransportPtr> transports;
    onMain([&] { transports = session->transports(); });
    stopUser();
    // The number of reconnect lines once the stop has finished; it must not grow afterwards.
    const auto reconnects = log.count("Telvoria UDP reconnect");
    // A reconnection is due at most kReconnectDelay after the transport's last
    // failure, which came before the stop finished. A task due later than that,
    // on the same timers and the transport's own queue, runs after it would have.
    for (const auto& t : transports) {
        // The promise is shared so that the task, if it runs late, still has a live promise to
        // set.
        auto passed = std::make_shared<std::promise<void>>();
        // The task is due 100 ms after the latest moment a pending reconnection could fire on this
        // queue.
        std::dynamic_pointer_cast<UdpTransport>(t)->queue()->postAfter(UdpTransport::kReconnectDelay + 100ms, [passed] { passed->set_value(); });
        ASSERT_EQ(passed->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    EXPECT_EQ(log.count("Telvoria UDP reconnect"), reconnects) << "a stopped transport does not reconnect";
}

TEST_F(RealTimeFixture, ARestartedReceiverIsGreetedAgainAndAnsweredAsAtTheStart) {
    const std::string host = "127.0.7.2";
    // Held by pointer so a second receiver can take the same address after the first one is
    // killed.
    auto tv = std::make_unique<Receiver>(host, std::vector<std::string>{}, dir);
    startWith({host});
    ASSERT_TRUE(waitFor([&] { return session->state().hostDeviceIds.get().count(host) == 1; }));
    // SIGKILL cannot be handled, so the receiver sends nothing and writes no summary; wait reaps
    // the process.
    tv->process->signal(SIGKILL);
    tv->process->wait();
    // The next datagram (a PING within the second) is refused and the transport fails.
    ASSERT_TRUE(waitFor([&] { return log.contains("Telvoria UDP failed: Connection refused"); }));
    // The count of forced keyframes before the restart; the new receiver's answer must add to it.
    const size_t answered = log.count("Telvoria: receiver answered — force IDR");

    tv = std::make_unique<Receiver>(host, std::vector<std::string>{}, dir);
    // Timing starts once the new receiver listens and ends at its WELCOME.
    const auto listening = std::chrono::steady_clock::now();
    ASSERT_TRUE(tv->process->waitForOutput("receiver: WELCOME from"));
    const auto greetedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - listening).count();
    // Within the 0.35 s reconnection and a round trip; generous for sanitizer builds on a busy machine.
    EXPECT_LT(greetedMs, 1500) << "greeted " << greetedMs << " ms after it listened";
    std::cout << "restarted receiver greeted after " << greetedMs << " ms\n";
    EXPECT_TRUE(tv->process->waitForOutput("receiver: SET_CURSOR_SCALE from"));
    EXPECT_TRUE(tv->process->waitForOutput("receiver: SET_VOLUME from"));
    EXPECT_TRUE(waitFor([&] { return log.count("Telvoria: receiver answered — force IDR") > answered; }))
        << "its answer forces a keyframe";
    // Exactly one failure line, however many datagrams the dead port refused.
    EXPECT_EQ(log.count("Telvoria UDP failed"), 1u) << "the refused port's lines are rate-limited";
    stopUser();
    auto summary = tv->finish();
    EXPECT_EQ(summary["welcome"]["protocolVersion"], 2);
    EXPECT_EQ(summary["cursorScalePercent"], 100);
}

// Runs the telvoria-send command line tool as a child process, with no display to capture.
TEST(TelvoriaSend, FailedStartExitsNonZeroWithTheStatusAfterSayingGoodbye) {
    const fs::path dir = fs::temp_directory_path() / ("telvoria-cli-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    Receiver tv("127.0.0.2", {}, dir);
    std::unique_ptr<ChildProcess> send;
    {
        // These variables are set only while the child is created; the child inherits them and the
        // test's own environment is restored at the brace.
        ScopedEnv config("XDG_CONFIG_HOME", dir.c_str());
        ScopedEnv noDisplay("DISPLAY", nullptr);  // no X display to capture: the start fails
        send = std::make_unique<ChildProcess>(TELVORIA_SEND_PATH, std::vector<std::string>{"--duration", "5", "127.0.0.2"},
                                              (dir / "send.log").string());
    }
    // Exit code 1 for a failed start; the child's stderr goes to send.log.err.
    EXPECT_EQ(send->wait(), 1);
    std::ifstream err(dir / "send.log.err");
    std::string errText((std::istreambuf_iterator<char>(err)), {});
    // rfind from position 0 checks that the error text starts with the tool's prefix.
    EXPECT_EQ(errText.rfind("telvoria-send: ", 0), 0u) << errText;
    EXPECT_NE(errText.find("there is no desktop session to capture (DISPLAY is not set)"), std::string::npos) << errText;
    // Even a start that failed sends the receiver its 3 GOODBYEs.
    EXPECT_TRUE(tv.process->waitForOutputCount("receiver: GOODBYE from", 3)) << tv.process->output();
    EXPECT_EQ(count(tv.finish(), "GOODBYE"), 3);

    // This argument set is rejected with exit code 2, and no receiver is involved.
    ChildProcess wrong(TELVORIA_SEND_PATH, {"--fit", "crop"}, (dir / "wrong.log").string());
    EXPECT_EQ(wrong.wait(), 2);
    fs::remove_all(dir);
}
