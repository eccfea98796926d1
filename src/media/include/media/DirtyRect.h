#pragma once
// A changed region of the output frame, in pixels; w and h are at least 1.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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

// Rounds the rectangles to pixels and, while there are more than maxCount,
// replaces the pair with the smallest bounding box by that box. Untouched
// rectangles keep their order and merged boxes follow in creation order.
// A maxCount of 0 is taken as 1.
std::vector<DirtyRect> mergeDirtyRects(std::span<const RectF> rects, size_t maxCount);

}  // namespace telvoria
