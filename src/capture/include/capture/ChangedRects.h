#pragma once
// Damage on the root window, turned into the changed rectangles of a
// delivered frame: clipped to the captured monitor and scaled onto the
// place the picture has in the frame.

#include <vector>

#include "frame/ContentLayout.h"
#include "media/DirtyRect.h"

namespace telvoria {

// More rectangles than this become their bounding box: past a few dozen the
// receiver gains nothing from the detail.
inline constexpr size_t kMaxChangedRects = 64;

// `damage` in root pixels; `monitor` the captured area of the root;
// `picture` where the monitor lands in a frame of `frame` size. Each result
// grows by one frame pixel on every side (scaling spreads a changed pixel
// into its neighbours) and is clipped to the frame. `out` is cleared first.
void mapChangedRects(const std::vector<PixelRect>& damage, PixelRect monitor, PixelRect picture, PixelSize frame,
                     std::vector<RectF>& out);

}  // namespace telvoria
