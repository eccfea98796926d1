/*
 * Turns each stream picture into an NV12 frame in a free FrameChain slot and hands it to the
 * sinks. `picture` asks the comparison for changed areas, maps them into output coordinates, then
 * either converts the whole picture or rewrites only the 4-aligned box around the changes. A
 * failed conversion resets both the chain and the comparison. `replayLast` feeds the comparison's
 * kept picture through the same path, but only until the first frame is delivered.
 */
#include "PortalFrames.h"

#include <algorithm>

#include "capture/ChangedRects.h"
#include "core/Log.h"

namespace telvoria {

namespace {

// The bounding box of the areas, widened to multiples of 4 (NV12 chroma
// covers 2x2 blocks; a halving takes 4x4) and clipped to the image.
PixelRect alignedBounds(const std::vector<PixelRect>& areas, PixelSize image) {
    // Expects at least one area; `picture` returns early on an empty list. Example: {5,6,10,3} in
    // a large image gives x0=4, y0=4, x1=(15+3)&~3=16, y1=(9+3)&~3=12, so the result is
    // {4,4,12,8}.
    PixelRect all = areas.front();
    for (const PixelRect& r : areas) all = unite(all, r);
    const int x0 = all.x & ~3, y0 = all.y & ~3;
    const int x1 = std::min((all.x + all.width + 3) & ~3, image.width);
    const int y1 = std::min((all.y + all.height + 3) & ~3, image.height);
    return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

PortalFrames::Outcome PortalFrames::picture(const BgraImage& image, const std::vector<PixelRect>* damage,
                                            MonoTime now) {
    // Output sides are rounded down to even numbers for NV12. For example, 1281x721 becomes
    // 1280x720.
    const PixelSize frameSize{output_.width & ~1, output_.height & ~1};
    const PixelSize imageSize{image.width, image.height};
    if (imageSize.width < 1 || imageSize.height < 1 || frameSize.width < 2 || frameSize.height < 2)
        return Outcome::failed;
    FramePtr* slot = nullptr;
    const FrameChain::Start start = frames_.begin(slot);
    if (start == FrameChain::Start::allHeld) {
        // The last picture stays the one compared with, so the next picture
        // still shows this change.
        if (++drops_ == 1 || drops_ % 100 == 0)
            Log::line("Telvoria capture WARN: frame dropped, all buffers in use (drops=" + std::to_string(drops_) + ")");
        return Outcome::dropped;
    }
    const bool newSize = imageSize.width != imageSize_.width || imageSize.height != imageSize_.height;
    if (newSize) imageSize_ = imageSize;
    // After a size change the kept picture cannot be compared with this one, so the compositor's
    // damage is not passed on.
    diff_.take(image, newSize ? nullptr : damage, changedAreas_);
    // The first frame and the first frame after a resize always cover the whole picture, whatever
    // the comparison found.
    if (first_ || newSize) changedAreas_.assign(1, PixelRect{0, 0, imageSize.width, imageSize.height});
    if (changedAreas_.empty()) return Outcome::unchanged;

    const PixelRect picture = fitRect(imageSize, frameSize);
    const PixelRect whole{0, 0, imageSize.width, imageSize.height};
    mapChangedRects(changedAreas_, whole, picture, frameSize, changed_);
    const bool all = changedAreas_.size() == 1 && changedAreas_.front().width == whole.width &&
                     changedAreas_.front().height == whole.height;
    // The whole picture is converted when everything changed, the size changed, the chain asks for
    // a whole frame, the slot holds no frame yet, or the converter cannot update these sizes in
    // place.
    if (all || newSize || start == FrameChain::Start::whole || !*slot ||
        !BgraToNV12::canUpdate(imageSize, frameSize)) {
        const Outcome made = convertWhole(image, *slot, frameSize);
        if (made != Outcome::delivered) return made;
    } else {
        const PixelRect area = alignedBounds(changedAreas_, imageSize);
        // Points at the box's top-left pixel: `area.y` rows of `bytesPerRow` bytes, plus 4 bytes
        // per pixel for `area.x`. The full row stride is kept, so each row of the part steps over
        // the whole image.
        const BgraImage part{image.data + size_t(area.y) * size_t(image.bytesPerRow) + size_t(area.x) * 4, area.width,
                             area.height, image.bytesPerRow};
        const auto written = converter_.update(part, area, imageSize, **slot);
        // When the in-place update writes nothing, the picture is converted whole instead.
        if (!written) {
            const Outcome made = convertWhole(image, *slot, frameSize);
            if (made != Outcome::delivered) return made;
        } else {
            frames_.commit(*written);
        }
    }
    // Cleared only once a frame is delivered, so `replayLast` still works after drops, failures or
    // unchanged pictures.
    first_ = false;
    sinks_.deliver(*slot, mediaTimeOf(now), changed_);
    return Outcome::delivered;
}

PortalFrames::Outcome PortalFrames::replayLast(MonoTime now) {
    const auto last = diff_.last();
    // Replays only before any frame has gone out, and only when the comparison holds a picture.
    if (!first_ || !last) return Outcome::unchanged;
    return picture(*last, nullptr, now);
}

PortalFrames::Outcome PortalFrames::convertWhole(const BgraImage& image, FramePtr& slot, PixelSize frameSize) {
    if (!converter_.convert(image, frameSize.width, frameSize.height, slot)) {
        // The slot's contents are unknown after a failed conversion, so the chain and the
        // comparison's kept picture are both dropped.
        frames_.reset();
        diff_.forget();
        return Outcome::failed;
    }
    // A whole conversion reports the whole frame as changed, replacing the rectangles mapped
    // earlier.
    changed_.assign(1, RectF{0, 0, double(frameSize.width), double(frameSize.height)});
    frames_.commit({0, 0, frameSize.width, frameSize.height});
    return Outcome::delivered;
}

}  // namespace telvoria
