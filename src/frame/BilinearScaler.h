#pragma once
// A bilinear scaler for 8-bit planes (luma) and interleaved two-byte planes
// (NV12 chroma), for the ratios libyuv handles slowly: its generic column
// filter costs several cycles per pixel, ours gathers eight outputs with one
// byte shuffle. It covers every ratio where each output needs at most two
// source samples per axis, i.e. down to one half; below that bilinear
// aliases and the caller uses an area filter instead.

#include <optional>

#include "frame/ContentLayout.h"
#include "frame/Frame.h"

namespace telvoria::BilinearScaler {

// True when scale() would serve this pair of sizes.
bool supports(int srcWidth, int srcHeight, int dstWidth, int dstHeight);

// Scales src into dst (both sizes taken from the views; bytesPerSample is 1
// for luma, 2 for Cb,Cr pairs). Returns false, writing nothing, when the
// sizes are not supported. Tables and the row buffer are kept per thread and
// only rebuilt when a size changes, so a steady stream allocates nothing.
bool scale(PlaneView src, MutablePlaneView dst, int bytesPerSample);

// Rewrites only the part of dst that the source samples in `changed` reach,
// with the values scale() gives there: a frame kept scaled follows changes
// to its source without scaling it whole. Returns the rewritten part of dst
// (in samples; whole groups of eight bytes at its edges may also be
// rewritten, with their unchanged values); nothing, writing nothing, when
// the sizes are not supported.
std::optional<PixelRect> scaleChanged(PlaneView src, MutablePlaneView dst, int bytesPerSample, PixelRect changed);

}  // namespace telvoria::BilinearScaler
