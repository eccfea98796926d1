#pragma once
// Where the pointer lands in a receiver's frame: a point on the root window
// (pixels, origin top-left) is made local to the monitor it is on, turned
// into the bottom-left, y-up coordinates the layout's mapping takes, and
// mapped. This is the only place that converts between the two origins.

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
// the first; `p` is taken relative to its top-left corner and flipped with
// its height, in pixels (the layout's source is the captured monitor's
// pixels). Without any monitor, `p` counts as a point of the layout's
// source. The pointer is visible when it lands in
// the frame and lies on the captured monitor (any monitor when
// `captureDisplayID` is none).
PointerPlacement placePointer(const ContentLayout& layout, std::optional<uint32_t> captureDisplayID,
                              const std::vector<PointerScreen>& screens, RootPoint p);

}  // namespace telvoria
