/*
 * Turns a cursor image into cursorShape datagrams. A zero-filled leading block carries the shape
 * id, hotspot and size, and fragmented() spreads that block and the BGRA pixels across datagrams
 * that use the shape id as their frame id.
 */
#include "protocol/CursorPacketizer.h"

#include <array>

#include "protocol/MediaDatagrams.h"
#include "protocol/TelvoriaProtocol.h"

namespace telvoria::CursorPacketizer {

std::vector<Datagram> shapePackets(const Shape& shape, ByteView bgra) {
    std::array<uint8_t, kShapeBlockSize> block{};
    putLE32(block.data(), shape.shapeId);
    putLE16(block.data() + 4, shape.hotX);
    putLE16(block.data() + 6, shape.hotY);
    putLE16(block.data() + 8, shape.width);
    putLE16(block.data() + 10, shape.height);
    block[12] = 1;
    return MediaDatagrams::fragmented(TelvoriaProtocol::DatagramType::cursorShape, shape.shapeId, shape.timestampUs,
                                      block, bgra);
}

}  // namespace telvoria::CursorPacketizer
