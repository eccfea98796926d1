#pragma once
// A changed region of the output frame, in pixels; w and h are at least 1.

#include <cstdint>

namespace telvoria {

struct DirtyRect {
    uint16_t x = 0;
    uint16_t y = 0;
    uint16_t w = 1;
    uint16_t h = 1;
    friend bool operator==(const DirtyRect&, const DirtyRect&) = default;
};

// A rectangle in floating-point output-frame pixels, as capture reports it.
struct RectF {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

}  // namespace telvoria
