#pragma once
// Cuts a pointer image into CURSOR_SHAPE datagrams. Pure function; safe from
// any thread.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/Bytes.h"

namespace telvoria::CursorPacketizer {

inline constexpr size_t kShapeBlockSize = 16;

struct Shape {
    uint32_t shapeId = 0;
    uint16_t hotX = 0;
    uint16_t hotY = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint64_t timestampUs = 0;
};

// The datagrams of one pointer image (width x height pixels, 4 bytes each in
// blue, green, red, alpha order), in fragment order, sharing one buffer. The
// bytes are sent as given; the caller keeps them consistent with the size.
std::vector<Datagram> shapePackets(const Shape& shape, ByteView bgra);

}  // namespace telvoria::CursorPacketizer
