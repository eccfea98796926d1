/*
 * Drives one ControlPlane through the ControlStorm harness. Each fixture test sends hand-built
 * receiver datagrams with send, which runs simulated time until idle, then checks what the
 * recording host counted and what LogCapture caught. Simulated time moves only when a test calls
 * advance, so sends in a row all land in the same instant. The last test instead runs seeded
 * random streams for 20 simulated seconds and asks brokenBound after every step.
 */
#include <gtest/gtest.h>

#include <random>

#include "ControlStorm.h"
#include "support/LogCapture.h"

using namespace telvoria;
using namespace telvoria::test;
namespace P = telvoria::TelvoriaProtocol;

namespace {

// The number the recording host puts before "@" in its sentByKind keys, so "subtype@host" keys can
// be looked up exactly.
constexpr int kWelcome = int(P::ControlSubtype::welcome);

struct ControlPlaneInput : ::testing::Test {
    ControlStorm storm;
    LogCapture log;

    void send(size_t hostIndex, const Bytes& d) { storm.deliver(hostIndex, ByteView(d.data(), d.size())); }
    uint64_t now() const { return wireMicros(storm.sim->now()); }
    int welcomesTo(size_t hostIndex) const {
        auto it = storm.host.sentByKind.find(std::to_string(kWelcome) + "@" + ControlStorm::kHosts[hostIndex]);
        return it == storm.host.sentByKind.end() ? 0 : it->second;
    }
};

}  // namespace

// Even i sends a HELLO reply and odd i sends CAPS: 500 of each, 2 ms apart, about 2 s in all. That
// is two answer windows, hence 2 WELCOMEs and 4 keyframes (CAPS and HELLO once per window each).
TEST_F(ControlPlaneInput, AFloodOfAnswersIsActedOnOncePerWindowAndLoggedWithACount) {
    // 1000 CAPS over 2 s from one receiver, interleaved with HELLOs.
    for (int i = 0; i < 1000; ++i) {
        send(0, i % 2 ? P::buildCaps("tv-1", now()) : P::buildHelloReply(now()));
        storm.advance(2ms);
    }
    EXPECT_EQ(welcomesTo(0), 2) << "one CAPS acted on per second";
    EXPECT_EQ(storm.host.deviceIds, 2);
    EXPECT_EQ(storm.host.keyframes(), 4) << "one per second for CAPS and for HELLO";
    EXPECT_EQ(log.count("receiver answered — force IDR"), 4u);
    EXPECT_EQ(log.count("Telvoria: repeated CAPS from 127.0.0.2 within 1.0 s — ignored"), 1u);
    EXPECT_LE(storm.logLines, 8u);

    // Five seconds on, the next repeat is logged with how many were held back.
    storm.advance(5s);
    send(0, P::buildCaps("tv-1", now()));
    send(0, P::buildCaps("tv-1", now()));
    // 497 is the loop's 500 CAPS less the 2 acted on and the 1 already logged. The CAPS just
    // before opens a new window, so this second one is the repeat that carries the count.
    EXPECT_TRUE(log.contains("— ignored (497 more like it in the last"));
    EXPECT_EQ(welcomesTo(0), 3) << "an answer after the window is acted on: a receiver that restarted";
}

// Three answers at the same instant from three receivers each get a WELCOME, so the answer window
// is kept per receiver.
TEST_F(ControlPlaneInput, OneReceiversAnswersDoNotHoldBackAnothers) {
    send(0, P::buildCaps("tv-1", now()));
    send(1, P::buildCaps("tv-2", now()));
    send(2, P::buildPeerHello(1, 1, "2.0", 1920, 1080, now()));
    EXPECT_EQ(welcomesTo(0), 1);
    EXPECT_EQ(welcomesTo(1), 1);
    EXPECT_EQ(welcomesTo(2), 1);
}

