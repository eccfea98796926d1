/*
 * Tests the bit-level reader and writer for Exp-Golomb fields as used in H.264 headers. It covers
 * decoding ue and se codes from bit strings, refusing codes that run past the data or past 32
 * bits, bounds checks on raw reads, padding on finish, and round trips of written codes through
 * the reader. bitsToBytes builds the input from a '0'/'1' string with BitWriter, so the reader
 * tests also depend on writeBits and finish.
 */
#include "encode/Bitstream.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace telvoria {
namespace {

// Packs a string of '0'/'1' into bytes, zero-padded at the end.
Bytes bitsToBytes(const std::string& bits) {
    BitWriter w;
    // Each character becomes one bit, 1 for '1' and 0 for anything else.
    for (char c : bits) w.writeBits(c == '1', 1);
    return w.finish();
}

struct UeCase {
    const char* bits;
    uint32_t value;
};

// ue is n leading zeros, a 1, then n suffix bits, with value 2^n - 1 + suffix: for 00111, n = 2
// and the suffix 11 is 3, giving 3 + 3 = 6.
TEST(BitReader, ReadsUnsignedExpGolomb) {
    const UeCase cases[] = {
        {"1", 0}, {"010", 1}, {"011", 2}, {"00100", 3}, {"00111", 6}, {"0001000", 7},
        // 31 leading zeros: the largest code that still fits, 2^32 - 2.
        {"00000000000000000000000000000001"
         "1111111111111111111111111111111",
         0xFFFFFFFEu},
    };
    for (const auto& c : cases) {
        BitReader r(bitsToBytes(c.bits));
        EXPECT_EQ(r.readUE(), c.value) << c.bits;
        // The reader must stop right after the code, not at the end of the padded byte.
        EXPECT_EQ(r.bitPos(), std::string(c.bits).size()) << c.bits;
    }
}

TEST(BitReader, RejectsExpGolombThatDoesNotFit) {
    // In the last case, 32 zeros then a 1 would mean a value of at least 2^32 - 1, beyond
    // uint32_t, so the read fails even though the data holds all the suffix bits.
    const std::pair<const char*, Bytes> cases[] = {
        {"no bits at all", {}},
        {"data ends among the zeros", {0x00, 0x00}},
        {"data ends in the suffix", {0x01}},
        {"data ends one bit short of the suffix", {0x00, 0x01, 0xFF}},
        {"a 32nd leading zero", {0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const auto& [name, bytes] : cases) {
        BitReader r(bytes);
        // A failed read gives an empty optional.
        EXPECT_FALSE(r.readUE().has_value()) << name;
    }
}

// se maps code k to (k + 1) / 2 for odd k and -k / 2 for even k, so 011, which is k = 2, gives -1;
// the longest codes here give plus and minus (2^31 - 1).
TEST(BitReader, ReadsSignedExpGolomb) {
    const std::pair<const char*, int32_t> cases[] = {
        {"1", 0}, {"010", 1}, {"011", -1}, {"00100", 2}, {"00101", -2},
        {"00000000000000000000000000000001"
         "1111111111111111111111111111110",
         std::numeric_limits<int32_t>::max()},
        {"00000000000000000000000000000001"
         "1111111111111111111111111111111",
         -std::numeric_limits<int32_t>::max()},
    };
    for (const auto& [bits, value] : cases) {
        BitReader r(bitsToBytes(bits));
        EXPECT_EQ(r.readSE(), value) << bits;
    }
    BitReader empty(Bytes{});
    EXPECT_FALSE(empty.readSE().has_value());
}

// Counts must be 1 to 32, so 0, negative and 33 all fail.
TEST(BitReader, ReadBitsStaysInBoundsAndDoesNotAdvanceOnFailure) {
    BitReader r(Bytes{0xA5, 0x0F, 0xFF, 0x00, 0x81});
    EXPECT_FALSE(r.readBits(0).has_value());
    EXPECT_FALSE(r.readBits(-1).has_value());
    EXPECT_FALSE(r.readBits(33).has_value());
    EXPECT_EQ(r.readBits(4), 0xAu);
    // After the first 4 bits, 32 bits take the low nibble of 0xA5, then 0x0F, 0xFF, 0x00 and the
    // high nibble of 0x81, which makes 0x50FFF008.
    EXPECT_EQ(r.readBits(32), 0x50FFF008u);  // spans five bytes
    EXPECT_EQ(r.bitsLeft(), 4u);
    // Only 4 bits remain, so asking for 5 fails without moving: bitPos stays at 36 and the next
    // read still gets the last nibble.
    EXPECT_FALSE(r.readBits(5).has_value());
    EXPECT_EQ(r.bitPos(), 36u);
    EXPECT_EQ(r.readBits(4), 0x1u);
    EXPECT_FALSE(r.readBits(1).has_value());
}

TEST(BitWriter, WritesBitsAndPadsOnFinish) {
    BitWriter w;
    // Bits go most significant first, so 101 padded with zeros gives 10100000, which is 0xA0.
    w.writeBits(5, 3);
    EXPECT_EQ(w.finish(), (Bytes{0xA0}));

    BitWriter counts;
    // Zero and negative counts write nothing.
    counts.writeBits(0xFF, 0);
    counts.writeBits(0xFF, -3);
    EXPECT_EQ(counts.bitPos(), 0u);
    EXPECT_TRUE(counts.finish().empty());

    // Positions 32 and above of a 40-bit write are zero.
    BitWriter wide;
    // 40 bits are 8 zeros and then 32 ones, which is 0x00 followed by four 0xFF bytes.
    wide.writeBits(0xFFFFFFFFu, 40);
    EXPECT_EQ(wide.finish(), (Bytes{0x00, 0xFF, 0xFF, 0xFF, 0xFF}));

    // Writing continues after a mid-byte position without disturbing earlier bits.
    BitWriter mixed;
    mixed.writeBits(1, 1);
    mixed.writeBits(0x1FF, 9);
    mixed.writeBits(0, 3);
    mixed.writeBits(1, 1);
    // The bits are ten 1s, then 000, then 1; padded, that makes 11111111 = 0xFF and 11000100 =
    // 0xC4.
    EXPECT_EQ(mixed.finish(), (Bytes{0xFF, 0xC4}));
}

TEST(BitWriter, ExpGolombRoundTripsThroughReader) {
    const uint32_t ues[] = {0, 1, 2, 3, 7, 8, 254, 255, 256, 65535, 0x7FFFFFFFu, 0xFFFFFFFEu};
    const int32_t ses[] = {0, 1, -1, 2, -2, 127, -128, 1000000, -1000000,
                           std::numeric_limits<int32_t>::max(), -std::numeric_limits<int32_t>::max()};
    BitWriter w;
    // Three bits in, no code starts on a byte boundary, so codes that span bytes are covered.
    w.writeBits(1, 3);  // start off byte alignment
    for (uint32_t v : ues) w.writeUE(v);
    for (int32_t v : ses) w.writeSE(v);
    BitReader r(w.finish());
    EXPECT_EQ(r.readBits(3), 1u);
    for (uint32_t v : ues) EXPECT_EQ(r.readUE(), v);
    for (int32_t v : ses) EXPECT_EQ(r.readSE(), v);
}

TEST(BitWriter, WritesExactExpGolombCodes) {
    BitWriter w;
    w.writeUE(0);    // 1
    w.writeUE(3);    // 00100
    w.writeSE(-1);   // 011
    w.writeUE(16);   // 000010001
    EXPECT_EQ(w.finish(), bitsToBytes("1" "00100" "011" "000010001"));

    // INT32_MIN needs the code 2^32, one more than 32 bits can hold; it must
    // come out as 32 zeros and 33 bits of 2^32 + 1, not wrap around.
    BitWriter minSe;
    // INT32_MIN gives k = 2^32: 32 zeros, then 2^32 + 1 as 33 bits, which is a 1, 31 zeros and a
    // 1, making 65 bits in 9 bytes.
    minSe.writeSE(std::numeric_limits<int32_t>::min());
    EXPECT_EQ(minSe.bitPos(), 65u);
    const Bytes bytes = minSe.finish();
    ASSERT_EQ(bytes.size(), 9u);
    // Bytes 0 to 3 are the zeros, byte 4 starts with the leading 1, and the final 1, bit 64, is
    // the top bit of byte 8.
    EXPECT_EQ(bytes[0], 0x00);
    EXPECT_EQ(bytes[3], 0x00);
    EXPECT_EQ(bytes[4], 0x80);
    EXPECT_EQ(bytes[8], 0x80);
}

}  // namespace
}  // namespace telvoria
