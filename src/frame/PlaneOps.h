#pragma once
// Row-by-row operations on planes, shared by the NV12 operations and the
// BGRA conversion. Every one steps rows by each plane's bytes-per-row.

#include <cstdint>
#include <optional>

#include "frame/ContentLayout.h"
#include "frame/Frame.h"

namespace telvoria::PlaneOps {

// A sub-rectangle of a plane, in samples.
MutablePlaneView region(MutablePlaneView plane, int x, int y, int width, int height, int bytesPerSample);
PlaneView region(PlaneView plane, int x, int y, int width, int height, int bytesPerSample);

// Copies dst.width x dst.height samples from the top-left of src.
void copy(PlaneView src, MutablePlaneView dst, int bytesPerSample);

// Sets every byte of the plane's visible samples to value.
void fill(MutablePlaneView plane, int bytesPerSample, uint8_t value);

// Sets every byte outside the rectangle (in samples) to value; the rectangle
// may reach beyond the plane.
void fillOutside(MutablePlaneView plane, int x, int y, int width, int height, int bytesPerSample, uint8_t value);

// Resamples src to dst's size with a bilinear-or-better filter. Returns false
// when the scaler reports an error; dst's content is then unspecified.
bool scale(PlaneView src, MutablePlaneView dst, int bytesPerSample);

// The part of scale(src, dst) that the source samples in `changed` reach,
// rewritten with the values scale() writes there, so a kept scaled frame
// follows a small change to its source without scaling it whole. Returns
// the rewritten part of dst in samples (it may exceed the reach by a few
// samples, rewritten with their own values); nothing, writing nothing, where
// scale() has no such partial form (reductions steeper than one half other
// than an exact halving).
std::optional<PixelRect> scaleChanged(PlaneView src, MutablePlaneView dst, int bytesPerSample, PixelRect changed);

// Nearest-neighbour resampling: dst(i, j) = src(i * srcH / dstH, j * srcW / dstW)
// in integer arithmetic. Cannot fail; used when scale() reports an error.
void scaleNearest(PlaneView src, MutablePlaneView dst, int bytesPerSample);

// Both planes of an NV12 picture (luma, then chroma pairs). When either
// plane's scaler reports an error, both are redone by nearest neighbour, so
// the two planes always come from the same kind of sampling.
void scaleNV12(PlaneView srcLuma, PlaneView srcChroma, MutablePlaneView dstLuma, MutablePlaneView dstChroma);

}  // namespace telvoria::PlaneOps
