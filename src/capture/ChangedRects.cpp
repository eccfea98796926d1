/*
 * Maps damaged screen rectangles into frame coordinates: each is clipped to the monitor, scaled by
 * the picture's size over the monitor's, padded by one pixel on every side and clipped to the
 * frame; past kMaxChangedRects they collapse into one bounding box.
 */
#include "capture/ChangedRects.h"

#include <algorithm>
#include <cmath>

namespace telvoria {

void mapChangedRects(const std::vector<PixelRect>& damage, PixelRect monitor, PixelRect picture, PixelSize frame,
                     std::vector<RectF>& out) {
    out.clear();
    // A monitor or frame without pixels yields an empty list, which also keeps the scale factors
    // from dividing by zero.
    if (monitor.width < 1 || monitor.height < 1 || frame.width < 1 || frame.height < 1) return;
    const double sx = double(picture.width) / monitor.width;
    const double sy = double(picture.height) / monitor.height;
    for (const PixelRect& d : damage) {
        const int x0 = std::max(d.x, monitor.x);
        const int y0 = std::max(d.y, monitor.y);
        const int x1 = std::min(d.x + d.width, monitor.x + monitor.width);
        const int y1 = std::min(d.y + d.height, monitor.y + monitor.height);
        if (x0 >= x1 || y0 >= y1) continue;
        // Example: a monitor 3840 wide onto a picture 1920 wide at x 0 gives sx 0.5; damage
        // spanning x 100 to 301 maps to floor(50)-1 = 49 and ceil(150.5)+1 = 152.
        const double fx0 = std::max(0.0, std::floor(picture.x + (x0 - monitor.x) * sx) - 1);
        const double fy0 = std::max(0.0, std::floor(picture.y + (y0 - monitor.y) * sy) - 1);
        const double fx1 = std::min(double(frame.width), std::ceil(picture.x + (x1 - monitor.x) * sx) + 1);
        const double fy1 = std::min(double(frame.height), std::ceil(picture.y + (y1 - monitor.y) * sy) + 1);
        if (fx0 >= fx1 || fy0 >= fy1) continue;
        out.push_back({fx0, fy0, fx1 - fx0, fy1 - fy0});
    }
    if (out.size() <= kMaxChangedRects) return;
    RectF box = out.front();
    double right = box.x + box.width;
    double bottom = box.y + box.height;
    for (const RectF& r : out) {
        box.x = std::min(box.x, r.x);
        box.y = std::min(box.y, r.y);
        right = std::max(right, r.x + r.width);
        bottom = std::max(bottom, r.y + r.height);
    }
    box.width = right - box.x;
    box.height = bottom - box.y;
    out.assign(1, box);
}

}  // namespace telvoria
