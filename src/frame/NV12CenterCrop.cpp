/*
 * Resizes or cuts NV12 frames into caller-owned reuse slots. Each operation validates its input,
 * returns the input itself when the result would be identical, gets a destination through
 * destinationFrom and writes both planes through PlaneOps. The chroma plane is always addressed at
 * half the luma coordinates and sizes, so sizes and offsets are forced even to make that halving
 * exact.
 */
#include "frame/NV12CenterCrop.h"

#include <algorithm>

#include "PlaneOps.h"
#include "frame/Rounding.h"

namespace telvoria::NV12CenterCrop {

namespace {

constexpr uint8_t kBlackLuma = 16;
constexpr uint8_t kNeutralChroma = 128;

// Reuses the slot's frame when size and format match; otherwise the new frame is stored in the
// slot only when creation succeeds, so a failure returns nullptr and leaves the old frame in
// place.
FramePtr destinationFrom(FramePtr& slot, int width, int height, PixelFormat format) {
    if (slot && slot->width() == width && slot->height() == height && slot->pixelFormat() == format) return slot;
    FramePtr created = Frame::create(width, height, format);
    if (created) slot = created;
    return created;
}

bool hasPlanes(const Frame& frame) { return frame.plane(0).data && frame.plane(1).data; }

// Scales the whole input into the destination's rectangle at (x, y), x and y
// even, sizes even, so the chroma rectangle is exactly half of it.
void scaleInto(const Frame& input, Frame& dst, int x, int y, int width, int height) {
    PlaneOps::scaleNV12(input.plane(0), input.plane(1),
                        PlaneOps::region(dst.mutablePlane(0), x, y, width, height, 1),
                        PlaneOps::region(dst.mutablePlane(1), x / 2, y / 2, width / 2, height / 2, 2));
}

}  // namespace

FramePtr copy(const FramePtr& frame, FramePtr& reuse) {
    if (!frame || !isNV12(frame->pixelFormat()) || frame->width() <= 0 || frame->height() <= 0) return nullptr;
    // An odd side loses its last row or column (1921x1081 becomes 1920x1080), so the chroma
    // rectangle is exactly w/2 x h/2.
    const int w = evenDown(frame->width());
    const int h = evenDown(frame->height());
    FramePtr dst = destinationFrom(reuse, w, h, frame->pixelFormat());
    if (!dst) return nullptr;
    // The slot may already hold the input itself; copying it onto itself is pointless, so it is
    // returned as is.
    if (dst == frame) return frame;
    if (!hasPlanes(*frame)) return nullptr;
    PlaneOps::copy(frame->plane(0), PlaneOps::region(dst->mutablePlane(0), 0, 0, w, h, 1), 1);
    PlaneOps::copy(frame->plane(1), PlaneOps::region(dst->mutablePlane(1), 0, 0, w / 2, h / 2, 2), 2);
    return dst;
}

FramePtr stretch(const FramePtr& frame, int width, int height, FramePtr& reuse) {
    if (!frame || frame->width() <= 0 || frame->height() <= 0 || width <= 1 || height <= 1) return nullptr;
    const int w = evenDown(width);
    const int h = evenDown(height);
    // Checked before the format, so a frame of any format already at the target size passes
    // unchanged.
    if (frame->width() == w && frame->height() == h) return frame;
    if (!isNV12(frame->pixelFormat()) || !hasPlanes(*frame)) return nullptr;
    FramePtr dst = destinationFrom(reuse, w, h, frame->pixelFormat());
    if (!dst) return nullptr;
    scaleInto(*frame, *dst, 0, 0, w, h);
    return dst;
}

FramePtr letterbox(const FramePtr& frame, int width, int height, FramePtr& reuse) {
    if (!frame || frame->width() < 1 || frame->height() < 1 || width < 2 || height < 2) return nullptr;
    const int w = evenDown(width);
    const int h = evenDown(height);
    const int inW = frame->width();
    const int inH = frame->height();
    if (inW == w && inH == h) return frame;

    // The smaller ratio keeps the whole picture inside: 1920x1080 into 1280x1024 gives s =
    // min(0.667, 0.948), so sw = 1280 and sh = 720.
    const double s = std::min(double(w) / inW, double(h) / inH);
    auto fitted = [s](int side, int limit) {
        // Each side is rounded, forced even and capped at the frame side; anything under 3 becomes
        // 2, the smallest even size.
        const int v = std::min(evenDown(roundToInt(side * s)), limit);
        return v < 3 ? 2 : v;
    };
    const int sw = fitted(inW, w);
    const int sh = fitted(inH, h);

    if (!isNV12(frame->pixelFormat())) {
        // Only an input already at the scaled size passes, unchanged, as a
        // stretch to that size would return it untouched.
        return inW == sw && inH == sh ? frame : nullptr;
    }
    if (sw == w && sh == h) return stretch(frame, w, h, reuse);
    if (!hasPlanes(*frame)) return nullptr;

    FramePtr dst = destinationFrom(reuse, w, h, frame->pixelFormat());
    if (!dst) {
        // No full-size frame: the scaled picture alone is the best we have.
        FramePtr intermediate;
        FramePtr scaled = stretch(frame, sw, sh, intermediate);
        return scaled ? scaled : stretch(frame, w, h, reuse);
    }

    // Even offsets keep the chroma offset exactly half; in the example yOff = (1024 - 720) / 2 =
    // 152 and xOff = 0.
    const int xOff = evenDown((w - sw) / 2);
    const int yOff = evenDown((h - sh) / 2);
    // Only the area outside the picture's rectangle is painted, so the scale below writes every
    // remaining pixel once.
    PlaneOps::fillOutside(dst->mutablePlane(0), xOff, yOff, sw, sh, 1, kBlackLuma);
    PlaneOps::fillOutside(dst->mutablePlane(1), xOff / 2, yOff / 2, sw / 2, sh / 2, 2, kNeutralChroma);
    scaleInto(*frame, *dst, xOff, yOff, sw, sh);
    return dst;
}

FramePtr crop(const FramePtr& frame, int x, int y, int width, int height, FramePtr& reuse) {
    if (!frame) return nullptr;
    // Negative coordinates round further down and are then clamped: x = -3 becomes -4, then 0.
    const int x0 = std::max(0, evenDown(x));
    const int y0 = std::max(0, evenDown(y));
    if (width <= 1 || height <= 1) return nullptr;
    const int cw = evenDown(width);
    const int ch = evenDown(height);
    // The sums are widened to 64 bits so a huge offset plus size cannot overflow before the bounds
    // check.
    if (int64_t(x0) + cw > frame->width() || int64_t(y0) + ch > frame->height()) return nullptr;
    if (x0 == 0 && y0 == 0 && cw == frame->width() && ch == frame->height()) return frame;
    if (!isNV12(frame->pixelFormat()) || !hasPlanes(*frame)) return nullptr;
    FramePtr dst = destinationFrom(reuse, cw, ch, frame->pixelFormat());
    if (!dst) return nullptr;
    PlaneOps::copy(PlaneOps::region(frame->plane(0), x0, y0, cw, ch, 1), dst->mutablePlane(0), 1);
    PlaneOps::copy(PlaneOps::region(frame->plane(1), x0 / 2, y0 / 2, cw / 2, ch / 2, 2), dst->mutablePlane(1), 2);
    return dst;
}

}  // namespace telvoria::NV12CenterCrop
