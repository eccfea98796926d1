#include "net/VideoPacketizer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "net/MediaDatagrams.h"

namespace telvoria::VideoPacketizer {

namespace {

constexpr uint8_t kFlagKeyframe = 1 << 0;
constexpr uint8_t kFlagHasConfig = 1 << 1;
constexpr uint8_t kFlagAlwaysSet = 1 << 2;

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

// Rounds half away from zero and clamps into [lowest, 65535]; NaN gives lowest.
// Anything past 16 bits lies outside any frame, and clamping keeps the float
// to integer conversion defined.
uint16_t toPixels(double value, uint16_t lowest) {
    const double rounded = std::round(value);
    if (!(rounded >= lowest)) return lowest;
    if (rounded >= 65535.0) return 65535;
    return static_cast<uint16_t>(rounded);
}

// Capture may describe a rectangle by a far corner and a negative size; the
// covered region is what counts.
DirtyRect toDirtyRect(const RectF& r) {
    const double minX = r.width < 0 ? r.x + r.width : r.x;
    const double minY = r.height < 0 ? r.y + r.height : r.y;
    return {toPixels(minX, 0), toPixels(minY, 0), toPixels(std::fabs(r.width), 1), toPixels(std::fabs(r.height), 1)};
}

struct Extent {
    uint32_t left, top, right, bottom;
};

// 32-bit edges: x + w reaches 131 070, and the area needs 64 bits.
Extent boundingExtent(const DirtyRect& a, const DirtyRect& b) {
    return {std::min<uint32_t>(a.x, b.x), std::min<uint32_t>(a.y, b.y),
            std::max(uint32_t(a.x) + a.w, uint32_t(b.x) + b.w), std::max(uint32_t(a.y) + a.h, uint32_t(b.y) + b.h)};
}

uint64_t boundingArea(const DirtyRect& a, const DirtyRect& b) {
    const Extent e = boundingExtent(a, b);
    return uint64_t(e.right - e.left) * (e.bottom - e.top);
}

DirtyRect boundingBox(const DirtyRect& a, const DirtyRect& b) {
    const Extent e = boundingExtent(a, b);
    constexpr uint32_t kMax = 65535;
    return {uint16_t(e.left), uint16_t(e.top), uint16_t(std::min(e.right - e.left, kMax)),
            uint16_t(std::min(e.bottom - e.top, kMax))};
}

// The best merge partner of one rectangle among those after it in the list:
// smallest bounding area, the earliest position on a tie. `stale` marks an
// entry whose partner was merged away and must be searched again.
struct Candidate {
    uint64_t area = std::numeric_limits<uint64_t>::max();
    uint32_t partner = 0;
    bool stale = false;
};

Candidate bestPartner(std::span<const DirtyRect> rects, size_t a) {
    Candidate best;
    for (size_t b = a + 1; b < rects.size(); ++b) {
        const uint64_t area = boundingArea(rects[a], rects[b]);
        if (area < best.area) best = {area, uint32_t(b), false};
    }
    return best;
}

// Short lists keep their candidates on the stack; only very long ones, which
// capture does not report in practice, need a heap table.
constexpr size_t kStackCandidates = 256;

// Each step merges the first pair (in list order) with the strictly smallest
// bounding area. Scanning every pair on every step is cubic overall, so each
// rectangle remembers its best later partner; a step then only re-searches
// the rows whose partner disappeared and offers every other row the new box,
// which sits last and so wins only on a strictly smaller area.
void mergeInPlace(std::vector<DirtyRect>& rects, size_t maxCount) {
    if (rects.size() <= maxCount) return;
    std::array<Candidate, kStackCandidates> local;
    std::vector<Candidate> heap;
    std::span<Candidate> best;
    if (rects.size() <= local.size()) {
        best = std::span(local).first(rects.size());
    } else {
        heap.resize(rects.size());
        best = heap;
    }
    for (size_t a = 0; a < rects.size(); ++a) best[a] = bestPartner(rects, a);

    while (rects.size() > maxCount) {
        const size_t n = rects.size();
        size_t i = 0;
        for (size_t a = 1; a + 1 < n; ++a) {
            if (best[a].area < best[i].area) i = a;
        }
        const size_t j = best[i].partner;

        const DirtyRect box = boundingBox(rects[i], rects[j]);
        rects.erase(rects.begin() + ptrdiff_t(j));
        rects.erase(rects.begin() + ptrdiff_t(i));
        rects.push_back(box);  // fits in the capacity the erases freed

        // Remove entries i and j from the table as the list did, renumbering
        // the partners that moved down.
        size_t out = 0;
        for (size_t a = 0; a < n; ++a) {
            if (a == i || a == j) continue;
            Candidate c = best[a];
            if (c.partner == i || c.partner == j) {
                c.stale = true;
            } else {
                c.partner -= uint32_t(c.partner > i) + uint32_t(c.partner > j);
            }
            best[out++] = c;
        }
        const size_t boxAt = out;
        best[boxAt] = Candidate{};
        for (size_t a = 0; a < boxAt; ++a) {
            if (best[a].stale) {
                best[a] = bestPartner(rects, a);
            } else if (const uint64_t area = boundingArea(rects[a], box); area < best[a].area) {
                best[a] = {area, uint32_t(boxAt), false};
            }
        }
    }
}

}  // namespace

std::vector<Datagram> packets(ByteView annexB, const FrameInfo& frame) {
    if (metadataSize(frame.dirtyRects.size()) > MediaDatagrams::kMaxLeadingBlockSize) return {};
    std::array<uint8_t, MediaDatagrams::kMaxLeadingBlockSize> block;
    const size_t blockSize = writeMetadata(block.data(), frame);
    return MediaDatagrams::fragmented(TelvoriaProtocol::DatagramType::video, frame.frameId, frame.timestampUs,
                                      ByteView(block.data(), blockSize), annexB);
}

std::vector<DirtyRect> mergeDirtyRects(std::span<const RectF> rects, size_t maxCount) {
    std::vector<DirtyRect> result;
    result.reserve(rects.size());
    for (const RectF& r : rects) result.push_back(toDirtyRect(r));
    mergeInPlace(result, std::max<size_t>(maxCount, 1));
    return result;
}

}  // namespace telvoria::VideoPacketizer
