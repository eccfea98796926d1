// Receivers switched on and off while the session runs, in simulated time,
// against receivers the test plays. A newcomer's greeting is seen on
// the wire: its HELLO, the SET_VOLUME of its known device, and the pointer
// shape sent again to every enabled receiver.

#include <set>

#include "SessionFixture.h"

using namespace telvoria;
using namespace telvoria::test;

namespace {

const std::string A = "127.0.0.2", B = "127.0.0.3", C = "127.0.0.4";

struct DestinationsFixture : SessionFixture {
    FakePeer& peerC = transports->peer(C);

    void update(std::vector<std::string> hosts) {
        onMain([&] { session->updateDestinations(hosts); });
    }
    // Applies a change and waits until the session has taken its host list.
    void updateAndWait(const std::vector<std::string>& hosts) {
        update(hosts);
        ASSERT_TRUE(until([&] { return sessionHosts() == hosts; }));
        sim->runUntilIdle();
    }
    FakePeer& peerOf(const std::string& host) { return host == A ? peerA : host == B ? peerB : peerC; }
    void startRunning(const std::vector<std::string>& hosts) {
        start(hosts);
        ASSERT_TRUE(until([&] { return running(); }));
        for (const auto& host : hosts) ASSERT_TRUE(expect(peerOf(host), ControlSubtype::hello));
        allReady();
    }
    // The session's receivers as they know them: device ids come with CAPS.
    void knowDevice(const std::string& host, const std::string& deviceId) {
        onMain([&] { session->noteDeviceId(host, deviceId); });
    }

    struct Seen {
        int hellos = 0;
        int setVolumes = 0;
        int pointerShapes = 0;  // whole shapes, not their fragments
        int datagrams = 0;
    };
    Seen seenSoFar(FakePeer& peer) {
        Seen s;
        std::set<uint32_t> shapeFrames;
        for (const auto& bytes : rawSoFar(peer)) {
            ++s.datagrams;
            if (auto msg = P::acceptFromSender(bytes)) {
                s.hellos += msg->subtype == ControlSubtype::hello;
                s.setVolumes += msg->subtype == ControlSubtype::setVolume;
            } else if (auto header = P::readHeader(bytes);
                       header && header->type == uint8_t(P::DatagramType::cursorShape)) {
                shapeFrames.insert(header->frameId);
            }
        }
        s.pointerShapes = int(shapeFrames.size());
        return s;
    }
};

}  // namespace

TEST_F(DestinationsFixture, ANewReceiverGetsItsSocketItsGreetingAKeyframeAndThePointer) {
    startRunning({A});
    knowDevice(A, "tv-a");
    knowDevice(B, "tv-b");
    seenSoFar(peerA);
    updateAndWait({A, B});
    EXPECT_EQ(log.count("Telvoria: destination socket+ " + B), 1u);
    EXPECT_EQ(sessionTransports().size(), 2u);
    // Its new transport gets ready after the change: greeted once, by the
    // ready callback, with HELLO, the volume and a log line. (A transport
    // ready by the change is greeted at the change: see the next test.)
    ASSERT_TRUE(until([&] { return log.contains("Telvoria: destination ON " + B + " — HELLO (new socket)"); }));
    const int greetings = int(log.count("Telvoria: destination ON " + B + " — HELLO"));
    EXPECT_EQ(greetings, 1);
    const Seen atB = seenSoFar(peerB);
    EXPECT_EQ(atB.hellos, greetings);
    EXPECT_EQ(atB.setVolumes, greetings);
    EXPECT_EQ(atB.pointerShapes, 1);
    EXPECT_TRUE(log.contains("Telvoria: IDR deferred (destination-on) — waiting next capture"));
    EXPECT_EQ(session->state().status.get(), L10n::format("status_sending_n", {"2"}));
    const Seen atA = seenSoFar(peerA);
    EXPECT_EQ(atA.hellos, 0) << "a receiver that stays on is not greeted again";
    EXPECT_EQ(atA.setVolumes, 0);
    EXPECT_EQ(atA.pointerShapes, 1) << "the shape goes to every enabled receiver";
}

