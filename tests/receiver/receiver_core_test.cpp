/*
 * Drives ReceiverCore as a network loop would. Each handle or handleBroadcast call passes one
 * datagram, the sender's address and a time in microseconds, and gets back the replies, each
 * addressed by its to field. tick and goodbye produce messages on the core's own schedule. The
 * JSON from summary(), together with logLines() and currentPeer(), shows what was counted, written
 * and who is being served. The cases cover the handshake, silence and timed messages, discovery,
 * unreadable input, UTF-8 cleaning of network text, the bound on the peer list, single-sender
 * takeover, and parseReceiverOptions, which returns either options or an error string.
 */
#include <gtest/gtest.h>

#include "ReceiverCore.h"
#include "protocol/ControlMessages.h"

using namespace telvoria;
using namespace telvoria::receiver;
namespace P = TelvoriaProtocol;

TEST(ReceiverCore, AnswersTheHandshakePingsAndVolume) {
    ReceiverOptions o;
    o.deviceId = "tv-1";
    o.panelWidth = 1280;
    o.panelHeight = 720;
    ReceiverCore core(o);
    // A HELLO gets three replies, all sent back to the greeting address. The test reads a HELLO
    // subtype from the first, the device id from the second and the panel size from the third.
    auto replies = core.handle(P::buildHello(1), "127.0.0.1:5000", 1000);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(P::acceptFromReceiver(replies[0].bytes)->subtype, P::ControlSubtype::hello);
    EXPECT_EQ(P::acceptFromReceiver(replies[1].bytes)->deviceId, "tv-1");
    auto hello = P::acceptFromReceiver(replies[2].bytes);
    EXPECT_EQ(hello->peerHello.panelWidth, 1280);
    EXPECT_EQ(replies[2].to, "127.0.0.1:5000");

    // The PONG echoes the PING's timestamp, 77, not the core's own time.
    auto pong = core.handle(P::buildPing(77), "127.0.0.1:5000", 2000);
    ASSERT_EQ(pong.size(), 1u);
    EXPECT_EQ(P::acceptFromReceiver(pong[0].bytes)->timestampUs, 77u);

    auto ack = core.handle(P::buildSetVolume(30, true, 1), "127.0.0.1:5000", 3000);
    ASSERT_EQ(ack.size(), 1u);
    auto a = P::acceptFromReceiver(ack[0].bytes);
    EXPECT_EQ(a->gain, 30);
    EXPECT_TRUE(a->muted);
}

TEST(ReceiverCore, SilenceAndScheduledMessages) {
    ReceiverOptions o;
    o.silentForSeconds = 1.0;
    o.goodbyeAfter = 2.0;
    ReceiverCore core(o);
    // With one second of silence counted from the first message at 1 s, the HELLOs at 1 s and 1.5
    // s go unanswered, and the one at 2 s gets the full handshake.
    EXPECT_TRUE(core.handle(P::buildHello(1), "p:1", 1'000'000).empty());
    EXPECT_TRUE(core.handle(P::buildHello(1), "p:1", 1'500'000).empty());
    EXPECT_EQ(core.handle(P::buildHello(1), "p:1", 2'000'000).size(), 3u);
    auto early = core.tick(2'500'000);
    ASSERT_EQ(early.size(), 1u);  // its own PING
    // By the tick at 3 s the goodbyeAfter time has run out, so GOODBYE is sent, and only once.
    auto later = core.tick(3'000'000);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(P::acceptFromReceiver(later[0].bytes)->subtype, P::ControlSubtype::goodbye);
    EXPECT_TRUE(core.tick(3'100'000).empty()) << "sent once";
}

