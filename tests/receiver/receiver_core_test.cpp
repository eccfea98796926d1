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
    auto replies = core.handle(P::buildHello(1), "127.0.0.1:5000", 1000);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(P::acceptFromReceiver(replies[0].bytes)->subtype, P::ControlSubtype::hello);
    EXPECT_EQ(P::acceptFromReceiver(replies[1].bytes)->deviceId, "tv-1");
    auto hello = P::acceptFromReceiver(replies[2].bytes);
    EXPECT_EQ(hello->peerHello.panelWidth, 1280);
    EXPECT_EQ(replies[2].to, "127.0.0.1:5000");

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
    EXPECT_TRUE(core.handle(P::buildHello(1), "p:1", 1'000'000).empty());
    EXPECT_TRUE(core.handle(P::buildHello(1), "p:1", 1'500'000).empty());
    EXPECT_EQ(core.handle(P::buildHello(1), "p:1", 2'000'000).size(), 3u);
    auto early = core.tick(2'500'000);
    ASSERT_EQ(early.size(), 1u);  // its own PING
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
    for (auto handle : {&ReceiverCore::handle, &ReceiverCore::handleBroadcast}) {
        auto replies = (core.*handle)(P::buildDiscover(1), "10.0.0.1:40000", 1000);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].to, "10.0.0.1:40000");
        EXPECT_EQ(P::parseAnnounce(replies[0].bytes), (P::AnnounceInfo{"Salon", "tv-1"}));
    }
    EXPECT_TRUE(core.tick(5'000'000).empty()) << "no PING to a scanner";
    EXPECT_TRUE(core.handleBroadcast(P::buildHello(1), "10.0.0.1:40000", 1000).empty()) << "scans only";
    EXPECT_EQ(core.summary()["control"]["DISCOVER"], 2);

    o.announce = false;
    ReceiverCore silent(o);
    EXPECT_TRUE(silent.handle(P::buildDiscover(1), "10.0.0.1:40000", 1000).empty());
    EXPECT_EQ(silent.summary()["control"]["DISCOVER"], 1);
}

TEST(ReceiverCore, CountsWhatItCannotRead) {
    ReceiverCore core({});
    EXPECT_TRUE(core.handle(Bytes{1, 2, 3}, "p:1", 0).empty());
    EXPECT_TRUE(core.handle(P::buildCaps("x", 0), "p:1", 0).empty());
    auto s = core.summary();
    EXPECT_EQ(s["ignored"], 2);
}

TEST(ReceiverOptions, ParsesAndRejects) {
    auto ok = parseReceiverOptions({"--bind", "127.0.0.3:9401", "--panel", "1366x768", "--send-idr-after", "1.5"});
    ASSERT_TRUE(std::holds_alternative<ReceiverOptions>(ok));
    auto o = std::get<ReceiverOptions>(ok);
    EXPECT_EQ(o.bindAddress, "127.0.0.3");
    EXPECT_EQ(o.port, 9401);
    EXPECT_EQ(o.panelWidth, 1366);
    EXPECT_EQ(o.idrRequestAfter, 1.5);
    EXPECT_FALSE(o.version);
    EXPECT_TRUE(std::get<ReceiverOptions>(parseReceiverOptions({"--version"})).version);
    EXPECT_TRUE(o.pointerInSnapshots);
    auto plain = parseReceiverOptions({"--snapshot-pointer", "off"});
    ASSERT_TRUE(std::holds_alternative<ReceiverOptions>(plain));
    EXPECT_FALSE(std::get<ReceiverOptions>(plain).pointerInSnapshots);
    for (auto bad : std::vector<std::vector<std::string>>{{"--panel", "big"}, {"--bind", "1.2.3.4:0"}, {"--duration"},
                                                           {"--send-goodbye-after", "-1"}, {"--what"},
                                                           {"--snapshot-pointer", "maybe"}}) {
        EXPECT_TRUE(std::holds_alternative<std::string>(parseReceiverOptions(bad))) << bad[0];
    }
}
