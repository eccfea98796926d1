#include "session/FrameFitter.h"

#include "frame/NV12CenterCrop.h"

namespace telvoria {

namespace Crop = NV12CenterCrop;

void FrameFitter::reset() {
    for (auto& slot : pool_) slot.reset();
    cropScratch_.reset();
    poolIdx_ = 0;
}

FramePtr FrameFitter::fitOrLetterbox(const FramePtr& frame, int width, int height, FramePtr& slot) {
    if (frame->width() == width && frame->height() == height) return frame;
    if (auto boxed = Crop::letterbox(frame, width, height, slot)) return boxed;
    if (auto stretched = Crop::stretch(frame, width, height, slot)) return stretched;
    return frame;
}

FramePtr FrameFitter::stretchWhole(const FramePtr& frame, int width, int height, FramePtr& slot) {
    auto stretched = Crop::stretch(frame, width, height, slot);
    return stretched ? stretched : frame;
}

FramePtr FrameFitter::fit(const FramePtr& frame, DisplayFitMode mode, int width, int height,
                          const std::optional<PixelRect>& stretchContent) {
    poolIdx_ = (poolIdx_ + 1) % kSlots;
    FramePtr& slot = pool_[poolIdx_];
    const int fw = frame->width();
    const int fh = frame->height();
    switch (mode) {
        case DisplayFitMode::fit:
            return fitOrLetterbox(frame, width, height, slot);
        case DisplayFitMode::fill:
            if (fh > height || fw > width) {
                const int x = ((fw - width) / 2) & ~1;
                const int y = ((fh - height) / 2) & ~1;
                auto cropped = Crop::crop(frame, x, y, width, height, slot);
                return cropped ? cropped : frame;
            }
            return fitOrLetterbox(frame, width, height, slot);
        case DisplayFitMode::stretch: {
            const PixelRect whole{0, 0, width, height};
            if (!stretchContent || *stretchContent == whole) return stretchWhole(frame, width, height, slot);
            const auto& c = *stretchContent;
            auto cropped = Crop::crop(frame, c.x, c.y, c.width, c.height, cropScratch_);
            if (!cropped) return stretchWhole(frame, width, height, slot);
            auto stretched = Crop::stretch(cropped, width, height, slot);
            return stretched ? stretched : cropped;
        }
    }
    return frame;
}

}  // namespace telvoria
