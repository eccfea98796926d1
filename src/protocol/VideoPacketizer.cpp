/*
 * Builds the VIDEO datagrams of one encoded frame. writeMetadata lays out the leading block
 * (codec, flags, size, dirty rectangles, encode and send times) in a stack buffer. packets then
 * hands that block and the Annex B bytes to MediaDatagrams::fragmented, which places the block in
 * the first datagram.
 */
#include "protocol/VideoPacketizer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "protocol/MediaDatagrams.h"

namespace telvoria::VideoPacketizer {

namespace {

constexpr uint8_t kFlagKeyframe = 1 << 0;
constexpr uint8_t kFlagHasConfig = 1 << 1;
constexpr uint8_t kFlagAlwaysSet = 1 << 2;

// The layout is 10 fixed bytes, 8 per rectangle, then two 8-byte times, so 26 + 8k bytes in all;
// with k = 2 the times start at offset 26 and the block is 42 bytes.
size_t writeMetadata(uint8_t* out, const FrameInfo& frame) {
    const size_t k = frame.dirtyRects.size();
    out[0] = TelvoriaProtocol::toByte(frame.codec);
    out[1] = uint8_t((frame.isKeyframe ? kFlagKeyframe : 0) | (frame.hasConfig ? kFlagHasConfig : 0) | kFlagAlwaysSet);
    putLE16(out + 2, frame.width);
    putLE16(out + 4, frame.height);
    out[6] = 1;
    out[7] = 1;
    out[8] = static_cast<uint8_t>(k);  // callers check k against the block limit first
    out[9] = 0;
    uint8_t* p = out + 10;
    for (const DirtyRect& r : frame.dirtyRects) {
        putLE16(p, r.x);
        putLE16(p + 2, r.y);
        putLE16(p + 4, r.w);
        putLE16(p + 6, r.h);
        p += kMetadataRectSize;
    }
    putLE64(p, frame.encodeUs);
    putLE64(p + 8, frame.sendUs);
    return metadataSize(k);
}

}  // namespace

std::vector<Datagram> packets(ByteView annexB, const FrameInfo& frame) {
    // The check runs before anything is written: 143 rectangles need 1170 bytes and fit the
    // 1175-byte limit, while 144 need 1178 and yield no datagrams.
    if (metadataSize(frame.dirtyRects.size()) > MediaDatagrams::kMaxLeadingBlockSize) return {};
    std::array<uint8_t, MediaDatagrams::kMaxLeadingBlockSize> block;
    const size_t blockSize = writeMetadata(block.data(), frame);
    return MediaDatagrams::fragmented(TelvoriaProtocol::DatagramType::video, frame.frameId, frame.timestampUs,
                                      ByteView(block.data(), blockSize), annexB);
}


}  // namespace telvoria::VideoPacketizer
