#include "MotionSearchChoice.h"

#include <algorithm>

namespace telvoria {

MotionSearch MotionSearchChoice::next(MonoTime time, float changedShare) {
    const bool afterPause = !lastFrame_ || time < *lastFrame_ || time - *lastFrame_ >= kPause;
    lastFrame_ = time;
    return afterPause && changedShare >= kLargeShare ? MotionSearch::quick : MotionSearch::wide;
}

float changedShare(std::span<const DirtyRect> rects, int width, int height) {
    if (rects.empty() || width <= 0 || height <= 0) return 1.0f;
    // Merged rectangles barely overlap; where they do, the sum errs towards
    // large, which only costs the wide search's gains on that frame.
    double covered = 0;
    for (const DirtyRect& r : rects) {
        const double w = std::clamp(double(width) - r.x, 0.0, double(r.w));
        const double h = std::clamp(double(height) - r.y, 0.0, double(r.h));
        covered += w * h;
    }
    return float(std::min(1.0, covered / (double(width) * double(height))));
}

}  // namespace telvoria
