#pragma once
// Where the captured picture lands inside a receiver's frame, the size the
// capture must deliver for that, and the mapping of pointer positions from
// the display's pixels into the frame's. Every position and size here is in
// pixels with the origin at the top-left corner, y growing downwards.

#include <cstdint>
#include <optional>
#include <string>

#include "frame/DisplayFitMode.h"

namespace telvoria {

struct PixelSize {
    int width = 0;
    int height = 0;
    friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// The smallest rectangle holding both; an empty one (no width or height)
// adds nothing.
PixelRect unite(const PixelRect& a, const PixelRect& b);

struct CursorMapping {
    int32_t x = 0;
    int32_t y = 0;
    bool inFrame = false;
    friend bool operator==(const CursorMapping&, const CursorMapping&) = default;
};

// Output coordinates have their origin at the top-left; contentX/Y are
// negative when the picture is larger than the frame (fill).
struct ContentLayout {
    int sourceWidth = 0;
    int sourceHeight = 0;
    int outputWidth = 0;
    int outputHeight = 0;
    int contentX = 0;
    int contentY = 0;
    int contentW = 0;
    int contentH = 0;
    double scaleX = 1;  // output pixels per source pixel
    double scaleY = 1;
    friend bool operator==(const ContentLayout&, const ContentLayout&) = default;

    // A pointer position in the source's pixels (relative to its top-left
    // corner; it may lie outside the source) to output pixels. Stretched
    // layouts clamp into the frame and always report inFrame; the others
    // report whether the position lands in the frame.
    CursorMapping mapCursor(int sourceX, int sourceY) const;
};

// The aspect-correct picture of a source centred in a frame: the scale is the
// smaller of the two side ratios, sides rounded, offsets halved with integer
// division. Sides below 1 count as 1.
PixelRect fitRect(PixelSize source, PixelSize frame);

struct LayoutPlan {
    ContentLayout layout;
    PixelSize capture;                     // what the capture must deliver
    std::optional<PixelRect> stretchContent;  // stretch only: the picture inside the captured frame
    friend bool operator==(const LayoutPlan&, const LayoutPlan&) = default;
};

LayoutPlan computeLayout(PixelSize source, PixelSize output, DisplayFitMode mode);

}  // namespace telvoria
