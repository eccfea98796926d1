/*
 * Marks which 16x16 blocks of an NV12 picture match the picture given before it. The constructor
 * sizes a packed copy of each plane and one flag per block. The first compare after construction
 * or forget only fills the copies and returns null. Later calls compare block by block, copy in
 * just the rows that differ, and return the flag array.
 */
#include "UnchangedBlocks.h"

#include <algorithm>
#include <cstring>

namespace telvoria {

namespace {

// Block side in luma pixels. A block covers half as many chroma rows, since NV12 chroma has half
// the rows.
constexpr int kBlock = 16;

// Compares rows of one block's span with the kept copy and brings the copy
// up to date; true when nothing differed.
bool sameAndKeep(const PlaneView& plane, int firstRow, int rows, int x, int bytes, uint8_t* kept, size_t keptStride) {
    // Every row is checked even after a mismatch, so the kept copy of the whole block ends
    // current.
    bool same = true;
    for (int row = firstRow; row < firstRow + rows; ++row) {
        const uint8_t* now = plane.row(row) + x;
        uint8_t* before = kept + size_t(row) * keptStride + size_t(x);
        // Only the block's bytes of the row are compared. A differing row is copied in place, so
        // the next picture is measured against this one.
        if (std::memcmp(now, before, size_t(bytes)) != 0) {
            same = false;
            std::memcpy(before, now, size_t(bytes));
        }
    }
    return same;
}

}  // namespace

// Block counts round up. A width of 1920 gives 120 blocks across; a height of 1080 gives 68 blocks
// down, with a last row of blocks 8 pixels tall. chroma_ holds (height+1)/2 rows, 540 for 1080.
UnchangedBlocks::UnchangedBlocks(int width, int height)
    : width_(width),
      height_(height),
      blocksAcross_((width + kBlock - 1) / kBlock),
      blocksDown_((height + kBlock - 1) / kBlock),
      luma_(size_t(width) * size_t(height)),
      chroma_(size_t(width) * size_t((height + 1) / 2)),
      flags_(size_t(blocksAcross_) * size_t(blocksDown_)) {}

const uint8_t* UnchangedBlocks::compare(const Frame& picture) {
    const PlaneView luma = picture.plane(0);
    const PlaneView chroma = picture.plane(1);
    // Rows are copied one at a time because the kept copy is packed at width_ bytes a row,
    // whatever the picture's row layout.
    if (!havePrevious_) {
        for (int row = 0; row < height_; ++row) {
            std::memcpy(&luma_[size_t(row) * size_t(width_)], luma.row(row), size_t(width_));
        }
        for (int row = 0; row < chroma.height; ++row) {
            std::memcpy(&chroma_[size_t(row) * size_t(width_)], chroma.row(row), size_t(width_));
        }
        havePrevious_ = true;
        return nullptr;
    }
    for (int by = 0; by < blocksDown_; ++by) {
        const int lumaRow = by * kBlock;
        // Clamps the last row of blocks. For a height of 1080 and by=67, lumaRow is 1072 and
        // lumaRows is 8; chromaRow is 536 and chromaRows is min(8, 540-536) = 4.
        const int lumaRows = std::min(kBlock, height_ - lumaRow);
        const int chromaRow = lumaRow / 2;
        const int chromaRows = std::min(kBlock / 2, chroma.height - chromaRow);
        for (int bx = 0; bx < blocksAcross_; ++bx) {
            const int x = bx * kBlock;
            // Chroma uses the same x and byte count because interleaved Cb,Cr pairs fill the same
            // byte span as the luma pixels above them.
            const int bytes = std::min(kBlock, width_ - x);
            // Both planes are compared (and kept) whatever the first says.
            const bool sameLuma = sameAndKeep(luma, lumaRow, lumaRows, x, bytes, luma_.data(), size_t(width_));
            const bool sameChroma = sameAndKeep(chroma, chromaRow, chromaRows, x, bytes, chroma_.data(), size_t(width_));
            // A block counts as unchanged only when both planes matched.
            flags_[size_t(by) * size_t(blocksAcross_) + size_t(bx)] = sameLuma && sameChroma ? kUnchanged : 0;
        }
    }
    // Points into flags_, which the next compare overwrites.
    return flags_.data();
}

}  // namespace telvoria
