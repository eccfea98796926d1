/*
 * Paints the notice into an NV12 frame in place. drawNotice lays down the black panel first, then
 * the icon and the two text bitmaps on top, so any pixel a later layer skips keeps the panel's
 * black. Every routine clips its rectangle to the plane with Span before touching memory. Chroma
 * is addressed as interleaved Cb, Cr byte pairs, one pair for each two luma columns and two luma
 * rows.
 */
#include "NoticePainter.h"

#include <algorithm>
#include <cstring>

namespace telvoria::NoticePainter {

namespace {

constexpr uint8_t kBlack = 16;
constexpr uint8_t kNeutral = 128;
constexpr uint8_t kIconAlphaMin = 20;
constexpr uint8_t kGreyMin = 41;

struct Span {
    int begin = 0;
    int end = 0;  // exclusive
    bool empty() const { return end <= begin; }
};

// The start is clamped to 0 and the end to the limit, so a rectangle wholly outside gives an empty
// span; for example start -50, length 40, limit 100 gives 0..-10.
Span clip(int start, int length, int limit) { return {std::max(start, 0), std::min(start + length, limit)}; }

}  // namespace

void fillPanel(MutablePlaneView luma, MutablePlaneView chroma, const NoticeLayout::Rect& panel) {
    const Span cols = clip(panel.x, panel.w, luma.width);
    const Span rows = clip(panel.y, panel.h, luma.height);
    if (cols.empty() || rows.empty()) return;
    for (int y = rows.begin; y < rows.end; ++y) std::memset(luma.row(y) + cols.begin, kBlack, size_t(cols.end - cols.begin));
    // Every pair under a panel pixel, so an odd panel edge keeps no colour.
    const int pair0 = cols.begin / 2, pairEnd = std::min((cols.end - 1) / 2 + 1, chroma.width);
    // For example, columns 3..8 (exclusive) give pairs 1..3, which cover luma columns 2..7; the
    // pair range is capped at the chroma plane's width in pairs.
    const int row0 = rows.begin / 2, rowEnd = std::min((rows.end - 1) / 2 + 1, chroma.height);
    if (pairEnd <= pair0) return;
    for (int y = row0; y < rowEnd; ++y) std::memset(chroma.row(y) + 2 * pair0, kNeutral, size_t(2 * (pairEnd - pair0)));
}

void drawIcon(MutablePlaneView luma, MutablePlaneView chroma, const RgbaImage& icon, NoticeLayout::Point at) {
    const Span rows = clip(at.y, icon.height, luma.height);
    const Span cols = clip(at.x, icon.width, luma.width);
    for (int fy = rows.begin; fy < rows.end; ++fy) {
        uint8_t* lumaRow = luma.row(fy);
        const bool chromaRowOk = fy / 2 < chroma.height;
        uint8_t* chromaRow = chromaRowOk ? chroma.row(fy / 2) : nullptr;
        for (int fx = cols.begin; fx < cols.end; ++fx) {
            const uint8_t* p = icon.pixel(fx - at.x, fy - at.y);
            // Faint pixels are skipped outright rather than blended, so the panel shows through
            // them.
            if (p[3] < kIconAlphaMin) continue;
            const int r = p[0], g = p[1], b = p[2];
            // Fixed-point BT.709 video-range luma scaled by 256, where 4096 is the offset of 16:
            // black gives 16 and white (255, 255, 255) gives (220 * 255 + 4096) >> 8 = 235.
            lumaRow[fx] = uint8_t((47 * r + 157 * g + 16 * b + 4096) >> 8);
            if (!chromaRow || fx / 2 >= chroma.width) continue;
            const int cb = -26 * r - 87 * g + 112 * b;
            // fx & ~1 is the byte offset of the Cb, Cr pair shared by this column and its even or
            // odd neighbour.
            uint8_t* pair = chromaRow + (fx & ~1);
            // Adding 32768 centres chroma on 128. Only Cb can fall below 16: yellow (255, 255, 0)
            // gives cb = -28815, which would map to 15, so it is floored at 16.
            pair[0] = cb < -28671 ? 16 : uint8_t((cb + 32768) >> 8);
            pair[1] = uint8_t((112 * r - 102 * g - 10 * b + 32768) >> 8);
        }
    }
}

void drawGrey(MutablePlaneView luma, const GreyBitmap& bitmap, NoticeLayout::Point at) {
    const Span rows = clip(at.y, bitmap.height, luma.height);
    const Span cols = clip(at.x, bitmap.width, luma.width);
    for (int fy = rows.begin; fy < rows.end; ++fy) {
        uint8_t* lumaRow = luma.row(fy);
        // The source row is offset by how far the bitmap starts above the frame, so a negative
        // at.y skips its top rows.
        const uint8_t* src = bitmap.pixels.data() + size_t(fy - at.y) * size_t(bitmap.width);
        for (int fx = cols.begin; fx < cols.end; ++fx) {
            const uint8_t value = src[fx - at.x];
            if (value >= kGreyMin) lumaRow[fx] = value;
        }
    }
}

void drawNotice(MutablePlaneView luma, MutablePlaneView chroma, const NoticeLayout::Notice& notice) {
    // The panel must come first: the painters after it skip faint pixels and rely on the black
    // beneath them.
    fillPanel(luma, chroma, notice.panel);
    if (!notice.icon.empty()) drawIcon(luma, chroma, notice.icon, notice.placement.icon);
    if (!notice.title.empty()) drawGrey(luma, notice.title, notice.placement.title);
    if (!notice.body.empty()) drawGrey(luma, notice.body, notice.placement.body);
}

}  // namespace telvoria::NoticePainter
