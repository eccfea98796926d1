// Receivers switched on and off while the session runs, in simulated time,
// against plain sockets playing receivers on 127.0.0.61-63.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "SessionFakes.h"
#include "core/L10n.h"
#include "core/SimulatedTime.h"
#include "protocol/ControlMessages.h"
#include "session/StreamSession.h"
#include "support/LogCapture.h"
#include "support/UdpPeer.h"

using namespace telvoria;
using namespace telvoria::test;
namespace P = telvoria::TelvoriaProtocol;
using P::ControlSubtype;

namespace {

constexpr auto kQuiet = std::chrono::milliseconds(150);
const std::string A = "127.0.0.61", B = "127.0.0.62", C = "127.0.0.63";

struct DestinationsFixture : ::testing::Test {
    std::shared_ptr<SimulatedTime> sim = SimulatedTime::create();
    TaskQueuePtr main = sim->createQueue("main");
    std::filesystem::path settingsDir = std::filesystem::temp_directory_path() /
                                        ("telvoria-destinations-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(std::random_device{}()));
    std::shared_ptr<FakeEncoderFactory> encoders = std::make_shared<FakeEncoderFactory>();
    std::shared_ptr<FakeCaptureFactory> captures = std::make_shared<FakeCaptureFactory>();
    std::shared_ptr<FakePointerFactory> pointers = std::make_shared<FakePointerFactory>();
    std::shared_ptr<FakeVolume> volume = std::make_shared<FakeVolume>();
    // Three receivers sharing one port, as real ones share 9400.
    UdpPeer peerA{A};
    UdpPeer peerB{B, peerA.port()};
    UdpPeer peerC{C, peerA.port()};
    std::shared_ptr<StreamSession> session;
    std::vector<std::string> statuses;
    LogCapture log;

    void SetUp() override {
        ASSERT_TRUE(peerA.bound() && peerB.bound() && peerC.bound());
        SessionEnvironment env;
        env.clock = sim;
        env.mainQueue = main;
        env.queues = sim;
        env.settings = std::make_shared<SettingsStore>(settingsDir / "settings.json");
        env.encoders = encoders;
        env.screens = std::make_shared<FakeScreens>();
        env.captures = captures;
        env.pointers = pointers;
        env.notifier = std::make_shared<FakeNotifier>();
        env.permission = std::make_shared<FakePermission>();
        env.volume = volume;
        env.receiverPort = peerA.port();
        session = StreamSession::create(env);
        session->state().status.observe([this](const std::string&, const std::string& next) { statuses.push_back(next); });
    }
    void TearDown() override {
        session.reset();
        std::filesystem::remove_all(settingsDir);
    }

    bool until(const std::function<bool()>& done) { return sim->runUntil(done, std::chrono::seconds(10)); }
    void update(std::vector<std::string> hosts) {
        main->sync([&] { session->updateDestinations(hosts); });
    }
    // Applies a change and waits until the session has taken its host list.
    void updateAndWait(const std::vector<std::string>& hosts) {
        update(hosts);
        ASSERT_TRUE(until([&] { return session->hosts() == hosts; }));
        sim->runUntilIdle();
    }
    void startRunning(const std::vector<std::string>& hosts) {
        main->sync([&] { session->start(hosts, 1920, 1080, false, DisplayFitMode::fit); });
        ASSERT_TRUE(until([&] { return session->state().isRunning.get(); }));
        for (auto* peer : peersOf(hosts)) ASSERT_TRUE(expect(*peer, ControlSubtype::hello));
        // The transports post "connecting" when they get ready, maybe after the start.
        ASSERT_TRUE(until([&] { return seen(L10n::tr("status_connecting")); }));
    }
    std::vector<UdpPeer*> peersOf(const std::vector<std::string>& hosts) {
        std::vector<UdpPeer*> out;
        for (const auto& h : hosts) out.push_back(h == A ? &peerA : h == B ? &peerB : &peerC);
        return out;
    }
    bool seen(const std::string& status) const {
        return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
    }
    bool volumeEvent(const std::string& event) const {
        return std::find(volume->events.begin(), volume->events.end(), event) != volume->events.end();
    }
    std::optional<P::SenderControl> expect(UdpPeer& peer, ControlSubtype subtype) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            auto bytes = peer.receive(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            if (!bytes) break;
            auto msg = P::acceptFromSender(*bytes);
            if (msg && msg->subtype == subtype) return msg;
        }
        return std::nullopt;
    }
    // Datagrams of any kind (or of one control subtype) until the line is quiet.
    int drain(UdpPeer& peer, std::optional<ControlSubtype> only = std::nullopt) {
        int n = 0;
        while (auto bytes = peer.receive(kQuiet)) {
            auto msg = P::acceptFromSender(*bytes);
            if (!only || (msg && msg->subtype == *only)) ++n;
        }
        return n;
    }
    int pointerResends() const { return pointers->last ? pointers->last->resends.load() : 0; }
};

}  // namespace

