/*
 * Builds NV12 video-range test pictures that depend only on their arguments. Each generator
 * creates a Frame, fills luma plane 0 with its own pattern and passes the frame to withChroma,
 * which sets plane 1 to the neutral value 128, so only luma carries content. Equal arguments give
 * equal pictures, so a test can rebuild a source to compare with decoded output.
 */
#include "EncoderTestFrames.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace telvoria::test {

namespace {

FramePtr withChroma(FramePtr frame) {
    MutablePlaneView chroma = frame->mutablePlane(1);
    // Writes width * 2 bytes a row, one Cb and one Cr byte for each of the plane's width
    // positions, all set to 128.
    for (int y = 0; y < chroma.height; ++y) std::memset(chroma.row(y), 128, size_t(chroma.width) * 2);
    return frame;
}

}  // namespace

FramePtr flatFrame(int width, int height, uint8_t luma) {
    FramePtr frame = Frame::create(width, height, PixelFormat::nv12VideoRange);
    MutablePlaneView y = frame->mutablePlane(0);
    for (int row = 0; row < y.height; ++row) std::memset(y.row(row), luma, size_t(y.width));
    return withChroma(frame);
}

FramePtr noiseFrame(int width, int height, uint32_t seed) {
    FramePtr frame = Frame::create(width, height, PixelFormat::nv12VideoRange);
    MutablePlaneView y = frame->mutablePlane(0);
    // The +1 keeps seed 0 from starting the generator at state 0.
    uint32_t state = seed * 2654435761u + 1;
    for (int row = 0; row < y.height; ++row) {
        for (int x = 0; x < y.width; ++x) {
            state = state * 1664525u + 1013904223u;
            // Each sample takes a linear congruential step modulo 2^32. The top 8 bits (0..255),
            // modulo 220, plus 16 land in 16..235; for example 250 becomes 46.
            y.row(row)[x] = uint8_t(16 + (state >> 24) % 220);
        }
    }
    return withChroma(frame);
}

FramePtr textLikeFrame(int width, int height, int offset) {
    FramePtr frame = Frame::create(width, height, PixelFormat::nv12VideoRange);
    MutablePlaneView y = frame->mutablePlane(0);
    for (int row = 0; row < y.height; ++row) {
        const int r = row + offset;
        for (int x = 0; x < y.width; ++x) {
            // 8-row text lines with 1-pixel strokes in a pseudo-random glyph pattern.
            const int line = r / 10;
            const int inLine = r % 10;
            const uint32_t glyph = uint32_t(line * 131 + x / 6) * 2246822519u;
            const bool stroke = inLine < 8 && ((glyph >> ((inLine * 6 + x % 6) % 29)) & 1) && (x % 6) != 5;
            y.row(row)[x] = stroke ? 30 : 225;
        }
    }
    return withChroma(frame);
}

FramePtr motionFrame(int width, int height, int index) {
    FramePtr frame = Frame::create(width, height, PixelFormat::nv12VideoRange);
    MutablePlaneView y = frame->mutablePlane(0);
    for (int row = 0; row < y.height; ++row) {
        const int yy = row + 2 * index;
        for (int x = 0; x < y.width; ++x) {
            const int xx = x + 5 * index;
            // Grain that changes every frame, as in camera video.
            const uint32_t grain =
                (uint32_t(x) * 73856093u ^ uint32_t(row) * 19349663u ^ uint32_t(index) * 83492791u) * 2654435761u;
            // A sine-cosine relief of ±60 and a -16..15 texture term follow the shifted
            // coordinates. The -8..7 grain is hashed from the unshifted x, row and index.
            const int v = 128 + int(60 * std::sin(xx * 0.05) * std::cos(yy * 0.07)) + ((xx * 7 ^ yy * 13) & 31) - 16 +
                          int(grain >> 28) - 8;
            y.row(row)[x] = uint8_t(std::clamp(v, 16, 235));
        }
    }
    return withChroma(frame);
}

}  // namespace telvoria::test