TEST_F(DestinationsFixture, SwitchedOffGetsNothingAndSwitchedOnAgainReusesItsSocket) {
    startRunning({A, B});
    knowDevice(B, "tv-b");
    updateAndWait({A});
    EXPECT_TRUE(log.contains("Telvoria: destination OFF " + B + " (send gated)"));
    EXPECT_FALSE(log.contains("destination-on"));
    EXPECT_EQ(session->state().status.get(), en("status_sending"));
    EXPECT_EQ(sessionTransports().size(), 2u) << "its transport stays until housekeeping";
    seenSoFar(peerA);
    seenSoFar(peerB);
    sim->advance(2s);  // PINGs and repeated HELLOs go to the enabled receiver only
    EXPECT_GE(sentSoFar(peerA, ControlSubtype::ping), 1);
    EXPECT_EQ(seenSoFar(peerB).datagrams, 0);

    updateAndWait({A, B});
    EXPECT_TRUE(log.contains("Telvoria: destination ON " + B + " — HELLO"));
    EXPECT_EQ(log.count("socket+"), 0u);
    const Seen atB = seenSoFar(peerB);
    EXPECT_EQ(atB.hellos, 1);
    EXPECT_EQ(atB.setVolumes, 1);
    EXPECT_EQ(atB.pointerShapes, 1);
    EXPECT_TRUE(log.contains("Telvoria: IDR deferred (destination-on) — waiting next capture"));
    EXPECT_EQ(session->state().status.get(), L10n::format("status_sending_n", {"2"}));
    sim->advance(1s);
    EXPECT_GE(sentSoFar(peerB, ControlSubtype::ping), 1);
}

TEST_F(DestinationsFixture, AnEmptyListPausesWithoutAKeyframeRequest) {
    startRunning({A});
    seenSoFar(peerA);
    updateAndWait({});
    EXPECT_EQ(session->state().status.get(), en("status_paused"));
    EXPECT_TRUE(running());
    EXPECT_TRUE(log.contains("Telvoria: destination OFF " + A + " (send gated)"));
    EXPECT_FALSE(log.contains("destination-on"));
    sim->advance(2s);
    EXPECT_EQ(seenSoFar(peerA).datagrams, 0);
}

TEST_F(DestinationsFixture, TheSameSetOnlyTakesTheNewOrderAndRefreshesTheStatus) {
    startRunning({A, B});
    seenSoFar(peerA);
    seenSoFar(peerB);
    updateAndWait({B, A});
    EXPECT_EQ(sessionHosts(), (std::vector<std::string>{B, A}));
    EXPECT_EQ(statuses.back(), L10n::format("status_sending_n", {"2"}));
    EXPECT_FALSE(log.contains("Telvoria: destination"));
    EXPECT_FALSE(log.contains("destination-on"));
    EXPECT_EQ(seenSoFar(peerA).datagrams, 0);
    EXPECT_EQ(seenSoFar(peerB).datagrams, 0);
}

TEST_F(DestinationsFixture, ChangesOutsideARunDoNothing) {
    update({A, B});  // never started
    sim->runUntilIdle();
    EXPECT_FALSE(log.contains("Telvoria: destination"));
    EXPECT_TRUE(sessionTransports().empty());

    startRunning({A});
    // Queued on the emit queue before the stop, applied after it began: dropped.
    onMain([&] {
        session->updateDestinations({A, B, C});
        session->stop(StopReason::user());
    });
    sim->advance(300ms);
    ASSERT_TRUE(until([&] { return !stopping(); }));
    EXPECT_FALSE(log.contains("Telvoria: destination"));
    EXPECT_TRUE(sessionTransports().empty());
    EXPECT_EQ(waiting(peerB, ControlSubtype::hello), 0);
}

TEST_F(DestinationsFixture, HousekeepingPrunesTheSocketsOfSwitchedOffReceivers) {
    startRunning({A});
    updateAndWait({A, B, C});
    updateAndWait({A});
    EXPECT_EQ(sessionTransports().size(), 3u);
    sim->advance(30s);  // three transports > max(1 host, 1) + 1: the disabled ones go
    ASSERT_TRUE(until([&] { return sessionTransports().size() == 1; }));
    EXPECT_EQ(sessionTransports().front()->remoteHost(), A);

    const size_t greetedBefore = log.count("Telvoria: destination ON " + B + " — HELLO");
    updateAndWait({A, B});
    EXPECT_EQ(log.count("Telvoria: destination socket+ " + B), 2u) << "a pruned receiver gets a new socket";
    // Its greeting waits for the new socket to be ready.
    ASSERT_TRUE(until([&] { return log.count("Telvoria: destination ON " + B + " — HELLO") > greetedBefore; }));
    EXPECT_GE(sentSoFar(peerB, ControlSubtype::hello), 1);
}
