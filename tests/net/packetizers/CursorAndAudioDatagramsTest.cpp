/*
 * Checks cursor shape, cursor position and audio datagrams byte for byte and by size. All three
 * begin with the same 24-byte little-endian header (magic, version, type, reserved, frame id,
 * fragment index and count, timestamp), followed by a block of their own. Shapes may span several
 * datagrams and are checked through reassemble, which also enforces the 1200-byte bound. Position
 * and audio each fit one datagram, and audio that cannot fit is dropped.
 */
#include <gtest/gtest.h>

#include <vector>

#include "FragmentChecks.h"
#include "protocol/CursorPacketizer.h"
#include "protocol/MediaDatagrams.h"

namespace telvoria {
namespace {

using TelvoriaProtocol::DatagramType;
using test::patternBytes;
using test::reassemble;

// Frame id and shape id carry the same value, and 0x00C0FFEE is written low byte first. 1 000 000
// is 0x0F4240, hence 40 42 0F. The total is 24 + 16 + 8 = 48 bytes, so there is one datagram.
TEST(CursorPacketizer, ShapeLayoutByteForByte) {
    const Bytes bgra = {0x10, 0x20, 0x30, 0xFF, 0x11, 0x21, 0x31, 0x80};
    const auto datagrams = CursorPacketizer::shapePackets(
        {.shapeId = 0x00C0FFEE, .hotX = 1, .hotY = 0, .width = 2, .height = 1, .timestampUs = 1'000'000}, bgra);
    const Bytes expected = {
        0x51, 0x5A, 0x56, 0x54,                          // magic "QZVT"
        0x01,                                            // version
        0x03,                                            // type CURSOR_SHAPE
        0x00, 0x00,                                      // reserved
        0xEE, 0xFF, 0xC0, 0x00,                          // frame id = shape id
        0x00, 0x00,                                      // fragment index 0
        0x01, 0x00,                                      // fragment count 1
        0x40, 0x42, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00,  // timestamp 1 000 000
        0xEE, 0xFF, 0xC0, 0x00,                          // shape id
        0x01, 0x00,                                      // hot-spot x
        0x00, 0x00,                                      // hot-spot y
        0x02, 0x00,                                      // width
        0x01, 0x00,                                      // height
        0x01,                                            // fixed 1
        0x00, 0x00, 0x00,                                // fixed 0
        0x10, 0x20, 0x30, 0xFF,                          // pixel 0: blue, green, red, alpha
        0x11, 0x21, 0x31, 0x80,                          // pixel 1
    };
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_EQ(datagrams[0].toBytes(), expected);
}

// One row per image size; slices is the expected number of pixel bytes in each datagram, in order.
struct ShapeCase {
    const char* name;
    uint16_t width;
    uint16_t height;
    std::vector<size_t> slices;
};

// The 16-byte block leaves 1160 bytes in the first datagram.
TEST(CursorPacketizer, ImageSlicesFollowTheBlockAndBudget) {
    // For 32 x 32 the image is 4096 bytes: 1160 + 1176 + 1176 = 3512, leaving 584. 290 x 1 x 4 =
    // 1160 fills the first datagram exactly and must not add an empty second one. 0 x 0 still
    // sends one datagram carrying the block.
    const std::vector<ShapeCase> cases = {
        {"32 x 32 pointer", 32, 32, {1160, 1176, 1176, 584}},
        {"16 x 16 pointer fits one datagram", 16, 16, {1024}},
        {"first slice exactly full", 290, 1, {1160}},
        {"empty image sends the block alone", 0, 0, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Widen before multiplying: uint16_t operands promote to int, and 65535 x 65535 x 4 would
        // overflow it.
        const Bytes bgra = patternBytes(size_t(c.width) * c.height * 4);
        const auto datagrams = CursorPacketizer::shapePackets(
            {.shapeId = 42, .hotX = 3, .hotY = 4, .width = c.width, .height = c.height, .timestampUs = 99}, bgra);
        // The block length is kShapeBlockSize, so the slices count pixel bytes only.
        const auto back = reassemble(datagrams, DatagramType::cursorShape, 42, 99, CursorPacketizer::kShapeBlockSize);
        EXPECT_EQ(back.slices, c.slices);
        EXPECT_EQ(back.payload, bgra);
        ASSERT_EQ(back.leadingBlock.size(), 16u);
        // Inside the block, width is at offset 8 and height at 10, after the 4-byte shape id and
        // the two hot-spot fields.
        EXPECT_EQ(TelvoriaProtocol::leUInt16(back.leadingBlock, 8), c.width);
        EXPECT_EQ(TelvoriaProtocol::leUInt16(back.leadingBlock, 10), c.height);
    }
}

// 24-byte header + 16-byte block + 1160 pixel bytes = 1200; for 16 x 16 it is 24 + 16 + 1024 =
// 1064.
TEST(CursorPacketizer, FullFirstDatagramIs1200AndSmallPointerIs1064) {
    EXPECT_EQ(CursorPacketizer::shapePackets({.width = 32, .height = 32}, patternBytes(4096)).front().size(), 1200u);
    EXPECT_EQ(CursorPacketizer::shapePackets({.width = 16, .height = 16}, patternBytes(1024)).front().size(), 1064u);
}

// Position is never fragmented: frame id 0 and count 1. Then come x and y as signed 32-bit values,
// the shape id, a visibility byte and three zero bytes, 40 bytes in all.
TEST(CursorPositionDatagram, LayoutByteForByteWithNegativeCoordinates) {
    const Datagram d = MediaDatagrams::cursorPosition({.x = -1, .y = -2, .shapeId = 7, .visible = false, .timestampUs = 0x10});
    const Bytes expected = {
        0x51, 0x5A, 0x56, 0x54,                          // magic "QZVT"
        0x01,                                            // version
        0x02,                                            // type CURSOR_POSITION
        0x00, 0x00,                                      // reserved
        0x00, 0x00, 0x00, 0x00,                          // frame id 0
        0x00, 0x00,                                      // fragment index 0
        0x01, 0x00,                                      // fragment count 1
        0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // timestamp
        0xFF, 0xFF, 0xFF, 0xFF,                          // x = -1, two's complement
        0xFE, 0xFF, 0xFF, 0xFF,                          // y = -2
        0x07, 0x00, 0x00, 0x00,                          // shape id
        0x00,                                            // hidden
        0x00, 0x00, 0x00,                                // fixed 0
    };
    EXPECT_EQ(d.toBytes(), expected);
}

TEST(CursorPositionDatagram, VisiblePointerInsideTheFrame) {
    const Datagram d = MediaDatagrams::cursorPosition({.x = 1919, .y = 1079, .shapeId = 3, .visible = true});
    ASSERT_EQ(d.size(), 40u);
    // x at 24 and y at 28 follow the header directly; the visibility byte is at 36, after the
    // 4-byte shape id at 32.
    EXPECT_EQ(TelvoriaProtocol::leUInt32(d.view(), 24), 1919u);
    EXPECT_EQ(TelvoriaProtocol::leUInt32(d.view(), 28), 1079u);
    EXPECT_EQ(d.data()[36], 1);
}

// The audio block is four bytes after the header: fixed 1, channel count 2, duration 10 ms and the
// reset flag. The Opus bytes follow unaltered, and the frame id is the packet number.
TEST(AudioDatagram, LayoutByteForByteOfAResetPacket) {
    const Bytes opus = {0xFC, 0xFF, 0xFE};
    const auto d = MediaDatagrams::audio(
        {.frameId = 1, .timestampUs = 0x0102030405060708, .decoderReset = true, .opus = opus});
    const Bytes expected = {
        0x51, 0x5A, 0x56, 0x54,                          // magic "QZVT"
        0x01,                                            // version
        0x06,                                            // type AUDIO
        0x00, 0x00,                                      // reserved
        0x01, 0x00, 0x00, 0x00,                          // frame id = packet number 1
        0x00, 0x00,                                      // fragment index 0
        0x01, 0x00,                                      // fragment count 1
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // timestamp
        0x01,                                            // fixed 1
        0x02,                                            // channels
        0x0A,                                            // frame duration 10 ms
        0x01,                                            // decoder reset
        0xFC, 0xFF, 0xFE,                                // Opus packet
    };
    ASSERT_TRUE(d);
    EXPECT_EQ(d->toBytes(), expected);
}

TEST(AudioDatagram, LaterPacketsClearTheResetFlag) {
    const Bytes opus = patternBytes(120);
    const auto d = MediaDatagrams::audio({.frameId = 2, .decoderReset = false, .opus = opus});
    ASSERT_TRUE(d);
    // Byte 27 is the reset flag, the last byte of the four-byte audio block; the size is 24 + 4 +
    // 120.
    EXPECT_EQ(d->data()[27], 0);
    EXPECT_EQ(d->size(), 28u + 120u);
}

// Audio is never fragmented, so a packet that cannot fit one datagram is dropped.
TEST(AudioDatagram, OversizedPacketIsDroppedNotSplit) {
    // 1200 - 28 leaves room for 1172 Opus bytes, so the first 1172 of this 1173-byte buffer just
    // fit and the whole buffer is one byte over.
    const Bytes opus = patternBytes(1173);
    const auto largest = MediaDatagrams::audio({.opus = ByteView(opus).first(1172)});
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->size(), 1200u);
    // Too large for one datagram, audio() returns an empty result rather than fragments.
    EXPECT_FALSE(MediaDatagrams::audio({.opus = opus}));
}

}  // namespace
}  // namespace telvoria
