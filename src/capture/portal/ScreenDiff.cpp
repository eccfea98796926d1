/*
 * Finds where each new image differs from a packed copy of the last one, tile by tile, and reports
 * those places as rectangles. take() first picks which tiles to look at. Then, for each tile row,
 * it compares the band (compareBand) before copying the changed tiles into the copy (copyChanged),
 * so the copy matches the new image once every band is done. Changed tiles are gathered into runs
 * per tile row, and each run is stacked onto an identical run just above it to keep the rectangle
 * count low.
 */
#include "ScreenDiff.h"

#include <algorithm>
#include <cstring>

namespace telvoria {

void ScreenDiff::take(const BgraImage& image, const std::vector<PixelRect>* where, std::vector<PixelRect>& out) {
    out.clear();
    // An empty image reports nothing and leaves the stored image and its size as they were.
    if (image.width < 1 || image.height < 1) return;
    const size_t rowBytes = size_t(image.width) * 4;
    // A new size, including the zero size that forget() leaves, rebuilds the tile grid and copies
    // the image row by row, dropping any padding past width*4 bytes; a width of 100 gives 2 tile
    // columns, the second 36 pixels wide.
    if (size_.width != image.width || size_.height != image.height) {
        size_ = {image.width, image.height};
        columns_ = (image.width + kTile - 1) / kTile;
        rows_ = (image.height + kTile - 1) / kTile;
        last_.resize(rowBytes * size_t(image.height));
        for (int y = 0; y < image.height; ++y)
            std::memcpy(last_.data() + size_t(y) * rowBytes, image.data + size_t(y) * size_t(image.bytesPerRow),
                        rowBytes);
        out.push_back({0, 0, image.width, image.height});
        return;
    }
    // Without `where` every tile is compared; with it, only the tiles marked below are compared.
    look_.assign(size_t(columns_) * size_t(rows_), where ? 0 : 1);
    if (where) {
        for (const PixelRect& r : *where) {
            const int x0 = std::clamp(r.x, 0, image.width), x1 = std::clamp(r.x + r.width, 0, image.width);
            const int y0 = std::clamp(r.y, 0, image.height), y1 = std::clamp(r.y + r.height, 0, image.height);
            if (x0 >= x1 || y0 >= y1) continue;
            // x1 and y1 are exclusive, hence the -1: a rectangle at x 60 with width 10 gives x0 60
            // and x1 70, which touches tiles 0 and 1.
            for (int ty = y0 / kTile; ty <= (y1 - 1) / kTile; ++ty)
                for (int tx = x0 / kTile; tx <= (x1 - 1) / kTile; ++tx) look_[size_t(ty * columns_ + tx)] = 1;
        }
    }
    changed_.assign(look_.size(), 0);
    for (int ty = 0; ty < rows_; ++ty) {
        // Comparing must come before copying, since the copy overwrites the old pixels this band
        // is checked against.
        compareBand(image, ty);
        copyChanged(image, ty);
    }

    // Runs of changed tiles in each tile row, each joined to the run of the
    // same span that ends just above it.
    std::vector<size_t> above, here;
    for (int ty = 0; ty < rows_; ++ty) {
        here.clear();
        // The last tile row may be shorter: for an image 100 high, tile row 1 starts at 64 and is
        // 36 pixels tall.
        const int top = ty * kTile, height = std::min(kTile, image.height - top);
        for (int tx = 0; tx < columns_;) {
            if (!changed_[size_t(ty * columns_ + tx)]) {
                ++tx;
                continue;
            }
            const int from = tx;
            while (tx < columns_ && changed_[size_t(ty * columns_ + tx)]) ++tx;
            const int left = from * kTile, width = std::min(tx * kTile, image.width) - left;
            // A rectangle grows downward only when the run above has exactly the same left edge
            // and width; any other run starts a new rectangle.
            const auto same = std::find_if(above.begin(), above.end(),
                                           [&](size_t i) { return out[i].x == left && out[i].width == width; });
            if (same != above.end()) {
                out[*same].height += height;
                here.push_back(*same);
            } else {
                out.push_back({left, top, width, height});
                here.push_back(out.size() - 1);
            }
        }
        // `above` holds only the previous tile row's runs, so a row with no matching run ends each
        // rectangle above it.
        above.swap(here);
    }
    // Past kMaxAreas, one bounding box replaces all areas, even though it also covers unchanged
    // tiles.
    if (out.size() > kMaxAreas) {
        PixelRect all = out.front();
        for (const PixelRect& r : out) all = unite(all, r);
        out.assign(1, all);
    }
}

void ScreenDiff::compareBand(const BgraImage& image, int ty) {
    const int top = ty * kTile, bottom = std::min(top + kTile, image.height);
    const size_t rowBytes = size_t(image.width) * 4;
    uint8_t* look = look_.data() + size_t(ty * columns_);
    uint8_t* changed = changed_.data() + size_t(ty * columns_);
    // `open` counts the tiles still to compare, so scanning the band stops early once every
    // looked-at tile has differed in some pixel row.
    int open = 0;
    for (int tx = 0; tx < columns_; ++tx) open += look[tx];
    for (int y = top; y < bottom && open > 0; ++y) {
        const uint8_t* now = image.data + size_t(y) * size_t(image.bytesPerRow);
        const uint8_t* before = last_.data() + size_t(y) * rowBytes;
        for (int tx = 0; tx < columns_; ++tx) {
            if (!look[tx] || changed[tx]) continue;
            const size_t from = size_t(tx) * kTile * 4;
            // The last tile column is clipped to the row's end.
            const size_t bytes = std::min(size_t(kTile) * 4, rowBytes - from);
            if (std::memcmp(now + from, before + from, bytes) != 0) {
                changed[tx] = 1;
                --open;
            }
        }
    }
}

void ScreenDiff::copyChanged(const BgraImage& image, int ty) {
    const int top = ty * kTile, bottom = std::min(top + kTile, image.height);
    const size_t rowBytes = size_t(image.width) * 4;
    const uint8_t* changed = changed_.data() + size_t(ty * columns_);
    for (int tx = 0; tx < columns_;) {
        if (!changed[tx]) {
            ++tx;
            continue;
        }
        const int from = tx;
        while (tx < columns_ && changed[tx]) ++tx;
        const size_t start = size_t(from) * kTile * 4;
        // Each run of changed tiles is copied with one memcpy per pixel row, and its end is
        // clipped to the row's bytes.
        const size_t bytes = std::min(size_t(tx) * kTile * 4, rowBytes) - start;
        for (int y = top; y < bottom; ++y)
            std::memcpy(last_.data() + size_t(y) * rowBytes + start,
                        image.data + size_t(y) * size_t(image.bytesPerRow) + start, bytes);
    }
}

}  // namespace telvoria
