#include "media/DirtyRect.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

namespace telvoria {

namespace {

// Rounds half away from zero and clamps into [lowest, 65535]. Negative
// values round to 0 or below and NaN fails every comparison, so both end at
// lowest; the range check keeps the conversion to integer defined. Truncating
// and comparing the exact remainder avoids a library call per edge and the
// off-by-one of adding 0.5 to values just below a half.
uint16_t toPixels(double value, uint16_t lowest) {
    if (!(value >= 0.0)) return lowest;
    if (value >= 65535.0) return 65535;
    auto whole = static_cast<uint32_t>(value);
    if (value - whole >= 0.5) ++whole;
    return static_cast<uint16_t>(std::max<uint32_t>(whole, lowest));
}

// Capture may describe a rectangle by a far corner and a negative size; the
// covered region is what counts.
DirtyRect toDirtyRect(const RectF& r) {
    const double minX = r.width < 0 ? r.x + r.width : r.x;
    const double minY = r.height < 0 ? r.y + r.height : r.y;
    return {toPixels(minX, 0), toPixels(minY, 0), toPixels(std::fabs(r.width), 1), toPixels(std::fabs(r.height), 1)};
}

// One rectangle of the working list with its edges widened to 32 bits
// (x + w reaches 131 070 and the area needs 64 bits), and the best merge
// partner among the rectangles after it: smallest bounding area, the earliest
// on a tie.
struct Entry {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
    uint64_t bestArea = 0;
    uint32_t partner = 0;  // position of the partner, kNone or kRescan
};

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();  // last in the list
constexpr uint32_t kRescan = kNone - 1;                            // partner merged away
constexpr uint64_t kNoArea = std::numeric_limits<uint64_t>::max();
constexpr int32_t kMaxSide = 65535;

Entry toEntry(const DirtyRect& r) {
    return {.left = r.x, .top = r.y, .right = int32_t(r.x) + r.w, .bottom = int32_t(r.y) + r.h};
}

uint64_t boundingArea(const Entry& a, const Entry& b) {
    const int64_t width = std::max(a.right, b.right) - std::min(a.left, b.left);
    const int64_t height = std::max(a.bottom, b.bottom) - std::min(a.top, b.top);
    return uint64_t(width * height);
}

// The merged box is a DirtyRect too, so its sides stop at 16 bits like any other.
Entry boundingBox(const Entry& a, const Entry& b) {
    Entry box{.left = std::min(a.left, b.left), .top = std::min(a.top, b.top)};
    box.right = box.left + std::min(std::max(a.right, b.right) - box.left, kMaxSide);
    box.bottom = box.top + std::min(std::max(a.bottom, b.bottom) - box.top, kMaxSide);
    return box;
}

void findBestPartner(std::span<Entry> list, size_t a) {
    // Locals rather than fields of list[a]: stores into the list would force
    // the compiler to reload on every pass of this, the hottest loop.
    const Entry e = list[a];
    uint64_t bestArea = kNoArea;
    uint32_t partner = kNone;
    for (size_t b = a + 1; b < list.size(); ++b) {
        const uint64_t area = boundingArea(e, list[b]);
        const bool better = area < bestArea;
        bestArea = better ? area : bestArea;
        partner = better ? uint32_t(b) : partner;
    }
    list[a].bestArea = bestArea;
    list[a].partner = partner;
}

// Each step merges the first pair (in list order) with the strictly smallest
// bounding area. Scanning every pair on every step is cubic overall, so each
// entry remembers its best later partner; a step then offers every entry the
// new box, which sits last and so wins only on a strictly smaller area, and
// re-searches only the entries whose partner was merged away.
// Returns the new length of the list.
size_t mergeEntries(std::span<Entry> list, size_t maxCount) {
    size_t n = list.size();
    for (size_t a = 0; a < n; ++a) findBestPartner(list.first(n), a);

    while (n > maxCount) {
        size_t i = 0;
        for (size_t a = 1; a + 1 < n; ++a) {
            if (list[a].bestArea < list[i].bestArea) i = a;
        }
        const uint32_t first = uint32_t(i);
        const uint32_t second = list[i].partner;
        const Entry box = boundingBox(list[first], list[second]);
        const uint32_t boxAt = uint32_t(n - 2);

        // One pass drops the pair as the list does, renumbers partners that
        // moved down and offers the box. Copying the entry before editing it
        // matters: editing a stack copy and storing it back stalls on store
        // forwarding.
        bool rescan = false;
        size_t out = 0;
        for (size_t a = 0; a < n; ++a) {
            if (a == first || a == second) continue;
            Entry& e = list[out];
            if (out != a) e = list[a];
            ++out;
            if (e.partner == first || e.partner == second) {
                e.partner = kRescan;
                rescan = true;
                continue;
            }
            if (e.partner != kNone) e.partner -= uint32_t(e.partner > first) + uint32_t(e.partner > second);
            if (const uint64_t area = boundingArea(e, box); area < e.bestArea) {
                e.bestArea = area;
                e.partner = boxAt;
            }
        }
        list[boxAt] = box;
        list[boxAt].bestArea = kNoArea;
        list[boxAt].partner = kNone;
        n = boxAt + 1;
        if (rescan) {
            for (size_t a = 0; a < boxAt; ++a) {
                if (list[a].partner == kRescan) findBestPartner(list.first(n), a);
            }
        }
    }
    return n;
}

// Short lists work on the stack; only very long ones, which capture does not
// report in practice, need a heap table.
constexpr size_t kStackEntries = 256;

void mergeInPlace(std::vector<DirtyRect>& rects, size_t maxCount) {
    if (rects.size() <= maxCount) return;
    std::array<Entry, kStackEntries> local;
    std::vector<Entry> heap;
    std::span<Entry> list;
    if (rects.size() <= local.size()) {
        list = std::span(local).first(rects.size());
    } else {
        heap.resize(rects.size());
        list = heap;
    }
    for (size_t a = 0; a < rects.size(); ++a) list[a] = toEntry(rects[a]);

    const size_t n = mergeEntries(list, maxCount);
    rects.resize(n);
    for (size_t a = 0; a < n; ++a) {
        const Entry& e = list[a];
        rects[a] = {uint16_t(e.left), uint16_t(e.top), uint16_t(e.right - e.left), uint16_t(e.bottom - e.top)};
    }
}
}  // namespace

std::vector<DirtyRect> mergeDirtyRects(std::span<const RectF> rects, size_t maxCount) {
    std::vector<DirtyRect> result;
    result.reserve(rects.size());
    for (const RectF& r : rects) result.push_back(toDirtyRect(r));
    mergeInPlace(result, std::max<size_t>(maxCount, 1));
    return result;
}

}  // namespace telvoria
