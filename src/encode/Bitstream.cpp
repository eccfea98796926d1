/*
 * Reads and writes MSB-first bit streams with the unsigned and signed Exp-Golomb codes of H.264.
 * BitReader walks a byte buffer from bitPos_ and returns nullopt rather than read past its end.
 * BitWriter appends bits, growing its buffer a byte at a time, until finish() pads it to a byte
 * boundary.
 */
#include "encode/Bitstream.h"

#include <bit>

namespace telvoria {

std::optional<uint32_t> BitReader::readBits(int n) {
    // Whole or nothing: a count outside 1...32, or one that runs past the end, consumes no bits.
    if (n <= 0 || n > 32 || size_t(n) > bitsLeft()) return std::nullopt;
    uint32_t value = 0;
    for (int i = 0; i < n; ++i) {
        const uint8_t byte = bytes_[bitPos_ >> 3];
        const uint32_t bit = (byte >> (7 - (bitPos_ & 7))) & 1u;
        value = (value << 1) | bit;
        ++bitPos_;
    }
    return value;
}

std::optional<uint32_t> BitReader::readUE() {
    int leadingZeros = 0;
    for (;;) {
        const auto bit = readBits(1);
        if (!bit) return std::nullopt;
        if (*bit == 1) break;
        // A 32nd zero would make a value that no longer fits 32 bits.
        if (++leadingZeros == 32) return std::nullopt;
    }
    // A lone 1 bit codes 0. For 00100 there are two leading zeros and the suffix is 00, which
    // gives (4 - 1) + 0 = 3.
    if (leadingZeros == 0) return 0u;
    const auto suffix = readBits(leadingZeros);
    if (!suffix) return std::nullopt;
    // At most 2^31 - 1 + 2^31 - 1, so no overflow.
    return ((uint32_t(1) << leadingZeros) - 1u) + *suffix;
}

std::optional<int32_t> BitReader::readSE() {
    const auto code = readUE();
    if (!code) return std::nullopt;
    const int64_t k = *code;
    // k <= 2^32 - 2, so both results stay within int32.
    return int32_t((k & 1) ? (k + 1) / 2 : -(k / 2));
}

void BitWriter::writeBit(bool one) {
    if ((bitPos_ >> 3) >= bytes_.size()) bytes_.push_back(0);
    if (one) bytes_[bitPos_ >> 3] |= uint8_t(0x80u >> (bitPos_ & 7));
    ++bitPos_;
}

void BitWriter::writeBits(uint32_t value, int count) {
    // Bit positions 32 and above are written as zeros, so a count over 32 pads the value with
    // leading zeros.
    for (int i = count - 1; i >= 0; --i) writeBit(i < 32 && ((value >> i) & 1u));
}

void BitWriter::writeExpGolomb(uint64_t code) {
    // Writes code + 1 in binary after one zero fewer than its width: code 3 gives m = 100, so
    // 00100.
    const uint64_t m = code + 1;
    const int significantBits = std::bit_width(m);
    for (int i = 0; i < significantBits - 1; ++i) writeBit(false);
    for (int i = significantBits - 1; i >= 0; --i) writeBit((m >> i) & 1u);
}

void BitWriter::writeUE(uint32_t code) { writeExpGolomb(code); }

void BitWriter::writeSE(int32_t v) {
    const int64_t wide = v;
    // Positive values map to odd codes and the rest to even ones: 3 becomes 5, -3 becomes 6 and 0
    // stays 0.
    writeExpGolomb(uint64_t(wide > 0 ? 2 * wide - 1 : -2 * wide));
}

Bytes BitWriter::finish() {
    while (bitPos_ & 7) writeBit(false);
    Bytes out = bytes_;
    out.resize((bitPos_ + 7) / 8);
    return out;
}

}  // namespace telvoria
