/*
 * Exercises the wire format: the 24-byte header and its little-endian fields, bounded integer
 * reads, and the sender's message builders byte by byte. acceptFromReceiver is checked for which
 * subtypes and lengths it accepts. It is also checked for how the CAPS, peer hello and announce
 * payloads keep, clean or drop their strings. acceptFromSender is checked by parsing what the
 * builders produce. A control datagram is the header, then a subtype byte at offset 24, then that
 * subtype's payload.
 */
#include <gtest/gtest.h>

#include "protocol/ControlMessages.h"

using namespace telvoria;
using namespace telvoria::TelvoriaProtocol;

namespace {
// writeHeader fills the 24 bytes with type control, frame 0, fragment 0 of 1 and header timestamp
// 77. Byte 4, the version, is then overwritten. For example, a subtype plus a 7-byte payload makes
// 32 bytes.
Bytes control(uint8_t subtype, std::initializer_list<uint8_t> payload, uint8_t version = 1) {
    Bytes b(kHeaderSize);
    writeHeader(b.data(), DatagramType::control, 0, 0, 1, 77);
    b[4] = version;
    b.push_back(subtype);
    b.insert(b.end(), payload);
    return b;
}
// resize pads with zeros but also cuts, so padded(x, 24) keeps the header alone.
Bytes padded(Bytes b, size_t size) {
    b.resize(size, 0);
    return b;
}
}  // namespace

TEST(Header, LayoutIsByteExact) {
    Bytes b(24);
    // Every multi-byte field is little-endian, so frame id 0x01020304 is stored as 04 03 02 01.
    writeHeader(b.data(), DatagramType::video, 0x01020304, 5, 6, 0x1122334455667788ull);
    const Bytes expected = {
        0x51, 0x5A, 0x56, 0x54,                          // magic "QZVT"
        0x01,                                            // version
        0x01,                                            // type VIDEO
        0x00, 0x00,                                      // reserved
        0x04, 0x03, 0x02, 0x01,                          // frame id
        0x05, 0x00,                                      // fragment index
        0x06, 0x00,                                      // fragment count
        0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // timestamp
    };
    EXPECT_EQ(b, expected);
    auto h = readHeader(b);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->frameId, 0x01020304u);
    EXPECT_EQ(h->timestampUs, 0x1122334455667788ull);
}

// Each read needs the offset plus its width to fit in the buffer. Of nine bytes, a 16-bit read
// fits at 7 but not at 8, and a 64-bit read fits at 1 but not at 2. SIZE_MAX checks that the bound
// holds even where the offset plus the width would wrap around. Bytes 0 and 21 fall outside the
// mapped subtypes.
TEST(Header, LittleEndianReadsStopAtTheEnd) {
    const Bytes b = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(leUInt16(b, 7), 0x0908);
    EXPECT_EQ(leUInt16(b, 8), std::nullopt);
    EXPECT_EQ(leUInt32(b, 5), 0x09080706u);
    EXPECT_EQ(leUInt32(b, 6), std::nullopt);
    EXPECT_EQ(leUInt64(b, 1), 0x0908070605040302ull);
    EXPECT_EQ(leUInt64(b, 2), std::nullopt);
    EXPECT_EQ(leUInt64(b, SIZE_MAX), std::nullopt);
    EXPECT_EQ(codecFromByte(1), Codec::hevc);
    EXPECT_EQ(codecFromByte(2), Codec::h264);
    EXPECT_EQ(codecFromByte(3), std::nullopt);
    EXPECT_EQ(controlSubtypeFromByte(0), std::nullopt);
    EXPECT_EQ(controlSubtypeFromByte(20), ControlSubtype::preempted);
    EXPECT_EQ(controlSubtypeFromByte(21), std::nullopt);
}

