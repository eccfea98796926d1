#pragma once
// Bit-level reading and writing of H.264 syntax: fixed-width fields, most
// significant bit first, and Exp-Golomb codes. Reads never go past the end of
// the data; a read that cannot complete returns nothing.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/Bytes.h"

namespace telvoria {

class BitReader {
public:
    explicit BitReader(Bytes bytes) : bytes_(std::move(bytes)) {}

    // The next n bits (1 to 32), most significant first. Nothing, and no
    // advance, when n is out of range or fewer than n bits are left.
    std::optional<uint32_t> readBits(int n);
    // Unsigned Exp-Golomb; at most 31 leading zeros, so the value always fits.
    std::optional<uint32_t> readUE();
    // Signed Exp-Golomb over readUE: 1, 2, 3, 4 ... map to 1, -1, 2, -2 ...
    std::optional<int32_t> readSE();

    const Bytes& bytes() const { return bytes_; }
    size_t bitPos() const { return bitPos_; }
    size_t bitsLeft() const { return bytes_.size() * 8 - bitPos_; }

private:
    Bytes bytes_;
    size_t bitPos_ = 0;
};

class BitWriter {
public:
    // Writes the low `count` bits of value, most significant first; positions
    // 32 and above are written as 0. Nothing for count <= 0.
    void writeBits(uint32_t value, int count);
    void writeUE(uint32_t code);
    // Positive v is coded as 2v - 1, zero and negative v as -2v.
    void writeSE(int32_t v);

    // Pads with zero bits to a byte boundary and returns the bytes written.
    // No RBSP stop bit is added: callers write their own.
    Bytes finish();

    size_t bitPos() const { return bitPos_; }

private:
    void writeBit(bool one);
    // Codes up to 2^32 occur for INT32_MIN in writeSE, hence 64 bits here.
    void writeExpGolomb(uint64_t code);

    Bytes bytes_;
    size_t bitPos_ = 0;
};

}  // namespace telvoria
