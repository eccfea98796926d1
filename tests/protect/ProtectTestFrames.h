#pragma once
// Synthetic NV12 frames for the protected-content tests: a bright desktop
// with black rectangles given in detector cells (10 x 10 pixels each on the
// default 640 x 360 frame, so cell edges fall on pixel edges).

#include <cstdint>
#include <cstring>
#include <vector>

#include "frame/Frame.h"

namespace telvoria::test {

struct CellRect {
    int x, y, w, h;
};

inline uint8_t blackLuma(PixelFormat format) { return format == PixelFormat::nv12VideoRange ? 16 : 0; }

// A frame filled with `background` luma and neutral chroma, with each rect
// set to `rectLuma`. Rects are in cells of a 64 x 36 grid.
inline FramePtr cellFrame(PixelFormat format, uint8_t background, const std::vector<CellRect>& rects,
                          uint8_t rectLuma, int width = 640, int height = 360) {
    FramePtr f = Frame::create(width, height, format);
    MutablePlaneView y = f->mutablePlane(0);
    MutablePlaneView uv = f->mutablePlane(1);
    for (int r = 0; r < y.height; ++r) std::memset(y.row(r), background, size_t(y.width));
    for (int r = 0; r < uv.height; ++r) std::memset(uv.row(r), 128, size_t(2 * uv.width));
    for (const CellRect& c : rects) {
        const int x0 = c.x * width / 64, x1 = (c.x + c.w) * width / 64;
        const int y0 = c.y * height / 36, y1 = (c.y + c.h) * height / 36;
        for (int r = y0; r < y1; ++r) std::memset(y.row(r) + x0, rectLuma, size_t(x1 - x0));
    }
    return f;
}

inline FramePtr uniformFrame(PixelFormat format, uint8_t luma, int width = 640, int height = 360) {
    return cellFrame(format, luma, {}, luma, width, height);
}

}  // namespace telvoria::test
