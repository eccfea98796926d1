#pragma once
// Plain pixel buffers drawn with cairo and consumed by the frame writers and
// the user interface. Rows are tightly packed, top row first.

#include <cstdint>
#include <vector>

namespace telvoria {

// 8 bits per channel, R, G, B, A in memory order, colour premultiplied by
// alpha. `pointSize` is the size the image stands for on screen (its pixels
// may be more, on a scaled screen).
struct RgbaImage {
    int width = 0;
    int height = 0;
    double pointSize = 0;
    // Only the alpha counts: the desktop tints the image (a tray icon).
    bool isTemplate = false;
    std::vector<uint8_t> pixels;

    const uint8_t* pixel(int x, int y) const { return pixels.data() + (size_t(y) * size_t(width) + size_t(x)) * 4; }
    bool empty() const { return width <= 0 || height <= 0; }
};

// 8-bit grey, no alpha: text drawn in white on black.
struct GreyBitmap {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;

    uint8_t at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
    bool empty() const { return width <= 0 || height <= 0; }
};

}  // namespace telvoria
