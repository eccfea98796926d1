#pragma once
// Which 16x16 macroblocks of a picture are the same as in the picture before
// it, so the encoder skips them without searching: on a desktop most of the
// screen stays put from one frame to the next. Keeps its own copy of the last
// picture (only changed blocks are copied in) and compares luma and chroma.
//
// Not thread-safe; one instance per encoder stream.

#include <cstdint>
#include <vector>

#include "frame/Frame.h"

namespace telvoria {

class UnchangedBlocks {
public:
    static constexpr uint8_t kUnchanged = 1;

    UnchangedBlocks(int width, int height);

    int blocksAcross() const { return blocksAcross_; }
    int blocksDown() const { return blocksDown_; }

    // One flag per macroblock in raster order (kUnchanged or 0) for an NV12
    // picture of the instance's size, measured against the previous one given
    // here; null for the first picture after construction or forget(). The
    // array lives until the next call.
    const uint8_t* compare(const Frame& picture);

    // The next picture is compared with nothing (after a frame the encoder
    // did not code, the previous picture is not its reference).
    void forget() { havePrevious_ = false; }

private:
    const int width_;
    const int height_;
    const int blocksAcross_;
    const int blocksDown_;
    bool havePrevious_ = false;
    std::vector<uint8_t> luma_;    // width_ bytes a row
    std::vector<uint8_t> chroma_;  // width_ bytes a row (Cb,Cr pairs), half the rows
    std::vector<uint8_t> flags_;
};

}  // namespace telvoria
