#pragma once
// Cuts one encoded frame into VIDEO datagrams and reduces a frame's changed
// regions to a bounded list of rectangles. Pure functions; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/Bytes.h"
#include "media/DirtyRect.h"
#include "protocol/TelvoriaProtocol.h"

namespace telvoria::VideoPacketizer {

// Metadata block carried by the first datagram of a frame: 26 bytes plus
// 8 per rectangle.
inline constexpr size_t kMetadataBaseSize = 26;
inline constexpr size_t kMetadataRectSize = 8;
inline constexpr size_t metadataSize(size_t rectCount) { return kMetadataBaseSize + kMetadataRectSize * rectCount; }

// Everything about a frame except its bytes. Designated initializers keep
// call sites readable: packets(bytes, {.frameId = n, .isKeyframe = true, ...}).
struct FrameInfo {
    uint32_t frameId = 0;
    uint64_t timestampUs = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    bool isKeyframe = false;
    bool hasConfig = false;  // parameter sets in the bytes; set together with isKeyframe
    std::span<const DirtyRect> dirtyRects;
    uint64_t encodeUs = 0;
    uint64_t sendUs = 0;
    TelvoriaProtocol::Codec codec = TelvoriaProtocol::Codec::h264;
};

// The VIDEO datagrams of one Annex B frame, in fragment order, sharing one
// buffer. Empty when the frame cannot be sent: more rectangles than fit the
// first datagram (144 or more) or more than 65 535 fragments.
std::vector<Datagram> packets(ByteView annexB, const FrameInfo& frame);

}  // namespace telvoria::VideoPacketizer