// Each builder's datagram is a control header (type 5, frame 0, fragment 0 of 1) followed by the
// bytes compared here. PING carries one 8-byte little-endian value and PONG carries two, giving
// totals of 33 and 41 bytes. WELCOME holds 2 and 1 as 16-bit values, then a length byte and the
// version; it sends "0" when the version is empty.
TEST(SenderBuilders, ProduceTheDocumentedBytes) {
    struct Case {
        const char* name;
        Bytes datagram;
        Bytes payloadFromSubtype;  // bytes from offset 24
    };
    const Case cases[] = {
        {"HELLO", buildHello(5), {1, 1, 1, 0, 0}},
        {"PING", buildPing(0x0102), {4, 0x02, 0x01, 0, 0, 0, 0, 0, 0}},
        {"PONG", buildPong(9, 0x0A), {5, 9, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0, 0, 0}},
        {"GOODBYE", buildGoodbye(5), {7}},
        {"DISCOVER", buildDiscover(5), {11}},
        {"SET_VOLUME", buildSetVolume(42, true, 5), {13, 42, 1}},
        {"CONTENT_NOTICE", buildContentNotice(true, 5), {15, 1}},
        {"SET_CURSOR_SCALE", buildSetCursorScale(cursorScalePercent(1.5), 5), {16, 150}},
        {"WELCOME", buildWelcome("1.4.2", 5), {18, 2, 0, 1, 0, 5, '1', '.', '4', '.', '2'}},
        {"WELCOME without version", buildWelcome("", 5), {18, 2, 0, 1, 0, 1, '0'}},
        {"UPDATE_REQUIRED", buildUpdateRequired("0.1.0", "Up", 5), {19, 1, 5, '0', '.', '1', '.', '0', 2, 'U', 'p'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GE(c.datagram.size(), 25u);
        auto h = readHeader(c.datagram);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->type, 5);
        EXPECT_EQ(h->frameId, 0u);
        EXPECT_EQ(h->fragmentIndex, 0);
        EXPECT_EQ(h->fragmentCount, 1);
        EXPECT_EQ(Bytes(c.datagram.begin() + 24, c.datagram.end()), c.payloadFromSubtype);
    }
    EXPECT_EQ(buildHello(1).size(), 29u);
    EXPECT_EQ(buildPong(1, 2).size(), 41u);
    EXPECT_EQ(buildGoodbye(1).size(), 25u);
    EXPECT_EQ(buildSetVolume(1, false, 1).size(), 27u);
}

// The WELCOME version's length byte sits at 29 and is capped at 32. UPDATE_REQUIRED's version
// length sits at 26 and its message length at 27 + 32 = 59, capped at 120, so that datagram is 28
// + 32 + 120 = 180 bytes. 31 ASCII letters plus a two-byte "é" make 33 bytes, and the cut keeps
// 32.
TEST(SenderBuilders, CutLongStringsToTheirBounds) {
    const std::string longVersion(40, 'v');
    const std::string longMessage(200, 'm');
    auto welcome = buildWelcome(longVersion, 1);
    EXPECT_EQ(welcome[29], 32);
    EXPECT_EQ(welcome.size(), 30u + 32u);
    auto update = buildUpdateRequired(longVersion, longMessage, 1);
    EXPECT_EQ(update[26], 32);
    EXPECT_EQ(update[27 + 32], 120);
    EXPECT_EQ(update.size(), 28u + 32u + 120u);
    // A cut may split a multi-byte character; that is allowed on the wire.
    auto split = buildWelcome(std::string(31, 'a') + "é", 1);
    EXPECT_EQ(split[29], 32);
    // cursorScalePercent clamps to 100..250. 1.005 * 100 in double arithmetic falls just below
    // 100.5, so it rounds to 100.
    EXPECT_EQ(cursorScalePercent(0.5), 100);
    EXPECT_EQ(cursorScalePercent(9.0), 250);
    EXPECT_EQ(cursorScalePercent(1.005), 100);  // 100.49999 rounds down
    EXPECT_EQ(cursorScalePercent(1.125), 113);  // exact half rounds away from zero
}

// A receiver datagram is accepted only with the right magic, type control and a handled subtype;
// the version byte is not checked. Each handled subtype also has a minimum length: PING 33
// (subtype plus 8 bytes), PONG 41 (plus 16), SET_VOLUME_ACK 27 (gain and muted) and CAPS 25.
TEST(AcceptFromReceiver, AppliesTheAcceptanceRules) {
    struct Case {
        const char* name;
        Bytes datagram;
        std::optional<ControlSubtype> expected;
    };
    Bytes foreign = buildHelloReply(1);
    foreign[0] = 'X';
    Bytes video = buildHelloReply(1);
    // Byte 5 is the datagram type, and 1 marks video.
    video[5] = 1;
    const Case cases[] = {
        {"24-byte header only", padded(buildHelloReply(1), 24), std::nullopt},
        {"foreign magic", foreign, std::nullopt},
        {"not control", video, std::nullopt},
        {"version 7 handled like 1", control(1, {}, 7), ControlSubtype::hello},
        {"subtype 0", control(0, {}), std::nullopt},
        {"subtype 21", control(21, {}), std::nullopt},
        {"unhandled 6", control(6, {}), std::nullopt},
        {"unhandled SET_VOLUME", control(13, {1, 1}), std::nullopt},
        {"unhandled WELCOME", buildWelcome("1", 1), std::nullopt},
        {"unhandled ANNOUNCE", buildAnnounce("tv", "id", 1), std::nullopt},
        {"IDR_REQUEST", control(3, {}), ControlSubtype::idrRequest},
        {"GOODBYE", control(7, {}), ControlSubtype::goodbye},
        {"CURSOR_SHAPE_REQUEST", control(8, {}), ControlSubtype::cursorShapeRequest},
        {"PREEMPTED", control(20, {}), ControlSubtype::preempted},
        {"PING of 32 bytes", control(4, {1, 2, 3, 4, 5, 6, 7}), std::nullopt},
        {"PING of 33 bytes", control(4, {1, 2, 3, 4, 5, 6, 7, 8}), ControlSubtype::ping},
        {"PONG of 40 bytes", padded(control(5, {}), 40), std::nullopt},
        {"PONG of 41 bytes", padded(control(5, {}), 41), ControlSubtype::pong},
        {"SET_VOLUME_ACK of 26 bytes", control(14, {50}), std::nullopt},
        {"SET_VOLUME_ACK of 27 bytes", control(14, {50, 2}), ControlSubtype::setVolumeAck},
        {"CAPS of 25 bytes", control(2, {}), ControlSubtype::caps},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto msg = acceptFromReceiver(c.datagram);
        EXPECT_EQ(msg ? std::optional(msg->subtype) : std::nullopt, c.expected);
    }
    // A muted byte of 2 still reads as muted.
    auto ack = acceptFromReceiver(control(14, {50, 2}));
    EXPECT_EQ(ack->gain, 50);
    EXPECT_TRUE(ack->muted);
}

// The id's length byte is at offset 49. The id must be 1 to 36 bytes, fully present, valid UTF-8
// and free of control and bidi override characters. Otherwise deviceId is empty, but the CAPS
// itself is still accepted.
TEST(AcceptFromReceiver, CapsDeviceIdNeedsAValidLengthAndUtf8) {
    struct Case {
        const char* name;
        Bytes datagram;
        std::optional<std::string> deviceId;
    };
    Bytes len37 = padded(control(2, {}), 49);
    len37.push_back(37);
    len37.insert(len37.end(), 37, 'x');
    Bytes badUtf8 = padded(control(2, {}), 49);
    badUtf8.insert(badUtf8.end(), {2, 0xC3, 0x28});
    Bytes shortId = padded(control(2, {}), 49);
    shortId.insert(shortId.end(), {5, 'a', 'b'});
    const Case cases[] = {
        {"49 bytes", padded(control(2, {}), 49), std::nullopt},
        {"length 0", padded(control(2, {}), 50), std::nullopt},
        {"length 37", len37, std::nullopt},
        {"invalid UTF-8", badUtf8, std::nullopt},
        {"truncated id", shortId, std::nullopt},
        {"valid", buildCaps("tv-salon-1", 1), "tv-salon-1"},
        {"36 bytes", buildCaps(std::string(36, 'z'), 1), std::string(36, 'z')},
        {"control character", buildCaps("tv\n1", 1), std::nullopt},
        {"bidi override", buildCaps("tv\xe2\x80\xae" "1", 1), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto msg = acceptFromReceiver(c.datagram);
        ASSERT_TRUE(msg) << "a CAPS without a usable id is still handled";
        EXPECT_EQ(msg->subtype, ControlSubtype::caps);
        EXPECT_EQ(msg->deviceId, c.deviceId);
    }
}

// The peer hello payload holds the protocol version and the minimum sender version as 16-bit
// values, a version length byte at 29 and the version, then the panel width and height. With an
// empty version the message needs 36 bytes, so the two bytes after the height are required too.
TEST(AcceptFromReceiver, PeerHelloBounds) {
    auto hello = acceptFromReceiver(buildPeerHello(2, 1, "3.1", 1280, 720, 1));
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->peerHello.protocolVersion, 2);
    EXPECT_EQ(hello->peerHello.minSenderVersion, 1);
    EXPECT_EQ(hello->peerHello.appVersion, "3.1");
    EXPECT_EQ(hello->peerHello.panelWidth, 1280);
    EXPECT_EQ(hello->peerHello.panelHeight, 720);

    // Empty version: 36 bytes needed, panel read at 30 and 32.
    Bytes empty = control(17, {0, 0, 1, 0, 0, 0x80, 0x07, 0x38, 0x04, 0, 0});
    ASSERT_EQ(empty.size(), 36u);
    auto e = parsePeerHello(empty);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->panelWidth, 1920);
    EXPECT_EQ(e->panelHeight, 1080);
    EXPECT_FALSE(parsePeerHello(Bytes(empty.begin(), empty.end() - 1)));

    // A version length over 32 rejects the whole message. By contrast, bad UTF-8 only empties the
    // version, and control or bidi characters are dropped from it.
    Bytes tooLong = control(17, {2, 0, 1, 0, 33});
    tooLong.insert(tooLong.end(), 33 + 6, 'a');
    EXPECT_FALSE(acceptFromReceiver(tooLong)) << "version length 33 rejects the whole message";

    Bytes badUtf8 = control(17, {2, 0, 1, 0, 1, 0xFF, 0x00, 0x05, 0xD0, 0x02, 0, 0});
    auto b = parsePeerHello(badUtf8);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->appVersion, "");
    EXPECT_EQ(b->panelWidth, 1280);

    auto steering = acceptFromReceiver(buildPeerHello(2, 1, "1.0\n\xe2\x80\xae" "evil", 1280, 720, 1));
    ASSERT_TRUE(steering);
    EXPECT_EQ(steering->peerHello.appVersion, "1.0evil") << "control and bidi characters dropped";
}

