// The volume rules in simulated time: retries every 0.2 s that stop at the
// acknowledgement, at most six sends per change, the acknowledged value
// winning, and the once-per-device push of the remembered volume.

#include <gtest/gtest.h>

#include "SettingsFile.h"
#include "core/SimulatedTime.h"
#include "protocol/ControlMessages.h"
#include "session/RemoteVolume.h"
#include "session/SessionRouter.h"
#include "support/LogCapture.h"

namespace telvoria {
namespace {

namespace P = TelvoriaProtocol;

// One observed SET_VOLUME: the receiver it went to, the gain and mute flag parsed back out of the
// datagram, and its send time. The defaulted == lets whole expected vectors be compared in one
// EXPECT_EQ.
struct Sent {
    std::string host;
    int gain;
    bool muted;
    uint64_t atMs;  // since the fixture's start
    friend bool operator==(const Sent&, const Sent&) = default;
};

std::ostream& operator<<(std::ostream& os, const Sent& s) {
    return os << s.host << " gain=" << s.gain << (s.muted ? " muted" : "") << " @" << s.atMs << "ms";
}

// A single simulated clock drives both the main queue and the settings queue, so sim->advance
// alone decides when retries and write-behind flushes run. The helpers run every RemoteVolume call
// on the main queue through a blocking sync.
struct RemoteVolumeFixture : ::testing::Test {
    std::shared_ptr<SimulatedTime> sim = SimulatedTime::create();
    TaskQueuePtr main = sim->createQueue("main");
    test::SettingsFile file;
    SessionState state;
    // Sends from all three receivers in the order they happened.
    std::vector<Sent> sent;
    // A receiver's transport that notes each SET_VOLUME with when it went.
    struct Receiver final : Transport {
        RemoteVolumeFixture& f;
        std::string host;
        Receiver(RemoteVolumeFixture& fixture, std::string h) : f(fixture), host(std::move(h)) {}
        void connect(const std::string&, uint16_t, std::shared_ptr<TransportListener>) override {}
        bool isReady() const override { return true; }
        void send(Datagram d) override {
            // Any datagram that is not a sender's SET_VOLUME fails the test. ASSERT_TRUE returns
            // only from send, so such a datagram is not recorded.
            auto msg = P::acceptFromSender(d.view());
            ASSERT_TRUE(msg && msg->subtype == P::ControlSubtype::setVolume);
            // The time is stored as whole milliseconds since start, so the first send of a change
            // is at 0 and its retries at 200, 400 and so on.
            f.sent.push_back({host, msg->gain, msg->flag, uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(f.sim->now() - f.start).count())});
        }
        void sendFrame(Frame, size_t) override {}
        void repeatFramesUntil(int, MonoTime) override {}
        void stop() override {}
        std::string remoteHost() const override { return host; }
    };
    std::shared_ptr<SessionRouter> route;
    // Members initialise in declaration order and sim comes first, so sim->now() is valid here.
    const MonoTime start = sim->now();
    test::LogCapture log;
    std::shared_ptr<RemoteVolume> volume;

    void SetUp() override {
        RemoteVolume::Environment env;
        env.clock = sim;
        env.mainQueue = main;
        env.settings = file.store;
        env.settingsQueue = sim->createQueue("settings");
        volume = std::make_shared<RemoteVolume>(env, state);
        std::vector<SessionRouter::TransportPtr> transports;
        for (const char* host : {"10.0.0.7", "10.0.0.8", "10.0.0.9"}) {
            transports.push_back(std::make_shared<Receiver>(*this, host));
        }
        route = std::make_shared<SessionRouter>(transports, std::set<std::string>{});
        // The sync has finished before SetUp returns, so every test starts with the router
        // attached.
        main->sync([this] { volume->attach(route); });
    }