// No time passes between these sends. Each kind of reply is cut at kRepliesPerSecond for receiver
// 0, volume acknowledgements on their own allowance. PING and pointer-shape requests share one
// allowance, and the PING from receiver 1 draws on its own.
TEST_F(ControlPlaneInput, RequestedRepliesAreLimitedPerReceiver) {
    for (int i = 0; i < 200; ++i) send(0, P::buildSetVolumeAck(uint8_t(i % 2 ? 30 : 70), false, now()));
    EXPECT_EQ(storm.host.volumeAcks, ControlPlane::kRepliesPerSecond)
        << "volume acknowledgements have their own allowance";
    for (int i = 0; i < 200; ++i) send(0, P::buildPing(now()));
    for (int i = 0; i < 200; ++i) send(0, P::buildCursorShapeRequest(now()));
    send(1, P::buildPing(now()));
    EXPECT_EQ(storm.host.sent(std::to_string(int(P::ControlSubtype::pong))), ControlPlane::kRepliesPerSecond + 1);
    EXPECT_EQ(storm.host.shapeResends, 0) << "the PINGs used up the allowance";
    storm.advance(1s);
    send(0, P::buildCursorShapeRequest(now()));
    EXPECT_EQ(storm.host.shapeResends, 1);
}

// The used cases place the accepted range at 320×180 up to 8192 on each side. Every case one below
// or above it, and every garbage size, leaves both the clamp list and peerPanelWidth as they were.
TEST_F(ControlPlaneInput, PanelSizesOutsideTheSaneRangeAreNotUsedToClamp) {
    struct Case {
        uint16_t width, height;
        bool used;
    };
    const Case cases[] = {{14765, 7629, false}, {100, 100, false}, {0, 0, false}, {319, 180, false},
                          {320, 179, false},    {8193, 4320, false}, {320, 180, true}, {1366, 768, true},
                          {8192, 8192, true}};
    size_t hostIndex = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        storm.advance(1s);  // out of the last answer's window
        const size_t clamps = storm.host.clamps.size();
        const int panelWidth = storm.plane.peerPanelWidth();
        // Hosts rotate 0, 1, 2, so the first case, whose log line is checked below, comes from
        // 127.0.0.2.
        send(hostIndex++ % 3, P::buildPeerHello(1, 1, "2.0", c.width, c.height, now()));
        EXPECT_EQ(storm.host.clamps.size(), clamps + (c.used ? 1 : 0));
        EXPECT_EQ(storm.plane.peerPanelWidth(), c.used ? c.width : panelWidth);
    }
    EXPECT_TRUE(log.contains("Telvoria PEER_HELLO from 127.0.0.2: panel 14765×7629 out of range — encode size left as it is"));
    // Nine cases, each one answer in a fresh window, so one keyframe each whether the panel was
    // used or not.
    EXPECT_EQ(storm.host.keyframes(), 9) << "an odd panel is still an answer";
}

// The expected line keeps the tags and the printable "[2J". It drops the newline, the escape byte
// and the bidi bytes, leaving "x" after them.
TEST_F(ControlPlaneInput, AVersionIsLoggedAsItsLiteralTextWithoutControlOrBidiCharacters) {
    send(0, P::buildPeerHello(1, 1, "<b>2.0</b>\n\x1b[2J\xe2\x80\xae" "x", 1920, 1080, now()));
    EXPECT_TRUE(log.contains("Telvoria PEER_HELLO from 127.0.0.2 pv=1 minPeer=1 app=<b>2.0</b>[2Jx panel=1920×1080"));
}

// Per seed, a step pauses only one time in four, for 0 to 40 ms, so on average about 5 ms. Twenty
// seconds then take about 4000 datagrams, above the 3000 expected. ASSERT_EQ stops a seed at its
// first broken bound.
TEST(ControlPlaneStorm, SeededStreamsOfHostileDatagramsStayWithinBounds) {
    for (const uint32_t seed : {1u, 7u, 2024u, 99991u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        ControlStorm storm;
        std::mt19937 random(seed);
        auto next = [&] { return uint32_t(random()); };
        while (storm.sim->now() - storm.start < 20s) {
            storm.step(next);
            ASSERT_EQ(storm.brokenBound(), "") << "after " << storm.datagrams << " datagrams";
        }
        EXPECT_GT(storm.datagrams, 3000u);
    }
}
