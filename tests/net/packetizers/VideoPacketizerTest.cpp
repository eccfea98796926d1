/*
 * Checks VideoPacketizer::packets, which splits one encoded frame into datagrams of at most 1200
 * bytes. After the 24-byte common header, the first datagram carries a metadata block of 26 bytes
 * plus 8 per dirty rectangle. The block holds the codec, flags, size, rectangle list, encodeUs and
 * sendUs, and is followed by as much Annex B data as fits. Each later datagram carries up to 1176
 * data bytes after its header. Frames with too many rectangles, or needing more fragments than a
 * 16-bit count allows, yield no datagrams.
 */
#include "protocol/VideoPacketizer.h"

#include <gtest/gtest.h>

#include <vector>

#include "FragmentChecks.h"

namespace telvoria {
namespace {

using TelvoriaProtocol::Codec;
using TelvoriaProtocol::DatagramType;
using test::patternBytes;
using test::reassemble;

// Every byte differs, so the expected bytes below show the little-endian order.
constexpr uint32_t kFrameId = 0x0A0B0C0D;
constexpr uint64_t kTimestampUs = 0x0102030405060708;

// Rectangle i is {i, 2i, i+1, 7}, distinct per index, so a reordered or shifted rectangle shows in
// the per-field checks.
std::vector<DirtyRect> someRects(size_t count) {
    std::vector<DirtyRect> rects;
    for (size_t i = 0; i < count; ++i) rects.push_back({uint16_t(i), uint16_t(2 * i), uint16_t(i + 1), 7});
    return rects;
}

// 1920 = 0x0780 and 1080 = 0x0438 are written low byte first; the rectangle is 16, 288 (0x0120),
// 768 (0x0300), 64. Header 24 + metadata 26 + 8 + data 3 = 61 bytes.
TEST(VideoPacketizer, KeyframeLayoutByteForByte) {
    const Bytes annexB = {0xAA, 0xBB, 0xCC};
    const std::vector<DirtyRect> rects = {{.x = 16, .y = 288, .w = 768, .h = 64}};
    const auto datagrams = VideoPacketizer::packets(annexB, {.frameId = kFrameId,
                                                             .timestampUs = kTimestampUs,
                                                             .width = 1920,
                                                             .height = 1080,
                                                             .isKeyframe = true,
                                                             .hasConfig = true,
                                                             .dirtyRects = rects,
                                                             .encodeUs = 0x1112131415161718,
                                                             .sendUs = 0x2122232425262728,
                                                             .codec = Codec::hevc});
    const Bytes expected = {
        0x51, 0x5A, 0x56, 0x54,                          // magic "QZVT"
        0x01,                                            // version
        0x01,                                            // type VIDEO
        0x00, 0x00,                                      // reserved
        0x0D, 0x0C, 0x0B, 0x0A,                          // frame id
        0x00, 0x00,                                      // fragment index 0
        0x01, 0x00,                                      // fragment count 1
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // timestamp
        0x01,                                            // codec hevc
        0x07,                                            // flags: keyframe | config | always-set bit
        0x80, 0x07,                                      // width 1920
        0x38, 0x04,                                      // height 1080
        0x01,                                            // fixed 1
        0x01,                                            // fixed 1
        0x01,                                            // rectangle count
        0x00,                                            // fixed 0
        0x10, 0x00,                                      // rect x 16
        0x20, 0x01,                                      // rect y 288
        0x00, 0x03,                                      // rect w 768
        0x40, 0x00,                                      // rect h 64
        0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,  // encodeUs
        0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21,  // sendUs
        0xAA, 0xBB, 0xCC,                                // Annex B bytes
    };
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_EQ(datagrams[0].toBytes(), expected);
}

// flags is the expected value of byte 25 for each keyframe and config combination.
struct FlagsCase {
    bool isKeyframe;
    bool hasConfig;
    uint8_t flags;
};

// Per the rows, keyframe sets bit 0 and config sets bit 1, with bit 2 set every time. So a
// keyframe without config gives 4 + 1 = 5.
TEST(VideoPacketizer, FlagsCarryKeyframeAndConfigOverTheFixedBit) {
    for (const FlagsCase c : {FlagsCase{true, true, 7}, {false, false, 4}, {true, false, 5}, {false, true, 6}}) {
        // An empty frame with default options still yields exactly one datagram, whose codec byte
        // defaults to 2.
        const auto datagrams = VideoPacketizer::packets({}, {.isKeyframe = c.isKeyframe, .hasConfig = c.hasConfig});
        ASSERT_EQ(datagrams.size(), 1u);
        EXPECT_EQ(datagrams[0].data()[25], c.flags) << "key " << c.isKeyframe << " config " << c.hasConfig;
        EXPECT_EQ(datagrams[0].data()[24], 2) << "h264 codec byte";
    }
}

struct SlicingCase {
    const char* name;
    size_t annexBSize;
    size_t rectCount;
    std::vector<size_t> slices;
};

// For three rectangles and 10000 bytes, the first slice is 1150 - 24 = 1126 and 7 x 1176 = 8232
// follow. That leaves 10000 - 1126 - 8232 = 642 in the ninth datagram.
std::vector<size_t> sevenFullBetween(size_t first, size_t last) {
    std::vector<size_t> s{first};
    s.insert(s.end(), 7, 1176);
    s.push_back(last);
    return s;
}

// The first slice shrinks by the metadata (26 + 8 per rectangle); later ones
// use the whole 1176-byte budget.
TEST(VideoPacketizer, SlicesFollowTheMetadataAndBudget) {
    // 1150 = 1200 - 24 - 26 with no rectangles. With 143 rectangles the block is 26 + 1144 = 1170,
    // leaving 6 bytes, so 7 bytes need two datagrams. An exact fill adds no empty trailing
    // datagram.
    const std::vector<SlicingCase> cases = {
        {"exactly fills one datagram", 1150, 0, {1150}},
        {"one byte spills over", 1151, 0, {1150, 1}},
        {"three rectangles", 10000, 3, sevenFullBetween(1126, 642)},
        {"empty frame still sends metadata", 0, 0, {0}},
        {"second slice exactly full", 1150 + 1176, 0, {1150, 1176}},
        {"largest block leaves 6 bytes", 7, 143, {6, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes annexB = patternBytes(c.annexBSize);
        const auto rects = someRects(c.rectCount);
        const auto datagrams = VideoPacketizer::packets(annexB, {.frameId = 9, .timestampUs = 77, .dirtyRects = rects});
        // metadataSize(n) is passed as the block length, so the slices count Annex B bytes only.
        const auto back =
            reassemble(datagrams, DatagramType::video, 9, 77, VideoPacketizer::metadataSize(c.rectCount));
        EXPECT_EQ(back.slices, c.slices);
        EXPECT_EQ(back.payload, annexB);
    }
}

TEST(VideoPacketizer, FirstDatagramOfFullFrameIsExactly1200Bytes) {
    const Bytes annexB = patternBytes(1150);
    const auto datagrams = VideoPacketizer::packets(annexB, {.isKeyframe = true, .hasConfig = true});
    ASSERT_EQ(datagrams.size(), 1u);
    // 24 + 26 + 1150 bytes; the keyframe and config flags do not change the size.
    EXPECT_EQ(datagrams[0].size(), 1200u);
}

TEST(VideoPacketizer, RectanglesAreWrittenInOrderAfterTheFixedFields) {
    const auto rects = someRects(16);
    const auto datagrams = VideoPacketizer::packets(patternBytes(5000), {.dirtyRects = rects, .encodeUs = 5, .sendUs = 6});
    ASSERT_FALSE(datagrams.empty());
    // The metadata block starts right after the 24-byte header. Its byte 8 is the rectangle count,
    // and rectangles start at 10, 8 bytes each.
    const ByteView block = datagrams[0].view().subspan(24, VideoPacketizer::metadataSize(16));
    ASSERT_EQ(block[8], 16);
    for (size_t i = 0; i < rects.size(); ++i) {
        const size_t at = 10 + 8 * i;
        EXPECT_EQ(TelvoriaProtocol::leUInt16(block, at), rects[i].x) << i;
        EXPECT_EQ(TelvoriaProtocol::leUInt16(block, at + 2), rects[i].y) << i;
        EXPECT_EQ(TelvoriaProtocol::leUInt16(block, at + 4), rects[i].w) << i;
        EXPECT_EQ(TelvoriaProtocol::leUInt16(block, at + 6), rects[i].h) << i;
    }
    // With 16 rectangles, encodeUs sits at 10 + 128 = 138 and sendUs 8 bytes later.
    EXPECT_EQ(TelvoriaProtocol::leUInt64(block, 10 + 8 * 16), 5u);
    EXPECT_EQ(TelvoriaProtocol::leUInt64(block, 18 + 8 * 16), 6u);
}

TEST(VideoPacketizer, FrameWithTooManyRectanglesIsNotSent) {
    const Bytes annexB = patternBytes(100);
    const auto fits = someRects(143);   // 1170-byte block
    const auto over = someRects(144);   // 1178 bytes: no room left
    const auto wraps = someRects(256);  // would also wrap the one-byte count
    // 100 bytes with 143 rectangles: 6 go in the first datagram and 94 in a second. 144 rectangles
    // need 1178 bytes, more than the 1176 left after the header.
    EXPECT_EQ(VideoPacketizer::packets(annexB, {.dirtyRects = fits}).size(), 2u);
    EXPECT_TRUE(VideoPacketizer::packets(annexB, {.dirtyRects = over}).empty());
    EXPECT_TRUE(VideoPacketizer::packets(annexB, {.dirtyRects = wraps}).empty());
}

// A 16-bit fragment count caps a frame at 1150 + 65 534 full slices; one byte
// more must not wrap the count into a frame the receiver cannot rebuild.
TEST(VideoPacketizer, FrameBeyondSixteenBitFragmentCountIsNotSent) {
    // Fragment indexes 0 to 65534 give 65535 datagrams, the most a 16-bit count can describe, each
    // after the first filled with 1176 bytes.
    const size_t largest = 1150 + 65534 * size_t(1176);
    const Bytes annexB(largest + 1, 0x5A);
    // The same buffer minus its last byte, so the two calls differ by exactly that byte.
    const auto datagrams = VideoPacketizer::packets(ByteView(annexB).first(largest), {});
    ASSERT_EQ(datagrams.size(), 65535u);
    EXPECT_EQ(TelvoriaProtocol::readHeader(datagrams.back().view())->fragmentIndex, 65534);
    // The last fragment is full: 24 + 1176.
    EXPECT_EQ(datagrams.back().size(), 1200u);
    EXPECT_TRUE(VideoPacketizer::packets(annexB, {}).empty());
}

// Sizes around every slice boundary, with and without rectangles: the frame
// comes back intact, in order, in datagrams of at most 1200 bytes.
TEST(VideoPacketizer, AnyFrameReassemblesWithinTheDatagramBound) {
    // With no rectangles, the boundaries are 1150, 1150 + 1176 = 2326 and 2326 + 1176 = 3502; 1 <<
    // 20 spans about 892 datagrams.
    const size_t sizes[] = {1, 1149, 1175, 1176, 1177, 2326, 2327, 3502, 65536, 1 << 20};
    // 143 is the largest rectangle count that still fits, leaving 6 data bytes in the first
    // datagram.
    for (size_t rectCount : {0, 1, 16, 143}) {
        const auto rects = someRects(rectCount);
        for (size_t size : sizes) {
            SCOPED_TRACE(::testing::Message() << size << " bytes, " << rectCount << " rects");
            const Bytes annexB = patternBytes(size);
            const auto datagrams = VideoPacketizer::packets(annexB, {.frameId = 3, .timestampUs = 4, .dirtyRects = rects});
            const auto back = reassemble(datagrams, DatagramType::video, 3, 4, VideoPacketizer::metadataSize(rectCount));
            EXPECT_EQ(back.payload, annexB);
            // Only the first and last slices may be short; with one or two datagrams the loop
            // checks nothing.
            for (size_t i = 1; i + 1 < back.slices.size(); ++i) EXPECT_EQ(back.slices[i], 1176u);
        }
    }
}

}  // namespace
}  // namespace telvoria
