// A receiver's GOODBYE or PREEMPTED ends its own part of a run, and the run
// with the last receiver; the same messages, or a panel size, sent from any
// other address or port to the session's sockets do nothing.

#include "SessionFixture.h"

using namespace telvoria;
using namespace telvoria::test;

namespace {

struct ReceiverLeaves : SessionFixture {
    // Answers the greeting `peer` received last, as a receiver does.
    void answer(UdpPeer& peer) { ASSERT_TRUE(peer.replyToLast(P::buildHelloReply(sim->monotonicUs()))); }
    // Returns once the session has handled what `peer` sent so far: a PING
    // sent behind it is answered.
    void handled(UdpPeer& peer) {
        ASSERT_TRUE(peer.replyToLast(P::buildPing(sim->monotonicUs())));
        ASSERT_TRUE(expect(peer, ControlSubtype::pong));
    }
    int encodeWidth() {
        return onMainValue([&] { return session->run() ? session->run()->video().outWidth() : 0; });
    }
};

}  // namespace

TEST_F(ReceiverLeaves, ForgedLeavesAndPanelSizesFromAnotherAddressOrPortDoNothing) {
    startRunning({"127.0.0.2", "127.0.0.3"});
    ASSERT_TRUE(expect(peerB, ControlSubtype::hello));
    answer(peerA);
    answer(peerB);
    handled(peerA);
    handled(peerB);
    const int widthBefore = encodeWidth();

    // The session's sockets, as each receiver sees them.
    const std::pair<std::string, uint16_t> sockets[] = {{peerA.lastSenderAddress(), peerA.lastSenderPort()},
                                                        {peerB.lastSenderAddress(), peerB.lastSenderPort()}};
    UdpPeer otherAddress("127.0.0.4", peerA.port());  // the receivers' port, another address
    UdpPeer otherPort("127.0.0.2");                   // receiver A's address, another port
    ASSERT_TRUE(otherAddress.bound() && otherPort.bound());
    for (UdpPeer* forger : {&otherAddress, &otherPort}) {
        for (const auto& [address, port] : sockets) {
            for (const Bytes& forged :
                 {P::buildGoodbye(1), P::buildPreempted(1), P::buildPeerHello(2, 1, "9", 320, 180, 1)}) {
                ASSERT_TRUE(forger->sendTo(address, port, forged));
            }
        }
    }
    // Both receivers speak after the forgeries; the session has handled
    // what reached it once it answers them.
    handled(peerA);
    handled(peerB);
    EXPECT_TRUE(running());
    EXPECT_EQ(sessionTransports().size(), 2u);
    EXPECT_EQ(encodeWidth(), widthBefore) << "no picture shrunk";
    EXPECT_FALSE(log.contains("GOODBYE from"));
    EXPECT_FALSE(log.contains("PREEMPTED from"));
    EXPECT_FALSE(log.contains("PEER_HELLO from"));
    sim->advance(1s);
    EXPECT_TRUE(expect(peerA, ControlSubtype::ping));
    EXPECT_TRUE(expect(peerB, ControlSubtype::ping));
}

TEST_F(ReceiverLeaves, AGoodbyeEndsThatReceiversPartAndThePreemptionOfTheLastEndsTheRun) {
    startRunning({"127.0.0.2", "127.0.0.3"});
    ASSERT_TRUE(expect(peerB, ControlSubtype::hello));
    answer(peerA);

    // Receiver B has not answered in this run: its GOODBYE is not taken.
    ASSERT_TRUE(peerB.replyToLast(P::buildGoodbye(1)));
    handled(peerB);
    EXPECT_EQ(sessionTransports().size(), 2u);
    EXPECT_EQ(log.count("Telvoria: GOODBYE from 127.0.0.3, which has not answered in this run — ignored"), 1u);

    answer(peerB);
    ASSERT_TRUE(peerB.replyToLast(P::buildGoodbye(1)));
    ASSERT_TRUE(until([&] { return sessionTransports().size() == 1u; }));
    EXPECT_EQ(sessionTransports().front()->remoteHost(), "127.0.0.2");
    EXPECT_EQ(sessionHosts(), std::vector<std::string>{"127.0.0.2"});
    EXPECT_TRUE(log.contains("Telvoria: GOODBYE from TV 127.0.0.3 → its stream ends, 1 receiver(s) stream on"));
    EXPECT_TRUE(running());
    EXPECT_EQ(session->state().status.get(), en("status_sending"));
    sim->advance(2s);
    EXPECT_TRUE(expect(peerA, ControlSubtype::ping)) << "the other receiver streams on";
    while (peerB.receive(std::chrono::milliseconds(50))) {
    }
    sim->advance(2s);
    EXPECT_FALSE(peerB.receive(std::chrono::milliseconds(100))) << "the one that left hears nothing more";

    const auto transports = sessionTransports();
    ASSERT_TRUE(peerA.replyToLast(P::buildPreempted(1)));
    ASSERT_TRUE(until([&] { return !running() && !stopping(); }));
    EXPECT_TRUE(log.contains("Telvoria: PREEMPTED from TV 127.0.0.2 → stop"));
    EXPECT_EQ(session->state().status.get(), en("status_preempted"));
    flushed(transports);
    EXPECT_EQ(waiting(peerA, ControlSubtype::goodbye), 0) << "no GOODBYE back to the one that ended the run";
}
