#pragma once
// Turns a captured BGRA image (X11 byte order: B, G, R, A in memory) into a
// video-range NV12 frame of the size the capture was asked for, with the
// picture placed where the content layout puts it: aspect ratio kept,
// centred (fitRect), video-range black around it.

#include <cstdint>
#include <optional>
#include <vector>

#include "frame/ContentLayout.h"
#include "frame/Frame.h"

namespace telvoria {

struct BgraImage {
    const uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int bytesPerRow = 0;
};

// Owned by one capture and called on its thread: it keeps a full-size NV12
// conversion of the image between calls so that a steady stream of
// same-sized images allocates nothing.
class BgraToNV12 {
public:
    // Converts into the reuse slot's frame (replaced when its size or format
    // differs); width and height round down to even and must be at least 2.
    // nullptr on bad input or when a frame cannot be created.
    FramePtr convert(const BgraImage& image, int width, int height, FramePtr& reuse);

    // Whether update() can follow changes to an image of `image` size in a
    // frame of `frame` size (false for reductions steeper than one half
    // other than an exact halving: those are converted whole).
    static bool canUpdate(PixelSize image, PixelSize frame);

    // Rewrites the part of `frame` that `area` of the image reaches.
    // `pixels` holds only that area; `area` has edges on multiples of 4
    // (even edges suffice unless the picture is exactly half the image) and lies in an
    // image of `imageSize`; `frame` shows the rest of that image as the last
    // convert() or update() made it (the previous image converted at
    // `frame`'s size, even; a copy of that frame does too). Returns the
    // rewritten part of the frame in luma pixels, with even edges; nothing
    // when the frame cannot be updated in part (canUpdate false, sizes that
    // do not match the last convert()): convert the whole image then.
    std::optional<PixelRect> update(const BgraImage& pixels, PixelRect area, PixelSize imageSize, Frame& frame);

private:
    // Box-halves the image and converts the half into the planes (their size).
    bool convertHalved(const BgraImage& image, MutablePlaneView luma, MutablePlaneView chroma);

    std::vector<uint8_t> halved_;  // the image box-halved, when the picture is exactly half of it
    FramePtr fullSize_;  // the image converted at its own size, before scaling; kept current by update()
};

}  // namespace telvoria
