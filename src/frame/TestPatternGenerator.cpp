#include "frame/TestPatternGenerator.h"

#include <algorithm>
#include <cstring>

#include "PlaneOps.h"

namespace telvoria::TestPatternGenerator {

namespace {
constexpr uint8_t kWhite = 235;
constexpr uint8_t kBlack = 16;
constexpr int kStripeWidths[4] = {1, 2, 4, 8};
}  // namespace

FramePtr makeNV12(int width, int height) {
    FramePtr frame = Frame::create(width, height, PixelFormat::nv12VideoRange);
    if (!frame) return nullptr;
    MutablePlaneView luma = frame->mutablePlane(0);
    MutablePlaneView chroma = frame->mutablePlane(1);
    if (!luma.data || !chroma.data) return nullptr;

    // Stripes count from column 0 of the frame, not from their zone's start,
    // so a zone may begin in the middle of a stripe.
    const int zone = width < 8 ? 1 : width / 4;
    uint8_t* first = luma.row(0);
    for (int j = 0; j < width; ++j) {
        const int stripe = kStripeWidths[std::min(j / zone, 3)];
        first[j] = (j / stripe) % 2 == 0 ? kWhite : kBlack;
    }
    for (int y = 1; y < height; ++y) std::memcpy(luma.row(y), first, size_t(width));
    PlaneOps::fill(chroma, 2, 128);
    return frame;
}

}  // namespace telvoria::TestPatternGenerator
