/*
 * Finds the rectangle where two NV12 pictures differ. It compares them row by row, first the luma
 * plane and then the interleaved chroma plane, and widens one bounding box over both.
 */
#include "ScreenFeed.h"

#include <cstring>

namespace telvoria::tv {

namespace {
// First and last differing byte of two rows of n bytes, when they differ.
std::optional<std::pair<int, int>> differingSpan(const uint8_t* a, const uint8_t* b, int n) {
    if (std::memcmp(a, b, size_t(n)) == 0) return std::nullopt;
    int first = 0, last = n - 1;
    while (a[first] == b[first]) ++first;
    while (a[last] == b[last]) --last;
    return std::pair{first, last};
}
}  // namespace

std::optional<PictureArea> changedArea(const receiver::Nv12Picture& previous, const receiver::Nv12Picture& next) {
    const int w = next.width, h = next.height;
    if (previous.width != w || previous.height != h || previous.luma.size() != next.luma.size() ||
        previous.chroma.size() != next.chroma.size()) {
        // Sizes are rounded up to even, so a picture 1919 wide gives a width of 1920.
        return PictureArea{0, 0, w + (w & 1), h + (h & 1)};
    }
    int left = w, right = -1, top = h, bottom = -1;
    auto note = [&](int x0, int x1, int y0, int y1) {
        left = std::min(left, x0);
        right = std::max(right, x1);
        top = std::min(top, y0);
        bottom = std::max(bottom, y1);
    };
    for (int y = 0; y < h; ++y) {
        const size_t at = size_t(y) * size_t(w);
        if (auto span = differingSpan(previous.luma.data() + at, next.luma.data() + at, w)) note(span->first, span->second, y, y);
    }
    // Each chroma row holds one U,V byte pair per two pixels, so its width is the picture's width
    // rounded up to even. There is one chroma row for every two luma rows.
    const int chromaRow = (w + 1) / 2 * 2, chromaRows = (h + 1) / 2;
    for (int y = 0; y < chromaRows; ++y) {
        const size_t at = size_t(y) * size_t(chromaRow);
        if (auto span = differingSpan(previous.chroma.data() + at, next.chroma.data() + at, chromaRow)) {
            // Byte b belongs to pair b/2, which covers pixels 2*(b/2) and 2*(b/2)+1 in luma rows
            // 2y and 2y+1.
            note(span->first / 2 * 2, span->second / 2 * 2 + 1, 2 * y, 2 * y + 1);
        }
    }
    if (right < 0) return std::nullopt;
    const int x = left / 2 * 2, y = top / 2 * 2;
    // right and bottom are the last changed pixels. Adding one and rounding up to even turns right
    // 4 or 5 into x1 6, and the result is clamped to the even-rounded size.
    const int x1 = std::min((right + 2) / 2 * 2, w + (w & 1)), y1 = std::min((bottom + 2) / 2 * 2, h + (h & 1));
    return PictureArea{x, y, x1 - x, y1 - y};
}

}  // namespace telvoria::tv
