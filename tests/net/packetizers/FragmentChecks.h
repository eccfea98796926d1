#pragma once
// Checks shared by the fragmenting packetizers' tests: every datagram of a
// list against the common header and the size bound, and the payload put back
// together the way a receiver would.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/Bytes.h"
#include "protocol/TelvoriaProtocol.h"

namespace telvoria::test {

struct Reassembled {
    Bytes leadingBlock;          // the block after the first header
    Bytes payload;               // all slices in order
    std::vector<size_t> slices;  // payload bytes per datagram
};

// Verifies headers (type, id, index, count, timestamp), the 1200-byte bound
// and that the list forms one contiguous buffer, then splits off the block.
inline Reassembled reassemble(const std::vector<Datagram>& datagrams, TelvoriaProtocol::DatagramType type,
                              uint32_t frameId, uint64_t timestampUs, size_t blockSize) {
    using namespace TelvoriaProtocol;
    Reassembled out;
    for (size_t i = 0; i < datagrams.size(); ++i) {
        const Datagram& d = datagrams[i];
        SCOPED_TRACE(::testing::Message() << "fragment " << i);
        EXPECT_LE(d.size(), kMaxDatagramSize);
        const auto header = readHeader(d.view());
        if (!header) {
            ADD_FAILURE() << "no header";
            return out;
        }
        EXPECT_EQ(header->version, kVersion);
        EXPECT_EQ(header->type, static_cast<uint8_t>(type));
        EXPECT_EQ(d.data()[6], 0);
        EXPECT_EQ(d.data()[7], 0);
        EXPECT_EQ(header->frameId, frameId);
        EXPECT_EQ(header->fragmentIndex, i);
        EXPECT_EQ(header->fragmentCount, datagrams.size());
        EXPECT_EQ(header->timestampUs, timestampUs);
        if (i > 0) {
            EXPECT_EQ(d.data(), datagrams[i - 1].data() + datagrams[i - 1].size()) << "not one shared buffer";
        }

        size_t payloadAt = kHeaderSize;
        if (i == 0) {
            if (d.size() < kHeaderSize + blockSize) {
                ADD_FAILURE() << "first datagram shorter than its block";
                return out;
            }
            out.leadingBlock.assign(d.data() + kHeaderSize, d.data() + kHeaderSize + blockSize);
            payloadAt += blockSize;
        }
        out.slices.push_back(d.size() - payloadAt);
        out.payload.insert(out.payload.end(), d.data() + payloadAt, d.data() + d.size());
    }
    return out;
}

// Bytes that differ at every position of a frame, so a lost, doubled or
// reordered slice shows.
inline Bytes patternBytes(size_t size) {
    Bytes b(size);
    uint32_t state = 0x9E3779B9u;
    for (auto& v : b) {
        state = state * 1664525u + 1013904223u;
        v = uint8_t(state >> 24);
    }
    return b;
}

}  // namespace telvoria::test
