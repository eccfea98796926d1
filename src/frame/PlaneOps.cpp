/*
 * Implements the plane primitives the frame code shares: rectangle views, copies, fills and
 * resampling. Views carry their own bytes per row, so each loop steps rows by it and writes only
 * the visible width. scale picks among a plain copy, libyuv's box filter and the bilinear scaler
 * by size ratio, and scaleChanged makes the same choice so a partial update writes what a full
 * scale would. scaleNV12 chains scale over both planes with a nearest-neighbour fallback.
 */
#include "PlaneOps.h"

#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>
#include <libyuv/scale_uv.h>

#include <algorithm>
#include <cstring>

#include "BilinearScaler.h"

namespace telvoria::PlaneOps {

// Moves the start down y rows and right x samples but keeps the parent's stride, so the view
// aliases the plane; the rectangle must lie inside it.
MutablePlaneView region(MutablePlaneView plane, int x, int y, int width, int height, int bytesPerSample) {
    return {plane.row(y) + ptrdiff_t(x) * bytesPerSample, plane.bytesPerRow, width, height};
}

PlaneView region(PlaneView plane, int x, int y, int width, int height, int bytesPerSample) {
    return {plane.row(y) + ptrdiff_t(x) * bytesPerSample, plane.bytesPerRow, width, height};
}

void copy(PlaneView src, MutablePlaneView dst, int bytesPerSample) {
    if (dst.width <= 0 || dst.height <= 0) return;
    // libyuv copies the whole block in one memcpy when both planes are dense.
    libyuv::CopyPlane(src.data, src.bytesPerRow, dst.data, dst.bytesPerRow, dst.width * bytesPerSample, dst.height);
}

void fill(MutablePlaneView plane, int bytesPerSample, uint8_t value) {
    // Only width samples per row are set; the padding up to bytesPerRow keeps its bytes.
    const size_t rowBytes = size_t(plane.width) * size_t(bytesPerSample);
    for (int y = 0; y < plane.height; ++y) std::memset(plane.row(y), value, rowBytes);
}

void fillOutside(MutablePlaneView plane, int x, int y, int width, int height, int bytesPerSample, uint8_t value) {
    // The rectangle is clamped into the plane with x1 and y1 never below x0 and y0; for a plane 8
    // wide, x = 2 and width 4 give x0 = 2, x1 = 6, so rows in the band set samples 0..1 and 6..7.
    const int x0 = std::clamp(x, 0, plane.width);
    const int x1 = std::clamp(x + width, x0, plane.width);
    const int y0 = std::clamp(y, 0, plane.height);
    const int y1 = std::clamp(y + height, y0, plane.height);
    const size_t bps = size_t(bytesPerSample);
    for (int row = 0; row < plane.height; ++row) {
        uint8_t* p = plane.row(row);
        if (row < y0 || row >= y1) {
            std::memset(p, value, size_t(plane.width) * bps);
            continue;
        }
        std::memset(p, value, size_t(x0) * bps);
        std::memset(p + size_t(x1) * bps, value, size_t(plane.width - x1) * bps);
    }
}

bool scale(PlaneView src, MutablePlaneView dst, int bytesPerSample) {
    if (!src.data || !dst.data || src.width < 1 || src.height < 1 || dst.width < 1 || dst.height < 1) return false;
    if (src.width == dst.width && src.height == dst.height) {
        copy(src, dst, bytesPerSample);
        return true;
    }
    // An exact halving is libyuv's fast 2x2 box; the other ratios down to one
    // half go to our bilinear scaler, which is many times faster than
    // libyuv's generic path; steeper reductions need libyuv's area filter.
    const bool halving = dst.width * 2 == src.width && dst.height * 2 == src.height;
    // The bilinear scaler may decline; control then falls through to libyuv's box filter, as for a
    // halving.
    if (!halving && BilinearScaler::scale(src, dst, bytesPerSample)) return true;
    if (bytesPerSample == 1) {
        libyuv::ScalePlane(src.data, src.bytesPerRow, src.width, src.height, dst.data, dst.bytesPerRow, dst.width,
                           dst.height, libyuv::kFilterBox);
        return true;
    }
    // Chroma pairs go through UVScale, whose nonzero result is reported as failure.
    return libyuv::UVScale(src.data, src.bytesPerRow, src.width, src.height, dst.data, dst.bytesPerRow, dst.width,
                           dst.height, libyuv::kFilterBox) == 0;
}

std::optional<PixelRect> scaleChanged(PlaneView src, MutablePlaneView dst, int bytesPerSample, PixelRect changed) {
    if (!src.data || !dst.data || src.width < 1 || src.height < 1 || dst.width < 1 || dst.height < 1)
        return std::nullopt;
    // The change is clamped into the source first, so every branch below works on a rectangle
    // inside it.
    const int x0 = std::clamp(changed.x, 0, src.width);
    const int y0 = std::clamp(changed.y, 0, src.height);
    const int x1 = std::clamp(changed.x + changed.width, x0, src.width);
    const int y1 = std::clamp(changed.y + changed.height, y0, src.height);
    if (src.width == dst.width && src.height == dst.height) {
        copy(region(src, x0, y0, x1 - x0, y1 - y0, bytesPerSample),
             region(dst, x0, y0, x1 - x0, y1 - y0, bytesPerSample), bytesPerSample);
        return PixelRect{x0, y0, x1 - x0, y1 - y0};
    }
    const bool halving = dst.width * 2 == src.width && dst.height * 2 == src.height;
    if (!halving) return BilinearScaler::scaleChanged(src, dst, bytesPerSample, {x0, y0, x1 - x0, y1 - y0});
    // Each output of the 2x2 box reads its own four samples: the outputs over
    // the change, scaled from their own source block, are what the whole
    // scale writes there.
    const int dx0 = x0 / 2, dy0 = y0 / 2;
    // Rounding the end up covers changes on odd samples: source columns 3..6 (x0 = 3, x1 = 7) give
    // outputs 1..3, read from source columns 2..7.
    const int dx1 = (x1 + 1) / 2, dy1 = (y1 + 1) / 2;
    // An empty change rewrites nothing and reports an empty rectangle at its position.
    if (dx0 >= dx1 || dy0 >= dy1) return PixelRect{dx0, dy0, 0, 0};
    const PlaneView from = region(src, 2 * dx0, 2 * dy0, 2 * (dx1 - dx0), 2 * (dy1 - dy0), bytesPerSample);
    const MutablePlaneView to = region(dst, dx0, dy0, dx1 - dx0, dy1 - dy0, bytesPerSample);
    if (bytesPerSample == 1) {
        libyuv::ScalePlane(from.data, from.bytesPerRow, from.width, from.height, to.data, to.bytesPerRow, to.width,
                           to.height, libyuv::kFilterBox);
    } else if (libyuv::UVScale(from.data, from.bytesPerRow, from.width, from.height, to.data, to.bytesPerRow,
                               to.width, to.height, libyuv::kFilterBox) != 0) {
        return std::nullopt;
    }
    return PixelRect{dx0, dy0, dx1 - dx0, dy1 - dy0};
}

void scaleNearest(PlaneView src, MutablePlaneView dst, int bytesPerSample) {
    if (!src.data || !dst.data || dst.width < 1 || dst.height < 1) return;
    for (int i = 0; i < dst.height; ++i) {
        // 64-bit products keep i * src.height from overflowing; truncating division picks the
        // rows, so a 5-row source into 2 rows reads rows 0 and 2.
        const uint8_t* in = src.row(int(int64_t(i) * src.height / dst.height));
        uint8_t* out = dst.row(i);
        for (int j = 0; j < dst.width; ++j) {
            const int64_t from = int64_t(j) * src.width / dst.width;
            std::memcpy(out + ptrdiff_t(j) * bytesPerSample, in + from * bytesPerSample, size_t(bytesPerSample));
        }
    }
}

void scaleNV12(PlaneView srcLuma, PlaneView srcChroma, MutablePlaneView dstLuma, MutablePlaneView dstChroma) {
    const bool lumaOk = scale(srcLuma, dstLuma, 1);
    // Chroma is tried only when luma succeeded; after any failure both planes are redone by
    // nearest neighbour, overwriting what scale left.
    const bool chromaOk = lumaOk && scale(srcChroma, dstChroma, 2);
    if (lumaOk && chromaOk) return;
    scaleNearest(srcLuma, dstLuma, 1);
    scaleNearest(srcChroma, dstChroma, 2);
}

}  // namespace telvoria::PlaneOps
