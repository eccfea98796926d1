#pragma once
// Where the pointer lands in a receiver's frame: a point on the root window
// is made local to the monitor it is on and mapped by the layout. Both are
// in pixels with a top-left origin, so nothing is scaled or flipped on the
// way in.

#include <optional>
#include <vector>

#include "pointer/PointerSource.h"
#include "frame/ContentLayout.h"

namespace telvoria {

struct PointerPlacement {
    int32_t x = 0;  // frame pixels, origin top-left
    int32_t y = 0;
    bool visible = false;
    friend bool operator==(const PointerPlacement&, const PointerPlacement&) = default;
};

// Frames are half-open: a monitor at x 0 and 1280 pixels wide holds x 0 to
// 1279.
bool screenContains(const PixelRect& frame, RootPoint p);

// The reference monitor is the first that holds `p`, else the primary, else
// the first; `p` is taken relative to its top-left corner (the layout's
// source is the captured monitor's pixels). Without any monitor, `p` counts
// as a point of the layout's source. The pointer is visible when it lands in
// the frame and lies on the captured monitor (any monitor when
// `captureDisplayID` is none).
PointerPlacement placePointer(const ContentLayout& layout, std::optional<uint32_t> captureDisplayID,
                              const std::vector<PointerScreen>& screens, RootPoint p);

}  // namespace telvoria