TEST(ReceiverCore, AnswersScansWithItsAnnounceAndTakesNoScannerForAPeer) {
    ReceiverOptions o;
    o.name = "Salon";
    o.deviceId = "tv-1";
    ReceiverCore core(o);
    // Pointers to member functions run the same checks through the unicast and the broadcast entry
    // points.
    for (auto handle : {&ReceiverCore::handle, &ReceiverCore::handleBroadcast}) {
        auto replies = (core.*handle)(P::buildDiscover(1), "10.0.0.1:40000", 1000);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].to, "10.0.0.1:40000");
        EXPECT_EQ(P::parseAnnounce(replies[0].bytes), (P::AnnounceInfo{"Salon", "tv-1"}));
    }
    // A DISCOVER sender is answered but not taken as a peer, so the tick has nobody to keep alive.
    EXPECT_TRUE(core.tick(5'000'000).empty()) << "no PING to a scanner";
    EXPECT_TRUE(core.handleBroadcast(P::buildHello(1), "10.0.0.1:40000", 1000).empty()) << "scans only";
    // Both DISCOVERs are counted, one per entry point.
    EXPECT_EQ(core.summary()["control"]["DISCOVER"], 2);

    o.announce = false;
    ReceiverCore silent(o);
    // With announce off, the DISCOVER is still counted but gets no ANNOUNCE.
    EXPECT_TRUE(silent.handle(P::buildDiscover(1), "10.0.0.1:40000", 1000).empty());
    EXPECT_EQ(silent.summary()["control"]["DISCOVER"], 1);
}

TEST(ReceiverCore, CountsWhatItCannotRead) {
    ReceiverCore core({});
    EXPECT_TRUE(core.handle(Bytes{1, 2, 3}, "p:1", 0).empty());
    // CAPS parses but gets no reply; it is counted as ignored, like the three junk bytes.
    EXPECT_TRUE(core.handle(P::buildCaps("x", 0), "p:1", 0).empty());
    auto s = core.summary();
    EXPECT_EQ(s["ignored"], 2);
}

TEST(ReceiverCore, ShowsAndWritesOnlyValidTextFromTheNetwork) {
    struct Case {
        std::string input, shown;
    };
    // U+FFFD encoded as UTF-8.
    const std::string replacement = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"1.2.3", "1.2.3"},
        {"caf\xC3\xA9 \xF0\x9F\x93\xBA", "caf\xC3\xA9 \xF0\x9F\x93\xBA"},
        {"a\xFF" "b", "a" + replacement + "b"},
        {"\xC3", replacement},                                     // cut in the middle of a character
        {"\xC0\xAF", replacement + replacement},                  // overlong '/'
        {"\xED\xA0\x80", replacement + replacement + replacement},  // a surrogate
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(displayableText(c.input), c.shown);
        ReceiverCore core({});
        core.handle(P::buildWelcome(c.input, 1), "p:1", 1);
        core.handle(P::buildUpdateRequired(c.input, c.input, 1), "p:1", 2);
        std::string written;
        // nlohmann::json's dump throws on strings that are not valid UTF-8. Text from WELCOME and
        // UPDATE_REQUIRED must therefore be cleaned before it reaches the summary.
        ASSERT_NO_THROW(written = core.summary().dump()) << "a summary with invalid text cannot be written";
        const auto back = nlohmann::json::parse(written);
        EXPECT_EQ(back["welcome"]["appVersion"], c.shown);
        EXPECT_EQ(back["updateRequired"]["message"], c.shown);
        // Log lines get the same cleaning as the summary.
        for (const auto& line : core.logLines()) EXPECT_TRUE(isValidUtf8(ByteView(reinterpret_cast<const uint8_t*>(line.data()), line.size()))) << line;
    }
}

TEST(ReceiverCore, KeepsOnlyTheLastPeersHeard) {
    ReceiverCore core({});
    // 5000 PINGs from distinct ports overflow the peer list. The oldest are dropped, so the first
    // entry kept is port 1000 + 5000 − kMaxPeers.
    for (int i = 0; i < 5000; ++i) core.handle(P::buildPing(1), "10.0.0.1:" + std::to_string(1000 + i), 1);
    const auto peers = core.summary()["peers"];
    ASSERT_EQ(peers.size(), ReceiverCore::kMaxPeers);
    EXPECT_EQ(peers.front(), "10.0.0.1:" + std::to_string(1000 + 5000 - ReceiverCore::kMaxPeers));
    EXPECT_EQ(peers.back(), "10.0.0.1:5999");
    // Hearing a listed peer again adds no second entry, so the size stays at kMaxPeers.
    core.handle(P::buildPing(1), "10.0.0.1:5999", 2);
    EXPECT_EQ(core.summary()["peers"].size(), ReceiverCore::kMaxPeers) << "a peer heard again is not listed twice";
}

