#pragma once
// The picture every part of the sender passes around: a reference-counted
// buffer with a pixel-format tag and one or two planes, each with its own
// bytes-per-row (which may exceed the visible width; always step rows by it).
//
// NV12 ("420v"/"420f"): plane 0 is luma, one byte per pixel; plane 1 holds
// interleaved Cb,Cr pairs, one pair per 2x2 block, so (width+1)/2 pairs per
// row and (height+1)/2 rows. BGRA: one plane of 4 bytes per pixel.
//
// There is no lock: the memory stays mapped for the frame's whole life, so
// readers on any thread just read. Whoever writes must own the frame at that
// moment (a reuse slot the caller controls), which is the pipeline's rule.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "frame/PixelFormat.h"

namespace telvoria {

// A plane's memory and shape. width counts samples: bytes for luma, Cb,Cr
// pairs for NV12 chroma, pixels for BGRA.
struct PlaneView {
    const uint8_t* data = nullptr;
    int bytesPerRow = 0;
    int width = 0;
    int height = 0;
    const uint8_t* row(int y) const { return data + ptrdiff_t(y) * bytesPerRow; }
};

struct MutablePlaneView {
    uint8_t* data = nullptr;
    int bytesPerRow = 0;
    int width = 0;
    int height = 0;
    uint8_t* row(int y) const { return data + ptrdiff_t(y) * bytesPerRow; }
    operator PlaneView() const { return {data, bytesPerRow, width, height}; }
};

class Frame {
public:
    // Largest side and area a frame may have; larger requests fail.
    static constexpr int kMaxSide = 1 << 17;
    static constexpr int64_t kMaxPixels = int64_t(8192) * 8192;

    // A frame with rows padded to 64 bytes, its memory faulted in up front so
    // the first writer does not pay the page faults. Nothing for sizes below
    // 1 or above the limits, for an unknown format, or when memory runs out.
    static std::shared_ptr<Frame> create(int width, int height, PixelFormat format);

    // The same with explicit bytes-per-row for plane 0 and plane 1 (plane 1's
    // is ignored for BGRA); nothing when a row would not fit in it.
    static std::shared_ptr<Frame> create(int width, int height, PixelFormat format, int bytesPerRow0,
                                         int bytesPerRow1);

    ~Frame();
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    PixelFormat pixelFormat() const { return format_; }
    int planeCount() const { return planeCount_; }

    // Plane access; an index out of range gives an empty view (data null).
    PlaneView plane(int index) const;
    MutablePlaneView mutablePlane(int index);

private:
    struct Layout;
    Frame(int width, int height, PixelFormat format, uint8_t* mapping, size_t mappedBytes,
          const Layout& layout);
    static std::shared_ptr<Frame> createWithLayout(int width, int height, PixelFormat format,
                                                   const Layout& layout);

    int width_ = 0;
    int height_ = 0;
    PixelFormat format_ = PixelFormat::nv12VideoRange;
    int planeCount_ = 0;
    uint8_t* mapping_ = nullptr;
    size_t mappedBytes_ = 0;
    uint8_t* planeData_[2] = {nullptr, nullptr};
    int bytesPerRow_[2] = {0, 0};
    int planeWidth_[2] = {0, 0};
    int planeHeight_[2] = {0, 0};
};

using FramePtr = std::shared_ptr<Frame>;

}  // namespace telvoria
