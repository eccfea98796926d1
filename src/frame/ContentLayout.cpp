/*
 * Fits a source picture into an output frame and records where it lands, so that captured cursor
 * positions can be mapped into frame coordinates. fitRect gives the aspect-preserving centred
 * rectangle. computeLayout uses it for each display mode to fill a ContentLayout (content offset,
 * size and per-axis scale) and the size to capture at. mapCursor then reads only that layout: it
 * scales a source position by scaleX/scaleY and adds the content offset.
 */
#include "frame/ContentLayout.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "frame/Rounding.h"

namespace telvoria {

namespace {

// Sides below one become one, so the divisions by srcW and srcH in this file never divide by zero.
int atLeastOne(int side) { return std::max(side, 1); }

}  // namespace

// Bounding box of both; a rectangle with no area is ignored, so uniting an empty result with a
// real one gives the real one unchanged.
PixelRect unite(const PixelRect& a, const PixelRect& b) {
    if (a.width <= 0 || a.height <= 0) return b;
    if (b.width <= 0 || b.height <= 0) return a;
    const int x0 = std::min(a.x, b.x);
    const int y0 = std::min(a.y, b.y);
    return {x0, y0, std::max(a.x + a.width, b.x + b.width) - x0, std::max(a.y + a.height, b.y + b.height) - y0};
}

// One scale for both axes, the smaller of the two ratios, then centred. Example: 1280x1024 into
// 1920x1080 gives s = min(1080/1024, 1.5) = 1.0546875, a 1350x1080 picture at (285, 0).
PixelRect fitRect(PixelSize source, PixelSize frame) {
    const int srcW = atLeastOne(source.width);
    const int srcH = atLeastOne(source.height);
    const double s = std::min(double(frame.height) / srcH, double(frame.width) / srcW);
    const int cw = roundToInt(srcW * s);
    const int ch = roundToInt(srcH * s);
    return {(frame.width - cw) / 2, (frame.height - ch) / 2, cw, ch};
}

LayoutPlan computeLayout(PixelSize source, PixelSize output, DisplayFitMode mode) {
    const int srcW = atLeastOne(source.width);
    const int srcH = atLeastOne(source.height);
    const int outW = output.width;
    const int outH = output.height;
    LayoutPlan plan;
    ContentLayout& l = plan.layout;
    l.sourceWidth = source.width;
    l.sourceHeight = source.height;
    l.outputWidth = outW;
    l.outputHeight = outH;
    plan.capture = output;

    switch (mode) {
        case DisplayFitMode::fit: {
            const PixelRect r = fitRect({srcW, srcH}, output);
            l.contentX = r.x;
            l.contentY = r.y;
            l.contentW = r.width;
            l.contentH = r.height;
            l.scaleX = l.scaleY = std::min(double(outH) / srcH, double(outW) / srcW);
            break;
        }
        case DisplayFitMode::fill: {
            // The capture covers the output with the source's aspect: as wide
            // as the output and taller, or as tall and wider; its centre is
            // cropped to the output afterwards (FrameFitter), so only what
            // overflows the output's aspect is lost.
            const double cover = std::max(double(outW) / srcW, double(outH) / srcH);
            const int capW = evenDown(std::max(roundToInt(srcW * cover), outW));
            const int capH = evenDown(std::max(roundToInt(srcH * cover), outH));
            const PixelRect r = fitRect({srcW, srcH}, {capW, capH});
            // The offset is taken relative to the cropped output, so it goes negative. Example:
            // 1920x1080 into 1080x1080 gives cover 1, capture 1920x1080, and contentX = 0 - 420 =
            // -420.
            l.contentX = r.x - (capW - outW) / 2;
            l.contentY = r.y - (capH - outH) / 2;
            l.contentW = r.width;
            l.contentH = r.height;
            l.scaleX = l.scaleY = std::min(double(capH) / srcH, double(capW) / srcW);
            plan.capture = {capW, capH};
            break;
        }
        case DisplayFitMode::stretch: {
            plan.stretchContent = fitRect({srcW, srcH}, output);
            l.contentX = 0;
            l.contentY = 0;
            l.contentW = outW;
            l.contentH = outH;
            // Each axis gets its own scale, and a side of one pixel divides by one instead of by
            // itself.
            l.scaleX = double(outW) / (srcW < 2 ? 1 : srcW);
            l.scaleY = double(outH) / (srcH < 2 ? 1 : srcH);
            break;
        }
    }
    return plan;
}

CursorMapping ContentLayout::mapCursor(int sourceX, int sourceY) const {
    const int64_t x = contentX + int64_t(roundToInt(double(sourceX) * scaleX));
    const int64_t y = contentY + int64_t(roundToInt(double(sourceY) * scaleY));
    auto toInt32 = [](int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };

    // Only stretch leaves content covering the whole output with unequal scales; there the point
    // is clamped inside the content and always reported as in the frame.
    const bool stretched = contentX == 0 && contentY == 0 && contentW == outputWidth && contentH == outputHeight &&
                           std::fabs(scaleX - scaleY) > 0.0001;
    if (stretched) {
        auto clampInto = [](int64_t v, int size) { return size < 1 ? 0 : std::clamp<int64_t>(v, 0, size - 1); };
        return {toInt32(clampInto(x, contentW)), toInt32(clampInto(y, contentH)), true};
    }
    // In fit and fill the point may fall in a border or a cropped part; the flag says so while the
    // coordinates stay unclamped.
    const bool inFrame = x >= 0 && y >= 0 && x < outputWidth && y < outputHeight;
    return {toInt32(x), toInt32(y), inFrame};
}

}  // namespace telvoria
