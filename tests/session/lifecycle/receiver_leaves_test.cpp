// A receiver's GOODBYE or PREEMPTED ends its own part of a run, and the run
// with the last receiver; one that has not answered in this run is not
// taken at its word. (What another address or port sends never reaches the
// session: the transport's own tests show it.)

#include "SessionFixture.h"

using namespace telvoria;
using namespace telvoria::test;

namespace {

struct ReceiverLeaves : SessionFixture {
    // Answers the greeting `peer` received last, as a receiver does.
    void answer(FakePeer& peer) { ASSERT_TRUE(peer.replyToLast(P::buildHelloReply(wireMicros(sim->now())))); }
    // Returns once the session has handled what `peer` sent so far: a PING
    // sent behind it is answered.
    void handled(FakePeer& peer) {
        ASSERT_TRUE(peer.replyToLast(P::buildPing(wireMicros(sim->now()))));
        ASSERT_TRUE(expect(peer, ControlSubtype::pong));
    }
};

}  // namespace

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
    while (peerB.receive()) {
    }
    sim->advance(2s);
    EXPECT_FALSE(peerB.receive()) << "the one that left hears nothing more";

    const auto transports = sessionTransports();
    ASSERT_TRUE(peerA.replyToLast(P::buildPreempted(1)));
    ASSERT_TRUE(until([&] { return !running() && !stopping(); }));
    EXPECT_TRUE(log.contains("Telvoria: PREEMPTED from TV 127.0.0.2 → stop"));
    EXPECT_EQ(session->state().status.get(), en("status_preempted"));
    flushed(transports);
    EXPECT_EQ(waiting(peerA, ControlSubtype::goodbye), 0) << "no GOODBYE back to the one that ended the run";
}
