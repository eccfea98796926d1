#pragma once
// A session in simulated time with fake capture and encoder, real transports,
// and two receivers played by plain sockets on 127.0.0.2 and 127.0.0.3.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "SessionFakes.h"
#include "sound/opus/OpusStreamEncoder.h"
#include "core/L10n.h"
#include "core/SimulatedTime.h"
#include "protocol/ControlMessages.h"
#include "net/UdpTransport.h"
#include "session/StreamSession.h"
#include "support/LogCapture.h"
#include "support/UdpPeer.h"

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
    // Receivers on 127.0.0.2 and 127.0.0.3, sharing one port as real ones share 9400.
    UdpPeer peerA{"127.0.0.2"};
    UdpPeer peerB{"127.0.0.3", peerA.port()};
    std::shared_ptr<StreamSession> session;
    std::vector<std::string> statuses;
    std::string drmTestVariable;
    bool soundOff = false;
    DisplayFitMode fit = DisplayFitMode::fit;  // of the runs started from now on
    LogCapture log;
    int markersSent = 0;

    void SetUp() override {
        ASSERT_TRUE(peerA.bound() && peerB.bound());
        SessionEnvironment env;
        env.clock = sim;
        env.transports = std::make_shared<UdpTransportFactory>(9400, sim, sim);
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
        env.receiverPort = peerA.port();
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
    bool until(const std::function<bool()>& done) { return sim->runUntil(done, std::chrono::seconds(10)); }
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

    // The next control datagram of the given kind at the peer, skipping others.
    // What a receiver sent reaches the control queue from a transport's own
    // thread, so the session's queues run while the peer waits.
    std::optional<P::SenderControl> expect(UdpPeer& peer, ControlSubtype subtype,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            sim->runUntilIdle();
            auto bytes = peer.receive(std::chrono::milliseconds(5));
            if (!bytes) continue;
            auto msg = P::acceptFromSender(*bytes);
            if (msg && msg->subtype == subtype) return msg;
        }
        return std::nullopt;
    }
    std::shared_ptr<UdpTransport> transportTo(const std::string& host) {
        for (const auto& t : sessionTransports()) {
            if (t->remoteHost() == host) return std::dynamic_pointer_cast<UdpTransport>(t);
        }
        return nullptr;
    }
    // The control messages the session has sent to `peer` since the last look.
    // A marker sent through the session's own transport to the peer goes out
    // behind everything queued there before it, so its arrival ends the look:
    // no waiting for the line to go quiet.
    std::vector<Bytes> rawSoFar(UdpPeer& peer) {
        sim->runUntilIdle();
        std::vector<Bytes> got;
        auto transport = transportTo(peer.address());
        if (!transport) {
            ADD_FAILURE() << "no transport to " << peer.address();
            return got;
        }
        const Bytes marker{'t', 'e', 's', 't', ' ', 'm', 'a', 'r', 'k', uint8_t(++markersSent)};
        transport->send(marker);
        while (auto bytes = peer.receive()) {
            if (*bytes == marker) return got;
            got.push_back(std::move(*bytes));
        }
        ADD_FAILURE() << "the marker did not reach " << peer.address();
        return got;
    }
    std::vector<P::SenderControl> sentSoFar(UdpPeer& peer) {
        std::vector<P::SenderControl> got;
        for (const auto& bytes : rawSoFar(peer)) {
            if (auto msg = P::acceptFromSender(bytes)) got.push_back(*msg);
        }
        return got;
    }
    int sentSoFar(UdpPeer& peer, ControlSubtype subtype) {
        const auto got = sentSoFar(peer);
        return int(std::count_if(got.begin(), got.end(), [&](const P::SenderControl& m) { return m.subtype == subtype; }));
    }
    // Datagrams of the kind already waiting at `peer`, for when the session's
    // transports are gone: `flushed` first makes sure they have sent all they had.
    int waiting(UdpPeer& peer, ControlSubtype subtype) {
        int n = 0;
        while (auto bytes = peer.receive(std::chrono::milliseconds(0))) {
            auto msg = P::acceptFromSender(*bytes);
            if (msg && msg->subtype == subtype) ++n;
        }
        return n;
    }
    // Returns once the transports have sent everything handed to them so far
    // (each sends on its own queue, in order) and the session has handled what
    // that made them post back.
    void flushed(const std::vector<SessionRouter::TransportPtr>& transports) {
        for (const auto& t : transports) {
            ASSERT_TRUE(t) << "no such transport";
            std::dynamic_pointer_cast<UdpTransport>(t)->queue()->sync([] {});
        }
        sim->runUntilIdle();
    }
    // Returns once every transport of the session is ready and what its
    // getting ready posted to the main queue has run.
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
        // The transports get ready on their own threads, maybe after the start.
        allReady();
    }
    bool seen(const std::string& status) const {
        return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
    }
};

}  // namespace telvoria::test