TEST_F(DestinationsFixture, ANewReceiverGetsItsSocketItsGreetingAKeyframeAndThePointer) {
    startRunning({A});
    drain(peerA);
    updateAndWait({A, B});
    EXPECT_EQ(log.count("Telvoria: destination socket+ " + B), 1u);
    EXPECT_EQ(session->router().transports().size(), 2u);
    // Greeted by the transport's ready callback, which runs after the change,
    // and at the change itself when the transport was ready by then: once or
    // twice, each time with HELLO, the volume and a log line.
    ASSERT_TRUE(until([&] { return log.contains("Telvoria: destination ON " + B + " — HELLO (new socket)"); }));
    const size_t greetings = log.count("Telvoria: destination ON " + B + " — HELLO");
    EXPECT_LE(greetings, 2u);
    ASSERT_TRUE(until([&] {
        return size_t(std::count(volume->events.begin(), volume->events.end(), "prime " + B)) == greetings;
    }));
    EXPECT_EQ(size_t(drain(peerB, ControlSubtype::hello)), greetings);
    EXPECT_TRUE(log.contains("Telvoria: IDR deferred (destination-on) — waiting next capture"));
    EXPECT_EQ(pointerResends(), 1);
    EXPECT_EQ(session->state().status.get(), L10n::format("status_sending_n", {"2"}));
    EXPECT_EQ(drain(peerA, ControlSubtype::hello), 0) << "a receiver that stays on is not greeted again";
    EXPECT_FALSE(volumeEvent("prime " + A));
}

TEST_F(DestinationsFixture, SwitchedOffGetsNothingAndSwitchedOnAgainReusesItsSocket) {
    startRunning({A, B});
    updateAndWait({A});
    EXPECT_TRUE(log.contains("Telvoria: destination OFF " + B + " (send gated)"));
    EXPECT_FALSE(log.contains("destination-on"));
    EXPECT_EQ(session->state().status.get(), L10n::tr("status_sending"));
    EXPECT_EQ(session->router().transports().size(), 2u) << "its transport stays until housekeeping";
    drain(peerA);
    drain(peerB);
    sim->advance(2s);  // PINGs and repeated HELLOs go to the enabled receiver only
    EXPECT_TRUE(expect(peerA, ControlSubtype::ping));
    EXPECT_EQ(drain(peerB), 0);

    updateAndWait({A, B});
    EXPECT_TRUE(log.contains("Telvoria: destination ON " + B + " — HELLO"));
    EXPECT_EQ(log.count("socket+"), 0u);
    EXPECT_TRUE(expect(peerB, ControlSubtype::hello));
    ASSERT_TRUE(until([&] { return volumeEvent("prime " + B) && pointerResends() == 1; }));
    EXPECT_TRUE(log.contains("Telvoria: IDR deferred (destination-on) — waiting next capture"));
    EXPECT_EQ(session->state().status.get(), L10n::format("status_sending_n", {"2"}));
    sim->advance(1s);
    EXPECT_TRUE(expect(peerB, ControlSubtype::ping));
}

TEST_F(DestinationsFixture, AnEmptyListPausesWithoutAKeyframeRequest) {
    startRunning({A});
    updateAndWait({});
    EXPECT_EQ(session->state().status.get(), L10n::tr("status_paused"));
    EXPECT_TRUE(session->state().isRunning.get());
    EXPECT_TRUE(log.contains("Telvoria: destination OFF " + A + " (send gated)"));
    EXPECT_FALSE(log.contains("destination-on"));
    EXPECT_EQ(pointerResends(), 0);
    drain(peerA);
    sim->advance(2s);
    EXPECT_EQ(drain(peerA), 0);
}

TEST_F(DestinationsFixture, TheSameSetOnlyTakesTheNewOrderAndRefreshesTheStatus) {
    startRunning({A, B});
    drain(peerA);
    drain(peerB);
    updateAndWait({B, A});
    EXPECT_EQ(session->hosts(), (std::vector<std::string>{B, A}));
    EXPECT_EQ(statuses.back(), L10n::format("status_sending_n", {"2"}));
    EXPECT_FALSE(log.contains("Telvoria: destination"));
    EXPECT_FALSE(log.contains("destination-on"));
    EXPECT_EQ(pointerResends(), 0);
    EXPECT_EQ(drain(peerA), 0);
    EXPECT_EQ(drain(peerB), 0);
}

TEST_F(DestinationsFixture, ChangesOutsideARunDoNothing) {
    update({A, B});  // never started
    sim->runUntilIdle();
    EXPECT_FALSE(log.contains("Telvoria: destination"));
    EXPECT_TRUE(session->router().transports().empty());

    startRunning({A});
    // Queued on the emit queue before the stop, applied after it began: dropped.
    main->sync([&] {
        session->updateDestinations({A, B, C});
        session->stop("user");
    });
    sim->advance(300ms);
    ASSERT_TRUE(until([&] { return !session->isStopping(); }));
    EXPECT_FALSE(log.contains("Telvoria: destination"));
    EXPECT_TRUE(session->router().transports().empty());
    EXPECT_EQ(drain(peerB), 0);
}

TEST_F(DestinationsFixture, HousekeepingPrunesTheSocketsOfSwitchedOffReceivers) {
    startRunning({A});
    updateAndWait({A, B, C});
    updateAndWait({A});
    EXPECT_EQ(session->router().transports().size(), 3u);
    sim->advance(30s);  // three transports > max(1 host, 1) + 1: the disabled ones go
    ASSERT_TRUE(until([&] { return session->router().transports().size() == 1; }));
    EXPECT_EQ(session->router().transports().front()->remoteHost(), A);

    updateAndWait({A, B});
    EXPECT_EQ(log.count("Telvoria: destination socket+ " + B), 2u) << "a pruned receiver gets a new socket";
    EXPECT_TRUE(expect(peerB, ControlSubtype::hello));
}