// The name's length byte is at 25. The id's length byte follows the declared name, not the kept
// part: a 40-byte name keeps 32 bytes, while the id length is read at 26 + 40 = 66.
TEST(Announce, NameAndDeviceIdRules) {
    auto ok = parseAnnounce(buildAnnounce("Salon", "abc", 1));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (AnnounceInfo{"Salon", "abc"}));

    // Name length 40: the first 32 bytes are kept and the id length sits at 66.
    Bytes long40 = control(12, {40});
    long40.insert(long40.end(), 40, 'n');
    long40.insert(long40.end(), {2, 'i', 'd'});
    ASSERT_EQ(long40[66], 2);
    EXPECT_EQ(*parseAnnounce(long40), (AnnounceInfo{std::string(32, 'n'), "id"}));

    // A name that is not valid UTF-8, or has nothing left after cleaning, becomes "Telvoria". An
    // id with a control character or over 36 bytes becomes empty.
    Bytes badName = control(12, {2, 0xC3, 0x28});
    EXPECT_EQ(parseAnnounce(badName)->name, "Telvoria");
    EXPECT_EQ(parseAnnounce(badName)->deviceId, "");
    EXPECT_EQ(*parseAnnounce(buildAnnounce("<i>TV</i>\r\n\x1b", "id\x01", 1)), (AnnounceInfo{"<i>TV</i>", ""}))
        << "a name is cleaned; an id with a control character is not used";
    EXPECT_EQ(parseAnnounce(buildAnnounce("\xe2\x80\xae\x07", "x", 1))->name, "Telvoria");

    // A zero-length name, a name running past the data, or another subtype fails the parse.
    EXPECT_FALSE(parseAnnounce(control(12, {0})));
    EXPECT_FALSE(parseAnnounce(control(12, {5, 'a'})));
    EXPECT_FALSE(parseAnnounce(control(2, {1, 'a'})));
    EXPECT_EQ(parseAnnounce(buildAnnounce("tv", std::string(37, 'x'), 1))->deviceId, "");
}

