#pragma once
// A session in simulated time with fake capture, encoder and transports, and
// two receivers on 127.0.0.2 and 127.0.0.3 played by the test. Nothing here
// waits in real time: every queue of the session, the transports' included,
// runs on the test's thread when the simulation runs.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "SessionFakes.h"
#include "sound/opus/OpusStreamEncoder.h"
#include "core/L10n.h"
#include "core/SimulatedTime.h"
#include "protocol/ControlMessages.h"
#include "session/StreamSession.h"
#include "session/support/FakeTransport.h"
#include "support/LogCapture.h"

namespace telvoria::test {

namespace P = telvoria::TelvoriaProtocol;
using P::ControlSubtype;

inline std::string en(const char* key) { return L10n::tr(key); }

struct SessionFixture : ::testing::Test {
    std::shared_ptr<SimulatedTime> sim = SimulatedTime::create();
    TaskQueuePtr main = sim->createQueue("main");
    std::filesystem::path settingsDir = std::filesystem::temp_directory_path() /
                                        ("telvoria-session-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(std::random_device{}()));
    std::shared_ptr<SettingsStore> settings = std::make_shared<SettingsStore>(settingsDir / "settings.json");
    std::shared_ptr<FakeEncoderFactory> encoders = std::make_shared<FakeEncoderFactory>();
    std::shared_ptr<FakeCaptureFactory> captures = std::make_shared<FakeCaptureFactory>();
    std::shared_ptr<FakeScreens> screens = std::make_shared<FakeScreens>();
    std::shared_ptr<FakePointerFactory> pointers = std::make_shared<FakePointerFactory>(sim);
    std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
    std::shared_ptr<AudioEncoderFactory> audioEncoders = std::make_shared<OpusEncoderFactory>();
    std::shared_ptr<FakeTransportFactory> transports = std::make_shared<FakeTransportFactory>(sim);
    FakePeer& peerA = transports->peer("127.0.0.2");
    FakePeer& peerB = transports->peer("127.0.0.3");
    std::shared_ptr<StreamSession> session;
    std::vector<std::string> statuses;
    std::string drmTestVariable;
    bool soundOff = false;
    DisplayFitMode fit = DisplayFitMode::fit;  // of the runs started from now on
    LogCapture log;

    void SetUp() override {
        SessionEnvironment env;
        env.clock = sim;
        env.transports = transports;
        env.mainQueue = main;
        env.queues = sim;
        env.settings = settings;
        env.encoders = encoders;
        env.screens = screens;
        env.captures = captures;
        env.pointers = pointers;
        env.notifier = notifier;
        env.screenAccessHint = "Telvoria: screen access — how to grant it";
        env.audioEncoders = audioEncoders;
        env.soundOff = soundOff;
        env.receiverPort = 9400;
        env.appVersion = "1.2.3";
        env.drmTestVariable = drmTestVariable;
        session = StreamSession::create(env);
        session->state().status.observe([this](const std::string&, const std::string& next) { statuses.push_back(next); });
    }
    void TearDown() override {
        session.reset();
        std::filesystem::remove_all(settingsDir);
    }

    void onMain(const Task& task) { main->sync(task); }
    void start(std::vector<std::string> hosts, bool testPattern = false) {
        onMain([&] {
            session->start(hosts, 1920, 1080, testPattern ? RunSource::testPattern : RunSource::screen, fit);
        });
    }
    void stop(const StopReason& reason) {
        onMain([&] { session->stop(reason); });
    }
    // Whether `done` holds once the session's queues have run out of work;
    // simulated time stands still.
    bool until(const std::function<bool()>& done) { return sim->runUntil(done, std::chrono::milliseconds(0)); }
    // Whether `done` holds within `maxSimulated`, looking every `step`.
    bool advanceUntil(const std::function<bool()>& done, Duration step, Duration maxSimulated) {
        return sim->advanceUntil(done, step, maxSimulated, std::chrono::milliseconds(0));
    }
    // The session's main-thread answers, asked on its main queue.
    template <typename F>
    auto onMainValue(F&& read) {
        decltype(read()) value{};
        onMain([&] { value = read(); });
        return value;
    }
    bool stopping() { return onMainValue([&] { return session->isStopping(); }); }
    std::vector<SessionRouter::TransportPtr> sessionTransports() { return onMainValue([&] { return session->transports(); }); }
    std::vector<std::string> sessionHosts() { return onMainValue([&] { return session->hosts(); }); }
    std::optional<LayoutPlan> sessionLayout() { return onMainValue([&] { return session->layout(); }); }
    telvoria::Run* sessionRun() { return onMainValue([&] { return session->run(); }); }
    bool running() { return session->state().isRunning.get(); }

    // The next control datagram of the given kind at the peer, skipping others,
    // once the session's queues have run out of work.
    std::optional<P::SenderControl> expect(FakePeer& peer, ControlSubtype subtype) {
        sim->runUntilIdle();
        while (auto bytes = peer.receive()) {
            auto msg = P::acceptFromSender(*bytes);
            if (msg && msg->subtype == subtype) return msg;
        }
        return std::nullopt;
    }
    std::shared_ptr<FakeTransport> transportTo(const std::string& host) {
        for (const auto& t : sessionTransports()) {
            if (t->remoteHost() == host) return std::dynamic_pointer_cast<FakeTransport>(t);
        }
        return nullptr;
    }
    // Everything the session has sent to `peer` since the last look, once
    // its queues have run out of work.
    std::vector<Bytes> rawSoFar(FakePeer& peer) {
        sim->runUntilIdle();
        std::vector<Bytes> got;
        while (auto bytes = peer.receive()) got.push_back(std::move(*bytes));
        return got;
    }
    std::vector<P::SenderControl> sentSoFar(FakePeer& peer) {
        std::vector<P::SenderControl> got;
        for (const auto& bytes : rawSoFar(peer)) {
            if (auto msg = P::acceptFromSender(bytes)) got.push_back(*msg);
        }
        return got;
    }
    int sentSoFar(FakePeer& peer, ControlSubtype subtype) {
        const auto got = sentSoFar(peer);
        return int(std::count_if(got.begin(), got.end(), [&](const P::SenderControl& m) { return m.subtype == subtype; }));
    }
    // Datagrams of the kind already at `peer`, for when the session's
    // transports are gone: `flushed` first runs what they had left to do.
    int waiting(FakePeer& peer, ControlSubtype subtype) {
        int n = 0;
        while (auto bytes = peer.receive()) {
            auto msg = P::acceptFromSender(*bytes);
            if (msg && msg->subtype == subtype) ++n;
        }
        return n;
    }
    // Returns once the transports have done everything asked of them so far
    // and the session has handled what that made them post back: the
    // transports' queues are queues of the simulation like the session's.
    void flushed(const std::vector<SessionRouter::TransportPtr>& transports) {
        for (const auto& t : transports) ASSERT_TRUE(t) << "no such transport";
        sim->runUntilIdle();
    }
    // Returns once every transport of the session is ready and what its
    // getting ready posted has run.
    void allReady() {
        ASSERT_TRUE(until([&] {
            const auto transports = sessionTransports();
            return !transports.empty() &&
                   std::all_of(transports.begin(), transports.end(), [](const auto& t) { return t->isReady(); });
        }));
        flushed(sessionTransports());
    }
    void startRunning(std::vector<std::string> hosts = {"127.0.0.2"}) {
        start(hosts);
        ASSERT_TRUE(until([&] { return running(); }));
        ASSERT_TRUE(expect(peerA, ControlSubtype::hello));
        allReady();
    }
    bool seen(const std::string& status) const {
        return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
    }
};

}  // namespace telvoria::test
