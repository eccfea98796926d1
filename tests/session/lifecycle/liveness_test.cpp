// Receivers that go quiet, restart or come back while the session streams.

#include "SessionFixture.h"

using namespace telvoria;
using namespace telvoria::test;

namespace {

struct LivenessFixture : SessionFixture {
    static constexpr const char* A = "127.0.0.2";
    static constexpr const char* B = "127.0.0.3";

    void captureOne() {
        auto frame = Frame::create(1920, 1080, PixelFormat::nv12VideoRange);
        captures->lastCapture()->onFrame(frame, MediaTime{0, 60}, {});
        sim->runUntilIdle();
    }
    int videoDatagrams(FakePeer& peer) {
        int n = 0;
        for (const auto& bytes : rawSoFar(peer)) {
            auto header = P::readHeader(bytes);
            if (header && header->type == uint8_t(P::DatagramType::video)) ++n;
        }
        return n;
    }
    // `d` of simulated time in which only B answers (a PONG every 500 ms).
    void onlyBAnswersFor(Duration d) {
        for (Duration t{0}; t < d; t += 500ms) {
            peerB.replyToLast(P::buildPong(wireMicros(sim->now()), 0));
            flushed(sessionTransports());
            sim->advance(500ms);
        }
    }
};

}  // namespace

TEST_F(LivenessFixture, AQuietReceiverIsShownAsNotAnsweringAndGetsVideoAgainWithAKeyframeOnceItAnswers) {
    startRunning({A, B});
    ASSERT_TRUE(expect(peerB, ControlSubtype::hello));
    onlyBAnswersFor(4500ms);
    EXPECT_EQ(session->state().status.get(), L10n::format("status_sending_n", {"2"})) << "quiet for less than 5 s";
    onlyBAnswersFor(1500ms);
    ASSERT_TRUE(until([&] { return log.contains("Telvoria: 127.0.0.2 not answering for 5.0 s"); }));
    EXPECT_EQ(session->state().status.get(), L10n::format("status_not_answering", {A}));
    EXPECT_FALSE(log.contains("127.0.0.3 not answering"));

    // PING goes on, and HELLO, for a receiver that restarted; video does not.
    sentSoFar(peerA);
    onlyBAnswersFor(1s);
    const auto toA = sentSoFar(peerA);
    for (auto kind : {ControlSubtype::ping, ControlSubtype::hello}) {
        EXPECT_TRUE(std::any_of(toA.begin(), toA.end(), [&](const auto& m) { return m.subtype == kind; }))
            << int(kind);
    }
    captureOne();
    EXPECT_EQ(videoDatagrams(peerA), 0);
    EXPECT_GT(videoDatagrams(peerB), 0);

    // One datagram from it: a keyframe at once, video again, the status back.
    const size_t encodes = encoders->lastEncoder()->calls().size();
    peerA.replyToLast(P::buildPong(wireMicros(sim->now()), 0));
    ASSERT_TRUE(until([&] { return encoders->lastEncoder()->calls().size() > encodes; }));
    EXPECT_TRUE(encoders->lastEncoder()->calls().back().keyframe);
    EXPECT_GT(videoDatagrams(peerA), 0) << "the keyframe itself";
    ASSERT_TRUE(until([&] { return session->state().status.get() == L10n::format("status_sending_n", {"2"}); }));
    captureOne();
    EXPECT_GT(videoDatagrams(peerA), 0);
}

TEST_F(LivenessFixture, ATransportReadyAgainAfterAFailureGreetsItsReceiverWithoutTouchingTheStatus) {
    startRunning({A});
    // Answered: HELLO no longer repeats, so a HELLO now is the greeting.
    ASSERT_TRUE(peerA.replyToLast(P::buildHelloReply(1)));
    ASSERT_TRUE(until([&] { return log.contains("Telvoria: receiver answered"); }));
    const auto status = session->state().status.get();
    const auto transport = transportTo(A);
    // The receiver goes away: its port refuses a datagram and the link
    // fails; it is ready again once it reconnects, 0.35 s later.
    ASSERT_TRUE(transport);
    transport->fail();
    ASSERT_TRUE(until([&] { return !transport->isReady(); }));
    sim->advance(350ms);
    sentSoFar(peerA);  // what came before the failure
    transport->becomeReady();
    ASSERT_TRUE(until([&] { return log.contains("Telvoria: 127.0.0.2 reachable again — HELLO"); }));
    EXPECT_EQ(sentSoFar(peerA, ControlSubtype::hello), 1) << "greeted again";
    EXPECT_EQ(session->state().status.get(), status) << "no \"Connecting…\" over the sending status";
    EXPECT_FALSE(seen(en("status_connecting")) && statuses.back() == en("status_connecting"));
}

// A receiver restarted without its port ever being refused still answers
// PINGs, so it never goes quiet: its own HELLO, long after it had answered,
// is what shows it restarted, and it is greeted again.
TEST_F(LivenessFixture, AReceiverThatGreetsUsAgainOnItsOwnIsGreetedAgain) {
    startRunning({A});
    // The answer to our greeting comes as several messages: one exchange.
    peerA.replyToLast(P::buildHelloReply(1));
    peerA.replyToLast(P::buildCaps("dev-a", 2));
    flushed(sessionTransports());
    sim->advance(ControlPlane::kAnswerRepeatWindow);
    peerA.replyToLast(P::buildPeerHello(1, 1, "1.0.0", 1920, 1080, 3));
    flushed(sessionTransports());
    EXPECT_FALSE(log.contains("restarted"));

    sim->advance(ControlPlane::kRestartAfter);
    sentSoFar(peerA);
    peerA.replyToLast(P::buildHelloReply(4));
    flushed(sessionTransports());
    EXPECT_TRUE(log.contains("Telvoria: 127.0.0.2 restarted (it greeted us again) — HELLO"));
    EXPECT_EQ(sentSoFar(peerA, ControlSubtype::hello), 1);
    // Its answers to that greeting are answers, not another restart.
    peerA.replyToLast(P::buildCaps("dev-a", 5));
    flushed(sessionTransports());
    EXPECT_EQ(log.count("restarted (it greeted us again)"), 1u);
    EXPECT_EQ(sentSoFar(peerA, ControlSubtype::welcome), 1);
}