// The echo time is the first argument minus the second, in microseconds, so 150000 gives 150.0 ms.
// A result of 200 ms or more, or a first argument below the second, gives no value.
TEST(RoundTrip, DiscardsSlowAndFutureEchoes) {
    EXPECT_EQ(roundTripMs(1'150'000, 1'000'000), 150.0);
    EXPECT_EQ(roundTripMs(1'199'999, 1'000'000), 199.999);
    EXPECT_EQ(roundTripMs(1'200'000, 1'000'000), std::nullopt);
    EXPECT_EQ(roundTripMs(1'000'000, 1'000'001), std::nullopt);
}

// The builders' last argument is the header timestamp, which DISCOVER reports back. A message one
// byte short of its declared strings fails. CAPS, a receiver's message, is not accepted on the
// sender side.
TEST(AcceptFromSender, ReceiverSideParsesWhatTheSenderBuilds) {
    EXPECT_EQ(acceptFromSender(buildPing(123))->value, 123u);
    auto vol = acceptFromSender(buildSetVolume(30, true, 1));
    EXPECT_EQ(vol->gain, 30);
    EXPECT_TRUE(vol->flag);
    auto welcome = acceptFromSender(buildWelcome("2.0", 1));
    EXPECT_EQ(welcome->protocolVersion, 2);
    EXPECT_EQ(welcome->minPeerVersion, 1);
    EXPECT_EQ(welcome->text, "2.0");
    auto update = acceptFromSender(buildUpdateRequired("0.1.0", "Update Telvoria on this TV", 1));
    EXPECT_EQ(update->text, "0.1.0");
    EXPECT_EQ(update->message, "Update Telvoria on this TV");
    EXPECT_EQ(acceptFromSender(buildDiscover(42))->headerTimestampUs, 42u);
    Bytes truncated = buildUpdateRequired("0.1.0", "abc", 1);
    truncated.pop_back();
    EXPECT_FALSE(acceptFromSender(truncated));
    EXPECT_FALSE(acceptFromSender(buildCaps("x", 1)));
}
