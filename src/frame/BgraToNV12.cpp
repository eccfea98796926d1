#include "frame/BgraToNV12.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include <algorithm>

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

// The picture's place in a frame, in luma pixels and in chroma pairs.
// Chroma covers every 2x2 block the picture touches; where the picture
// starts on an odd column or row that block takes the picture's colour.
struct Placement {
    PixelRect luma;
    PixelRect chroma;
};
Placement placement(PixelSize image, PixelSize frame) {
    const PixelRect r = fitRect(image, frame);
    const int cx = r.x / 2;
    const int cy = r.y / 2;
    return {r, {cx, cy, (r.x + r.width + 1) / 2 - cx, (r.y + r.height + 1) / 2 - cy}};
}

bool isIdentity(PixelSize image, const PixelRect& r) {
    return r.width == image.width && r.height == image.height && r.x % 2 == 0 && r.y % 2 == 0;
}

// A picture of exactly half the image (a 3840x2160 desktop into 1920x1080)
// on whole chroma blocks: the image is box-halved in BGRA and the half
// converted. That moves 4 bytes per source pixel through one pass instead of
// converting every source pixel and scaling the result, and each 4x4 block
// of the image makes its own 2x2 block of the frame, so a damaged part is
// converted alone with no kept state.
bool isHalving(PixelSize image, const PixelRect& r) {
    return r.width * 2 == image.width && r.height * 2 == image.height && image.width % 4 == 0 &&
           image.height % 4 == 0 && r.x % 2 == 0 && r.y % 2 == 0;
}