    // Runs the task on the main queue and blocks until it has run.
    void onMain(const Task& task) { main->sync(task); }
    // The session records a CAPS device id before handing it over.
    void caps(const std::string& host, const std::string& id) {
        // The id is written to hostDeviceIds before deviceReported is called, so RemoteVolume
        // already sees the recorded id when it reacts.
        onMain([&] {
            auto ids = state.hostDeviceIds.get();
            ids[host] = id;
            state.hostDeviceIds.set(ids);
            volume->deviceReported(host, id);
        });
    }
    // The gain is taken as uint8_t, so a test can pass 255 as an out-of-range network value.
    void ack(const std::string& id, uint8_t gain, bool muted) { onMain([&] { volume->acknowledged(id, gain, muted); }); }
    void set(const std::string& host, int gain, bool muted) { onMain([&] { volume->setVolume(host, gain, muted); }); }
    bool unconfirmed(const std::string& id) const { return state.volumeUnconfirmed.get().count(id) != 0; }
    // at() throws when no volume has been published for the id.
    TVVolume published(const std::string& id) const { return state.volumeByDevice.get().at(id); }
    size_t pending() {
        size_t n = 0;
        // The count is read on the main queue, in order with the calls already queued there.
        onMain([&] { n = volume->pendingRetries(); });
        return n;
    }
};

// caps may push a remembered volume, so sent is cleared first. The expected sends are at 0, 200,
// 400, 600, 800 and 1000 ms: the first goes out with the change and five follow. Advancing 3 s
// shows there is no seventh.
TEST_F(RemoteVolumeFixture, AnUnansweredChangeIsSentSixTimesThenLogged) {
    caps("10.0.0.7", "tv-1");
    sent.clear();
    set("10.0.0.7", 60, false);
    sim->advance(3s);
    std::vector<Sent> expected;
    for (uint64_t ms : {0, 200, 400, 600, 800, 1000}) expected.push_back({"10.0.0.7", 60, false, ms});
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(log.count("Telvoria: SET_VOLUME no ACK for tv-1"), 1u);
    EXPECT_TRUE(unconfirmed("tv-1")) << "the menu can show it";
    EXPECT_EQ(pending(), 0u);
}

TEST_F(RemoteVolumeFixture, TheAcknowledgementStopsTheRetries) {
    caps("10.0.0.7", "tv-1");
    sent.clear();
    set("10.0.0.7", 60, true);
    // After 200 ms there are two sends, at 0 and 200. The acknowledgement then stops any further
    // ones.
    sim->advance(200ms);
    ASSERT_EQ(sent.size(), 2u);
    ack("tv-1", 60, true);
    sim->advance(3s);
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_FALSE(unconfirmed("tv-1"));
    EXPECT_EQ(pending(), 0u);
    EXPECT_FALSE(log.contains("no ACK"));
}

// The change to 30 goes at 0 and the change to 70 at 100. The next send of 70 is at 300, so the
// retry timer restarts from the newer change and the 30 due at 200 never goes.
TEST_F(RemoteVolumeFixture, ASecondChangeCancelsTheFirstOnesRetry) {
    caps("10.0.0.7", "tv-1");
    sent.clear();
    set("10.0.0.7", 30, false);
    sim->advance(100ms);
    set("10.0.0.7", 70, false);
    sim->advance(250ms);
    const std::vector<Sent> expected = {{"10.0.0.7", 30, false, 0}, {"10.0.0.7", 70, false, 100},
                                        {"10.0.0.7", 70, false, 300}};
    EXPECT_EQ(sent, expected);
    sim->advance(3s);
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const Sent& s) { return s.gain == 70; }), 6)
        << "the newer value starts its own six";
}

// The acknowledged 40 replaces the requested 60. A gain of 255 is published as 100. An
// acknowledgement with an empty id adds no entry, so the map still holds only tv-1.
TEST_F(RemoteVolumeFixture, TheAcknowledgedValueWinsAndIsStored) {
    caps("10.0.0.7", "tv-1");
    set("10.0.0.7", 60, false);
    ack("tv-1", 40, false);
    EXPECT_EQ(published("tv-1"), (TVVolume{40, false}));
    // Advancing by the write-behind period lets the pending settings write reach the file.
    sim->advance(SettingsWriteBehind::kMinPeriod);  // the file follows within a second
    EXPECT_EQ(VolumeStore::load(file.reread(), "tv-1"), (TVVolume{40, false}));
    ack("tv-1", 255, true);  // out of range from the network
    EXPECT_EQ(published("tv-1"), (TVVolume{100, true}));
    ack("", 10, false);  // a host without a device id
    EXPECT_EQ(state.volumeByDevice.get().size(), 1u);
}

// One acknowledgement per simulated millisecond for 3 s. Since i runs to 2999, which is odd, the
// last gain sent is 70.
TEST_F(RemoteVolumeFixture, AFloodOfAcknowledgementsWritesTheSettingsAtMostOnceASecondTheLastValueWinning) {
    caps("10.0.0.7", "tv-1");
    const uint64_t writesBefore = file.store->fileWrites();
    std::vector<uint64_t> writesAtMs;
    // 3000 acknowledgements alternating between two gains, one a millisecond.
    auto noteWrites = [&] {
        if (file.store->fileWrites() - writesBefore > writesAtMs.size()) {
            writesAtMs.push_back(uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(sim->now() - start).count()));
        }
    };
    for (int i = 0; i < 3000; ++i) {
        ack("tv-1", i % 2 == 0 ? 30 : 70, false);
        // Tasks already due run before the clock moves, so a write stamped at t is noted at t and
        // not t+1.
        sim->runUntilIdle();  // a write due now happens now
        noteWrites();
        sim->advance(1ms);
        noteWrites();
    }
    sim->advance(SettingsWriteBehind::kMinPeriod);
    EXPECT_EQ(published("tv-1"), (TVVolume{70, false}));
    EXPECT_EQ(VolumeStore::load(file.reread(), "tv-1"), (TVVolume{70, false})) << "the last acknowledgement is on disk";
    ASSERT_FALSE(writesAtMs.empty());
    // At most one write per second over 3 s gives three writes, plus the final flush of the last
    // value.
    EXPECT_LE(file.store->fileWrites() - writesBefore, 4u) << "3 s of flood, and the write of what came last";
    for (size_t i = 1; i < writesAtMs.size(); ++i) EXPECT_GE(writesAtMs[i] - writesAtMs[i - 1], 1000u);
}

