#include "frame/BgraToNV12.h"

#include <libyuv/convert_from_argb.h>

#include "frame/ContentLayout.h"
#include "PlaneOps.h"
#include "frame/Rounding.h"

namespace telvoria {

namespace {
constexpr uint8_t kBlackLuma = 16;
constexpr uint8_t kNeutralChroma = 128;

// libyuv's "ARGB" is a little-endian word, i.e. B, G, R, A in memory, which
// is the X11 byte order. Its matrix is BT.601 video range.
void convertWhole(const BgraImage& image, MutablePlaneView luma, MutablePlaneView chroma) {
    libyuv::ARGBToNV12(image.data, image.bytesPerRow, luma.data, luma.bytesPerRow, chroma.data, chroma.bytesPerRow,
                       image.width, image.height);
}
}  // namespace

FramePtr BgraToNV12::convert(const BgraImage& image, int width, int height, FramePtr& reuse) {
    if (!image.data || image.width < 1 || image.height < 1 || image.width > Frame::kMaxSide ||
        image.height > Frame::kMaxSide || int64_t(image.bytesPerRow) < int64_t(image.width) * 4)
        return nullptr;
    const int w = evenDown(width);
    const int h = evenDown(height);
    if (w < 2 || h < 2) return nullptr;
    FramePtr dst = reuse;
    if (!dst || dst->width() != w || dst->height() != h || dst->pixelFormat() != PixelFormat::nv12VideoRange) {
        dst = Frame::create(w, h, PixelFormat::nv12VideoRange);
        if (!dst) return nullptr;
        reuse = dst;
    }

    const PixelRect r = fitRect({image.width, image.height}, {w, h});
    // Chroma covers every 2x2 block the picture touches; where the picture
    // starts on an odd column or row that block takes the picture's colour.
    const int cx = r.x / 2;
    const int cy = r.y / 2;
    const int cw = (r.x + r.width + 1) / 2 - cx;
    const int ch = (r.y + r.height + 1) / 2 - cy;
    MutablePlaneView luma = dst->mutablePlane(0);
    MutablePlaneView chroma = dst->mutablePlane(1);
    PlaneOps::fillOutside(luma, r.x, r.y, r.width, r.height, 1, kBlackLuma);
    PlaneOps::fillOutside(chroma, cx, cy, cw, ch, 2, kNeutralChroma);

    MutablePlaneView lumaRect = PlaneOps::region(luma, r.x, r.y, r.width, r.height, 1);
    MutablePlaneView chromaRect = PlaneOps::region(chroma, cx, cy, cw, ch, 2);
    if (r.width == image.width && r.height == image.height && r.x % 2 == 0 && r.y % 2 == 0) {
        convertWhole(image, lumaRect, chromaRect);
        return dst;
    }

    // Converting first and scaling the NV12 result moves 1.5 bytes per pixel
    // through the scaler instead of 4, which measures faster than scaling
    // the BGRA image and converting the smaller result.
    if (!fullSize_ || fullSize_->width() != image.width || fullSize_->height() != image.height) {
        fullSize_ = Frame::create(image.width, image.height, PixelFormat::nv12VideoRange);
        if (!fullSize_) return nullptr;
    }
    convertWhole(image, fullSize_->mutablePlane(0), fullSize_->mutablePlane(1));
    PlaneOps::scaleNV12(fullSize_->plane(0), fullSize_->plane(1), lumaRect, chromaRect);
    return dst;
}

}  // namespace telvoria