// Grows the rectangle to even edges, clipped to the frame.
PixelRect evenOut(PixelRect r, int frameWidth, int frameHeight) {
    const int x0 = std::max(0, r.x & ~1);
    const int y0 = std::max(0, r.y & ~1);
    const int x1 = std::min(frameWidth, (r.x + r.width + 1) & ~1);
    const int y1 = std::min(frameHeight, (r.y + r.height + 1) & ~1);
    return {x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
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

    const Placement place = placement({image.width, image.height}, {w, h});
    const PixelRect& r = place.luma;
    const int cx = place.chroma.x;
    const int cy = place.chroma.y;
    const int cw = place.chroma.width;
    const int ch = place.chroma.height;
    MutablePlaneView luma = dst->mutablePlane(0);
    MutablePlaneView chroma = dst->mutablePlane(1);
    PlaneOps::fillOutside(luma, r.x, r.y, r.width, r.height, 1, kBlackLuma);
    PlaneOps::fillOutside(chroma, cx, cy, cw, ch, 2, kNeutralChroma);

    MutablePlaneView lumaRect = PlaneOps::region(luma, r.x, r.y, r.width, r.height, 1);
    MutablePlaneView chromaRect = PlaneOps::region(chroma, cx, cy, cw, ch, 2);
    if (isIdentity({image.width, image.height}, r)) {
        convertWhole(image, lumaRect, chromaRect);
        return dst;
    }
    if (isHalving({image.width, image.height}, r)) {
        return convertHalved(image, lumaRect, chromaRect) ? dst : nullptr;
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

bool BgraToNV12::convertHalved(const BgraImage& image, MutablePlaneView luma, MutablePlaneView chroma) {
    const int halfWidth = image.width / 2;
    const int halfHeight = image.height / 2;
    const size_t bytes = size_t(halfWidth) * size_t(halfHeight) * 4;
    if (halved_.size() < bytes) halved_.resize(bytes);
    if (libyuv::ARGBScale(image.data, image.bytesPerRow, image.width, image.height, halved_.data(), halfWidth * 4,
                          halfWidth, halfHeight, libyuv::kFilterBox) != 0)
        return false;
    convertWhole({halved_.data(), halfWidth, halfHeight, halfWidth * 4}, luma, chroma);
    return true;
}

bool BgraToNV12::canUpdate(PixelSize image, PixelSize frame) {
    const int w = evenDown(frame.width);
    const int h = evenDown(frame.height);
    if (image.width < 1 || image.height < 1 || w < 2 || h < 2) return false;
    const Placement place = placement(image, {w, h});
    if (isIdentity(image, place.luma) || isHalving(image, place.luma)) return true;
    const PixelSize chroma{(image.width + 1) / 2, (image.height + 1) / 2};
    auto planeCan = [](PixelSize from, PixelSize to) {
        const bool halving = to.width * 2 == from.width && to.height * 2 == from.height;
        return halving || (to.width * 2 >= from.width && to.height * 2 >= from.height);
    };
    return planeCan(image, {place.luma.width, place.luma.height}) &&
           planeCan(chroma, {place.chroma.width, place.chroma.height});
}

std::optional<PixelRect> BgraToNV12::update(const BgraImage& pixels, PixelRect area, PixelSize imageSize,
                                            Frame& frame) {
    if (!pixels.data || area.width < 1 || area.height < 1 || area.x % 2 || area.y % 2 || area.x < 0 || area.y < 0 ||
        area.x + area.width > imageSize.width || area.y + area.height > imageSize.height ||
        pixels.width != area.width || pixels.height != area.height ||
        int64_t(pixels.bytesPerRow) < int64_t(area.width) * 4)
        return std::nullopt;
    if (frame.pixelFormat() != PixelFormat::nv12VideoRange || frame.width() % 2 || frame.height() % 2)
        return std::nullopt;
    if (!canUpdate(imageSize, {frame.width(), frame.height()})) return std::nullopt;
    const Placement place = placement(imageSize, {frame.width(), frame.height()});
    const PixelRect& r = place.luma;
    MutablePlaneView luma = frame.mutablePlane(0);
    MutablePlaneView chroma = frame.mutablePlane(1);

    if (isIdentity(imageSize, r)) {
        convertWhole(pixels, PlaneOps::region(luma, r.x + area.x, r.y + area.y, area.width, area.height, 1),
                     PlaneOps::region(chroma, (r.x + area.x) / 2, (r.y + area.y) / 2, (area.width + 1) / 2,
                                      (area.height + 1) / 2, 2));
        return PixelRect{r.x + area.x, r.y + area.y, area.width, area.height};
    }
    if (isHalving(imageSize, r)) {
        // Whole 4x4 blocks of the image, so the half lands on whole chroma blocks.
        if (area.x % 4 || area.y % 4 || area.width % 4 || area.height % 4) return std::nullopt;
        const PixelRect half{r.x + area.x / 2, r.y + area.y / 2, area.width / 2, area.height / 2};
        if (!convertHalved(pixels, PlaneOps::region(luma, half.x, half.y, half.width, half.height, 1),
                           PlaneOps::region(chroma, half.x / 2, half.y / 2, half.width / 2, half.height / 2, 2)))
            return std::nullopt;
        return half;
    }

    // Scaled: the kept full-size conversion takes the change, then only the
    // part of the frame it reaches is scaled again from it.
    if (!fullSize_ || fullSize_->width() != imageSize.width || fullSize_->height() != imageSize.height) {
        return std::nullopt;
    }
    MutablePlaneView fullLuma = fullSize_->mutablePlane(0);
    MutablePlaneView fullChroma = fullSize_->mutablePlane(1);
    const PixelRect chromaArea{area.x / 2, area.y / 2, (area.width + 1) / 2, (area.height + 1) / 2};
    convertWhole(pixels, PlaneOps::region(fullLuma, area.x, area.y, area.width, area.height, 1),
                 PlaneOps::region(fullChroma, chromaArea.x, chromaArea.y, chromaArea.width, chromaArea.height, 2));
    const auto lumaDone = PlaneOps::scaleChanged(
        fullLuma, PlaneOps::region(luma, r.x, r.y, r.width, r.height, 1), 1, area);
    const PixelRect& c = place.chroma;
    const auto chromaDone = lumaDone ? PlaneOps::scaleChanged(
                                           fullChroma, PlaneOps::region(chroma, c.x, c.y, c.width, c.height, 2), 2,
                                           chromaArea)
                                     : std::nullopt;
    if (!lumaDone || !chromaDone) return std::nullopt;
    const PixelRect lumaPart{r.x + lumaDone->x, r.y + lumaDone->y, lumaDone->width, lumaDone->height};
    const PixelRect chromaPart{2 * (c.x + chromaDone->x), 2 * (c.y + chromaDone->y), 2 * chromaDone->width,
                               2 * chromaDone->height};
    return evenOut(unite(lumaPart, chromaPart), frame.width(), frame.height());
}

}  // namespace telvoria
