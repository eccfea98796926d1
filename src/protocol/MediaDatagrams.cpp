/*
 * Packs media into wire datagrams, each starting with the common header. fragmented() splits a
 * leading block plus a payload into numbered fragments stored back to back in one shared buffer,
 * and each Datagram is a view into that buffer. cursorPosition() and audio() build single
 * datagrams, fragment 0 of 1.
 */
#include "protocol/MediaDatagrams.h"

#include <algorithm>
#include <array>
#include <memory>

namespace telvoria::MediaDatagrams {

using TelvoriaProtocol::DatagramType;
using TelvoriaProtocol::kHeaderSize;
using TelvoriaProtocol::kPayloadBudget;

namespace {

constexpr size_t kMaxFragmentCount = 0xFFFF;

// Appends without zero-filling first: the buffer is reserved once at its
// final size, so every append is a plain copy into spare capacity.
void append(Bytes& out, const uint8_t* data, size_t size) {
    out.insert(out.end(), data, data + size);
}

void appendHeader(Bytes& out, DatagramType type, uint32_t frameId, uint16_t index, uint16_t count,
                  uint64_t timestampUs) {
    std::array<uint8_t, kHeaderSize> header;
    TelvoriaProtocol::writeHeader(header.data(), type, frameId, index, count, timestampUs);
    append(out, header.data(), header.size());
}

}  // namespace

std::vector<Datagram> fragmented(DatagramType type, uint32_t frameId, uint64_t timestampUs, ByteView leadingBlock,
                                 ByteView payload) {
    if (leadingBlock.size() > kMaxLeadingBlockSize) return {};

    // The first datagram also carries the leading block, so its payload slice is the budget minus
    // the block size; each later datagram carries up to a full budget.
    const size_t firstSlice = std::min(kPayloadBudget - leadingBlock.size(), payload.size());
    const size_t rest = payload.size() - firstSlice;
    // Rounds rest / budget up. With budget B, a 13-byte block and a 2B-byte payload: first slice
    // B−13, rest B+13, so 2 more slices and a count of 3. An empty payload gives a count of 1:
    // header and block only.
    const size_t fullOrPartialSlices = rest / kPayloadBudget + (rest % kPayloadBudget != 0 ? 1 : 0);
    // The uint16 count also includes the first datagram, so at most 0xFFFE further slices fit;
    // beyond that the result is an empty vector.
    if (fullOrPartialSlices >= kMaxFragmentCount) return {};
    const auto count = static_cast<uint16_t>(1 + fullOrPartialSlices);

    auto storage = std::make_shared<Bytes>();
    storage->reserve(size_t(count) * kHeaderSize + leadingBlock.size() + payload.size());

    appendHeader(*storage, type, frameId, 0, count, timestampUs);
    append(*storage, leadingBlock.data(), leadingBlock.size());
    append(*storage, payload.data(), firstSlice);
    size_t consumed = firstSlice;
    for (uint16_t index = 1; index < count; ++index) {
        const size_t slice = std::min(kPayloadBudget, payload.size() - consumed);
        appendHeader(*storage, type, frameId, index, count, timestampUs);
        append(*storage, payload.data() + consumed, slice);
        consumed += slice;
    }

    const std::shared_ptr<const Bytes> shared = std::move(storage);
    std::vector<Datagram> datagrams;
    datagrams.reserve(count);
    const size_t firstSize = kHeaderSize + leadingBlock.size() + firstSlice;
    datagrams.emplace_back(shared, 0, firstSize);
    // Recovers the boundaries the loop above wrote: after the first datagram, each is a header
    // plus a full budget, except a shorter last one.
    for (size_t offset = firstSize; offset < shared->size();) {
        const size_t size = std::min(kHeaderSize + kPayloadBudget, shared->size() - offset);
        datagrams.emplace_back(shared, offset, size);
        offset += size;
    }
    return datagrams;
}

Datagram cursorPosition(const CursorPosition& sample) {
    Bytes out(kCursorPositionSize, 0);
    TelvoriaProtocol::writeHeader(out.data(), DatagramType::cursorPosition, 0, 0, 1, sample.timestampUs);
    // Two's complement on the wire, so the cast keeps negative positions intact.
    putLE32(out.data() + 24, static_cast<uint32_t>(sample.x));
    putLE32(out.data() + 28, static_cast<uint32_t>(sample.y));
    putLE32(out.data() + 32, sample.shapeId);
    out[36] = sample.visible ? 1 : 0;
    return Datagram(std::move(out));
}

std::optional<Datagram> audio(const AudioPacket& packet) {
    // Oversized Opus packets are refused, not split, so audio always travels in a single datagram.
    if (packet.opus.size() > kMaxOpusPacketSize) return std::nullopt;
    constexpr uint8_t kChannels = 2;
    constexpr uint8_t kFrameDurationMs = 10;

    Bytes out;
    out.reserve(kHeaderSize + kAudioPrefixSize + packet.opus.size());
    // Sized to the header alone, so the header can be written in place and the prefix bytes and
    // Opus data appended after it.
    out.resize(kHeaderSize);
    TelvoriaProtocol::writeHeader(out.data(), DatagramType::audio, packet.frameId, 0, 1, packet.timestampUs);
    appendU8(out, 1);
    appendU8(out, kChannels);
    appendU8(out, kFrameDurationMs);
    appendU8(out, packet.decoderReset ? 1 : 0);
    append(out, packet.opus.data(), packet.opus.size());
    return Datagram(std::move(out));
}

}  // namespace telvoria::MediaDatagrams