TEST(ReceiverCore, OneSenderHoldsATelevisionUntilAnotherGreetsIt) {
    ReceiverOptions o;
    o.oneSender = true;
    ReceiverCore core(o);
    EXPECT_EQ(core.handle(P::buildHello(1), "a:1", 1000).size(), 3u);
    EXPECT_TRUE(core.handle(P::buildPing(1), "b:1", 2000).empty()) << "another sender's PING is not answered";
    EXPECT_EQ(core.currentPeer(), "a:1");

    // A HELLO from b while a is served produces a PREEMPTED to a first, then b's three handshake
    // replies.
    auto takeover = core.handle(P::buildHello(1), "b:1", 3000);
    ASSERT_EQ(takeover.size(), 4u);
    EXPECT_EQ(takeover[0].to, "a:1");
    EXPECT_EQ(P::acceptFromReceiver(takeover[0].bytes)->subtype, P::ControlSubtype::preempted);
    EXPECT_EQ(takeover[1].to, "b:1");
    EXPECT_EQ(core.currentPeer(), "b:1");
    EXPECT_TRUE(core.handle(P::buildPing(1), "a:1", 4000).empty());
    // Counts b's PING before the takeover and a's PING after it.
    EXPECT_EQ(core.summary()["fromOtherSenders"], 2);

    core.handle(P::buildGoodbye(1), "b:1", 5000);
    EXPECT_EQ(core.currentPeer(), "") << "free for the next sender";
    // After b's GOODBYE there is no current peer, so there is no one to say goodbye to.
    EXPECT_FALSE(core.goodbye(6000));
    EXPECT_EQ(core.handle(P::buildHello(1), "a:1", 7000).size(), 3u) << "no one to preempt";
    // goodbye returns a GOODBYE addressed to the peer being served.
    const auto bye = core.goodbye(8000);
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->to, "a:1");
    EXPECT_EQ(P::acceptFromReceiver(bye->bytes)->subtype, P::ControlSubtype::goodbye);

    ReceiverCore reference({});
    reference.handle(P::buildHello(1), "a:1", 1000);
    // Without oneSender, a second HELLO gets the plain three-reply handshake and no PREEMPTED.
    EXPECT_EQ(reference.handle(P::buildHello(1), "b:1", 2000).size(), 3u) << "the reference receiver takes anyone";
}

TEST(ReceiverOptions, ParsesAndRejects) {
    // --bind splits address and port, --panel takes WIDTHxHEIGHT, and --send-idr-after sets
    // idrRequestAfter in seconds.
    auto ok = parseReceiverOptions({"--bind", "127.0.0.3:9401", "--panel", "1366x768", "--send-idr-after", "1.5"});
    ASSERT_TRUE(std::holds_alternative<ReceiverOptions>(ok));
    auto o = std::get<ReceiverOptions>(ok);
    EXPECT_EQ(o.bindAddress, "127.0.0.3");
    EXPECT_EQ(o.port, 9401);
    EXPECT_EQ(o.panelWidth, 1366);
    EXPECT_EQ(o.idrRequestAfter, 1.5);
    EXPECT_FALSE(o.version);
    EXPECT_TRUE(std::get<ReceiverOptions>(parseReceiverOptions({"--version"})).version);
    // Snapshots include the pointer unless --snapshot-pointer off is given.
    EXPECT_TRUE(o.pointerInSnapshots);
    auto plain = parseReceiverOptions({"--snapshot-pointer", "off"});
    ASSERT_TRUE(std::holds_alternative<ReceiverOptions>(plain));
    EXPECT_FALSE(std::get<ReceiverOptions>(plain).pointerInSnapshots);
    // Rejected: a panel not written as WIDTHxHEIGHT, port 0, --duration without a value, a
    // negative goodbye delay, an unknown flag, and an unrecognized pointer setting.
    for (auto bad : std::vector<std::vector<std::string>>{{"--panel", "big"}, {"--bind", "1.2.3.4:0"}, {"--duration"},
                                                           {"--send-goodbye-after", "-1"}, {"--what"},
                                                           {"--snapshot-pointer", "maybe"}}) {
        EXPECT_TRUE(std::holds_alternative<std::string>(parseReceiverOptions(bad))) << bad[0];
    }
}