TEST_F(RemoteVolumeFixture, GainAbove100IsSentAndStoredAs100) {
    caps("10.0.0.7", "tv-1");
    sent.clear();
    set("10.0.0.7", 150, true);
    // The store is read in memory, without advancing the clock, and already holds the clamped 100.
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front().gain, 100);
    EXPECT_EQ(VolumeStore::load(*file.store, "tv-1"), (TVVolume{100, true}));
}

// Host .9 never got a CAPS, so it has no device id: one send at 0, no retries, and nothing in the
// state or the settings.
TEST_F(RemoteVolumeFixture, AHostWithoutDeviceIdGetsOneSendAndNothingIsRemembered) {
    set("10.0.0.9", 20, false);
    sim->advance(2s);
    EXPECT_EQ(sent, (std::vector<Sent>{{"10.0.0.9", 20, false, 0}}));
    EXPECT_TRUE(state.volumeByDevice.get().empty());
    EXPECT_TRUE(state.volumeUnconfirmed.get().empty());
    // No key was made for an empty device id.
    EXPECT_FALSE(file.store->contains("volume."));
}

TEST_F(RemoteVolumeFixture, TheRememberedVolumeIsPushedOncePerDeviceAndRun) {
    // The remembered {25, muted} is pushed on the first CAPS and not on the second, once it has
    // been acknowledged.
    VolumeStore::save(*file.store, "tv-1", {25, true});
    caps("10.0.0.7", "tv-1");
    ack("tv-1", 25, true);
    caps("10.0.0.7", "tv-1");  // CAPS again: no second push
    EXPECT_EQ(sent, (std::vector<Sent>{{"10.0.0.7", 25, true, 0}}));
    EXPECT_EQ(published("tv-1"), (TVVolume{25, true}));

    // A destination switched on again pushes, primed or not.
    volume->primeVolume("10.0.0.7");
    // primeVolume was called directly from the test, not through onMain, so this runs whatever it
    // queued.
    sim->runUntilIdle();
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_TRUE(unconfirmed("tv-1"));

    // A new run pushes again.
    onMain([&] {
        volume->reset();
        volume->attach(route);
    });
    // reset clears the published and unconfirmed maps and the retries. The CAPS that follows then
    // pushes a third time.
    EXPECT_TRUE(state.volumeByDevice.get().empty());
    EXPECT_TRUE(state.volumeUnconfirmed.get().empty());
    EXPECT_EQ(pending(), 0u);
    caps("10.0.0.7", "tv-1");
    EXPECT_EQ(sent.size(), 3u);
}

TEST_F(RemoteVolumeFixture, DiscoveryNotesTheDeviceWithoutSending) {
    VolumeStore::save(*file.store, "tv-2", {55, false});
    onMain([&] {
        // The empty id in the second call leaves the recorded tv-2 in place. Noting the device
        // publishes its stored 55 without sending anything.
        volume->noteDeviceId("10.0.0.8", "tv-2");
        volume->noteDeviceId("10.0.0.8", "");
    });
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(state.hostDeviceIds.get().at("10.0.0.8"), "tv-2");
    EXPECT_EQ(published("tv-2"), (TVVolume{55, false}));
    set("10.0.0.8", 56, false);  // the host now has a device id: retried and stored
    EXPECT_TRUE(unconfirmed("tv-2"));
    EXPECT_EQ(VolumeStore::load(*file.store, "tv-2").gain, 56);
}

TEST_F(RemoteVolumeFixture, HousekeepingEndsRetriesOfHostsThatLeft) {
    caps("10.0.0.7", "tv-1");
    caps("10.0.0.8", "tv-2");
    // Each CAPS started an unacknowledged push, hence two pending retries.
    ASSERT_EQ(pending(), 2u);
    // Only host .7 and id tv-1 are kept. tv-2 loses its retry, its unconfirmed mark and its
    // published volume.
    onMain([&] { volume->prune({"10.0.0.7"}, {"tv-1"}); });
    EXPECT_EQ(pending(), 1u);
    EXPECT_FALSE(unconfirmed("tv-2"));
    EXPECT_TRUE(unconfirmed("tv-1"));
    EXPECT_EQ(state.volumeByDevice.get().count("tv-2"), 0u);
    sent.clear();
    // Over 300 ms the remaining retries go only to .7.
    sim->advance(300ms);
    ASSERT_FALSE(sent.empty());
    for (const auto& s : sent) EXPECT_EQ(s.host, "10.0.0.7");
    // tv-2 is pushed again if it comes back, since it is no longer primed.
    caps("10.0.0.8", "tv-2");
    EXPECT_EQ(sent.back().host, "10.0.0.8");
}

}  // namespace
}  // namespace telvoria
