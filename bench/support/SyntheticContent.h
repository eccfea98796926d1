#pragma once
// Synthetic NV12 pictures for the frame-path benchmarks: the two kinds of
// content a screen sender meets, each as frame i of an endless sequence.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "frame/Frame.h"

namespace telvoria::bench {

enum class Content { scrollingText, motion };

inline const char* contentName(Content content) {
    return content == Content::scrollingText ? "scrollingText" : "motion";
}

// Scrolling text: a page of 1-pixel text strokes scrolling up 3 rows a frame,
// with a static side bar, so most of the picture moves by whole rows.
// Motion: a textured picture panning diagonally, 5 px a frame, with fine
// detail that the encoder has to track.
inline void paint(Content content, const FramePtr& frame, int i) {
    MutablePlaneView y = frame->mutablePlane(0);
    MutablePlaneView uv = frame->mutablePlane(1);
    if (content == Content::scrollingText) {
        for (int row = 0; row < y.height; ++row) {
            const int r = row + 3 * i;
            uint8_t* out = y.row(row);
            for (int x = 0; x < y.width; ++x) {
                if (x < y.width / 8) {
                    out[x] = 60;
                    continue;
                }
                const int inLine = r % 18;
                const uint32_t glyph = uint32_t((r / 18) * 131 + x / 9) * 2246822519u;
                const bool stroke = inLine < 12 && ((glyph >> ((inLine * 9 + x % 9) % 29)) & 1) && (x % 9) < 7;
                out[x] = stroke ? 30 : 230;
            }
        }
        for (int row = 0; row < uv.height; ++row) std::memset(uv.row(row), 128, size_t(uv.width) * 2);
        return;
    }
    const int dx = 5 * i;
    const int dy = 2 * i;
    for (int row = 0; row < y.height; ++row) {
        uint8_t* out = y.row(row);
        const int yy = row + dy;
        for (int x = 0; x < y.width; ++x) {
            const int xx = x + dx;
            const int v = 128 + int(60 * std::sin(xx * 0.013) * std::cos(yy * 0.021)) + ((xx * 7 ^ yy * 13) & 31) - 16;
            out[x] = uint8_t(std::clamp(v, 16, 235));
        }
    }
    for (int row = 0; row < uv.height; ++row) {
        uint8_t* out = uv.row(row);
        for (int x = 0; x < uv.width; ++x) {
            out[2 * x] = uint8_t(128 + ((x + dx / 2) / 40 % 2 ? 20 : -20));
            out[2 * x + 1] = uint8_t(128 + ((row + dy / 2) / 30 % 2 ? 15 : -15));
        }
    }
}

}  // namespace telvoria::bench
