#pragma once
// Frames for tests: rows wider than the picture with a sentinel in the
// padding, so any operation that steps rows by the width, or writes past a
// row's visible end, shows up.

#include <cstdint>
#include <functional>

#include "frame/Frame.h"

namespace telvoria::test {

inline constexpr uint8_t kPadding = 0xEE;

// An NV12 frame whose rows carry `extra` padding bytes, filled with kPadding.
// luma(x, y) and chroma(pair, row) give each visible sample; chroma returns
// the Cb,Cr pair packed as Cb << 8 | Cr.
inline FramePtr paddedFrame(int width, int height, const std::function<uint8_t(int, int)>& luma,
                            const std::function<uint16_t(int, int)>& chroma, int extra = 13,
                            PixelFormat format = PixelFormat::nv12VideoRange) {
    FramePtr f = Frame::create(width, height, format, width + extra, 2 * ((width + 1) / 2) + extra);
    if (!f) return f;
    MutablePlaneView y = f->mutablePlane(0);
    MutablePlaneView uv = f->mutablePlane(1);
    for (int r = 0; r < y.height; ++r)
        for (int c = 0; c < y.bytesPerRow; ++c) y.row(r)[c] = c < y.width ? luma(c, r) : kPadding;
    for (int r = 0; r < uv.height; ++r)
        for (int c = 0; c < uv.bytesPerRow; ++c) {
            if (c >= 2 * uv.width) {
                uv.row(r)[c] = kPadding;
                continue;
            }
            const uint16_t pair = chroma(c / 2, r);
            uv.row(r)[c] = c % 2 == 0 ? uint8_t(pair >> 8) : uint8_t(pair);
        }
    return f;
}

inline FramePtr solidFrame(int width, int height, uint8_t luma, uint8_t cb, uint8_t cr, int extra = 13) {
    return paddedFrame(
        width, height, [=](int, int) { return luma; }, [=](int, int) { return uint16_t(cb << 8 | cr); }, extra);
}

// True when every byte past the visible samples of every row is kPadding.
inline bool paddingIntact(const Frame& f) {
    for (int p = 0; p < f.planeCount(); ++p) {
        const PlaneView v = f.plane(p);
        const int visible = p == 0 ? v.width : 2 * v.width;
        for (int r = 0; r < v.height; ++r)
            for (int c = visible; c < v.bytesPerRow; ++c)
                if (v.row(r)[c] != kPadding) return false;
    }
    return true;
}

inline uint8_t lumaAt(const Frame& f, int x, int y) { return f.plane(0).row(y)[x]; }
inline uint8_t cbAt(const Frame& f, int pair, int row) { return f.plane(1).row(row)[2 * pair]; }
inline uint8_t crAt(const Frame& f, int pair, int row) { return f.plane(1).row(row)[2 * pair + 1]; }

}  // namespace telvoria::test
