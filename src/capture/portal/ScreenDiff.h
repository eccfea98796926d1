#pragma once
// Where a screen image differs from the one before it, for compositors that
// hand over whole pictures without saying what changed. It keeps its own
// copy of the last image and compares tile by tile; only tiles that differ
// are copied into that copy, so a small change costs a comparison of the
// screen and a small copy, and a still screen costs one comparison.
//
// Used on the capture's thread only.

#include <cstdint>
#include <optional>
#include <vector>

#include "frame/BgraToNV12.h"
#include "frame/ContentLayout.h"

namespace telvoria {

class ScreenDiff {
public:
    // Tiles are this many pixels on a side: large enough that a row of a
    // tile is one fast compare, small enough that a typing cursor stays a
    // small area.
    static constexpr int kTile = 64;
    // Past this many areas the changes become their bounding box.
    static constexpr size_t kMaxAreas = 64;

    // Compares `image` (4 bytes a pixel) with the last image taken, and
    // makes it the last. `out` gets the changed areas in image pixels, on
    // tile edges clipped to the image; everything when there is no last
    // image of that size. With `where` (areas the compositor says it
    // changed), only tiles touching them are compared: elsewhere the image
    // counts as unchanged.
    void take(const BgraImage& image, const std::vector<PixelRect>* where, std::vector<PixelRect>& out);

    // The next image counts as changed everywhere.
    void forget() { size_ = {}; }

    // The last image taken (rows packed), until the next take; nothing
    // before the first.
    std::optional<BgraImage> last() const {
        if (size_.width < 1) return std::nullopt;
        return BgraImage{last_.data(), size_.width, size_.height, size_.width * 4};
    }

private:
    void compareBand(const BgraImage& image, int tileRow);
    void copyChanged(const BgraImage& image, int tileRow);

    PixelSize size_;
    std::vector<uint8_t> last_;  // the last image, rows packed
    std::vector<uint8_t> look_;  // per tile: compare it (1) or not (0)
    std::vector<uint8_t> changed_;  // per tile
    int columns_ = 0;
    int rows_ = 0;
};

}  // namespace telvoria
