/*
 * Converts NV12 frames to the output size by one of three fit modes, using NV12CenterCrop to
 * letterbox, stretch and crop. fit rotates through a pool of output slots so successive calls
 * write into different buffers, and two scratch buffers hold intermediate stretched or cropped
 * frames. When a step fails, the result falls back to a simpler fit or to the input frame itself.
 */
#include "session/FrameFitter.h"

#include <algorithm>

#include "frame/NV12CenterCrop.h"
#include "frame/Rounding.h"

namespace telvoria {

namespace Crop = NV12CenterCrop;

namespace {

// The picture area moved to a frame of another size, in proportion.
PixelRect scaledArea(const PictureArea& area, int frameWidth, int frameHeight) {
    // For example, picture {100, 50, 800, 450} in a 1000×500 frame, moved to 2000×1000, becomes
    // {200, 100, 1600, 900}. A zero-sized source frame is treated as size 1 so there is no
    // division by zero.
    if (area.frame.width == frameWidth && area.frame.height == frameHeight) return area.picture;
    const double sx = double(frameWidth) / std::max(area.frame.width, 1);
    const double sy = double(frameHeight) / std::max(area.frame.height, 1);
    return {roundToInt(area.picture.x * sx), roundToInt(area.picture.y * sy), roundToInt(area.picture.width * sx),
            roundToInt(area.picture.height * sy)};
}

}  // namespace

void FrameFitter::reset() {
    for (auto& slot : pool_) slot.reset();
    cropScratch_.reset();
    coverScratch_.reset();
    poolIdx_ = 0;
}

FramePtr FrameFitter::fitOrLetterbox(const FramePtr& frame, int width, int height, FramePtr& slot) {
    // Attempts run in order: unchanged size, letterbox, stretch, then the input as it is.
    if (frame->width() == width && frame->height() == height) return frame;
    if (auto boxed = Crop::letterbox(frame, width, height, slot)) return boxed;
    if (auto stretched = Crop::stretch(frame, width, height, slot)) return stretched;
    return frame;
}

FramePtr FrameFitter::cover(const FramePtr& frame, int width, int height, FramePtr& slot) {
    const int fw = frame->width();
    const int fh = frame->height();
    const int w = evenDown(width);
    const int h = evenDown(height);
    // The frame at the smallest size that covers the output with its aspect
    // kept; a capture planned for fill already has it.
    const double s = std::max(double(w) / fw, double(h) / fh);
    const int cw = std::max(evenDown(roundToInt(fw * s)), w);
    const int ch = std::max(evenDown(roundToInt(fh * s)), h);
    if (cw == w && ch == h) return stretchWhole(frame, w, h, slot);
    FramePtr covering = frame;
    if (cw != fw || ch != fh) {
        covering = Crop::stretch(frame, cw, ch, coverScratch_);
        if (!covering) return fitOrLetterbox(frame, width, height, slot);
    }
    // Offsets are centred and rounded down to even, matching NV12's 2×2 chroma sampling.
    auto cropped = Crop::crop(covering, ((cw - w) / 2) & ~1, ((ch - h) / 2) & ~1, w, h, slot);
    return cropped ? cropped : frame;
}

FramePtr FrameFitter::stretchWhole(const FramePtr& frame, int width, int height, FramePtr& slot) {
    auto stretched = Crop::stretch(frame, width, height, slot);
    return stretched ? stretched : frame;
}

FramePtr FrameFitter::fit(const FramePtr& frame, DisplayFitMode mode, int width, int height,
                          const std::optional<PictureArea>& stretchContent) {
    // The index advances before use, so consecutive calls get different slots, cycling through
    // kSlots of them.
    poolIdx_ = (poolIdx_ + 1) % kSlots;
    FramePtr& slot = pool_[poolIdx_];
    switch (mode) {
        case DisplayFitMode::fit:
            return fitOrLetterbox(frame, width, height, slot);
        case DisplayFitMode::fill:
            // Frames under 2 pixels on a side skip cover and are fitted as in fit mode.
            if (frame->width() < 2 || frame->height() < 2) return fitOrLetterbox(frame, width, height, slot);
            return cover(frame, width, height, slot);
        case DisplayFitMode::stretch: {
            if (!stretchContent) return stretchWhole(frame, width, height, slot);
            const PixelRect c = scaledArea(*stretchContent, frame->width(), frame->height());
            // A content area covering the whole frame would crop to an identical copy, so the
            // frame is stretched directly.
            if (c == PixelRect{0, 0, frame->width(), frame->height()}) return stretchWhole(frame, width, height, slot);
            auto cropped = Crop::crop(frame, c.x, c.y, c.width, c.height, cropScratch_);
            if (!cropped) return stretchWhole(frame, width, height, slot);
            auto stretched = Crop::stretch(cropped, width, height, slot);
            // If the final stretch fails, the cropped content is returned at its own size.
            return stretched ? stretched : cropped;
        }
    }
    return frame;
}

}  // namespace telvoria
