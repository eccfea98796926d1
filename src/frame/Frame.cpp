/*
 * Allocates video frames of one BGRA plane or two NV12 planes in a single anonymous mapping whose
 * pages are faulted in at creation. create validates the size, picks row strides and builds a
 * Layout. createWithLayout sums plane sizes and maps the memory, and the constructor places the
 * planes back to back in it. The Frame owns the mapping and unmaps it when destroyed. plane and
 * mutablePlane hand out views into it.
 */
#include "frame/Frame.h"

#include <sys/mman.h>

#include <cstring>

namespace telvoria {

namespace {

constexpr size_t kPage = 4096;
constexpr size_t kHugePage = size_t(2) << 20;
#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;
#endif

constexpr int alignUp64(int v) { return (v + 63) & ~63; }

// Maps zeroed memory and faults every page in now. On the machines we run on
// the first write to a fresh 4 KiB page costs about 10 us, which would land on
// whichever frame operation touches the buffer first; large buffers are also
// 2 MiB aligned and offered transparent huge pages, which cuts the faults
// (and the TLB misses of every later pass) by a factor of 512.
uint8_t* mapPrefaulted(size_t bytes, size_t& mappedBytes) {
    // Rounded up to whole pages, e.g. 100 bytes becomes 4096; this rounded size is what
    // mappedBytes reports.
    bytes = (bytes + kPage - 1) & ~(kPage - 1);
    const bool huge = bytes >= kHugePage;
    // One extra huge page of room guarantees that a 2 MiB aligned start with the full size after
    // it lies inside the reservation.
    const size_t reserve = huge ? bytes + kHugePage : bytes;
    void* raw = mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    auto* base = static_cast<uint8_t*>(raw);
    if (huge) {
        auto addr = reinterpret_cast<uintptr_t>(base);
        auto aligned = reinterpret_cast<uint8_t*>((addr + kHugePage - 1) & ~(uintptr_t(kHugePage) - 1));
        // Whatever lies before the aligned start and after its end is unmapped, leaving exactly
        // bytes mapped from base.
        const size_t head = size_t(aligned - base);
        const size_t tail = reserve - head - bytes;
        if (head) munmap(base, head);
        if (tail) munmap(aligned + bytes, tail);
        base = aligned;
        madvise(base, bytes, MADV_HUGEPAGE);
    }
    if (madvise(base, bytes, MADV_POPULATE_WRITE) != 0) {
        // Kernels before 5.14 lack the advice: touch one byte per page.
        for (size_t off = 0; off < bytes; off += kPage) static_cast<volatile uint8_t*>(base)[off] = 0;
    }
    // The destructor passes this length to munmap, so it has to be the rounded size that stays
    // mapped.
    mappedBytes = bytes;
    return base;
}

}  // namespace

// Per-plane geometry: plane 0 is BGRA or luma, and plane 1 is the NV12 interleaved chroma, whose
// width counts Cb,Cr pairs.
struct Frame::Layout {
    int planes = 0;
    int bytesPerRow[2] = {0, 0};
    int width[2] = {0, 0};
    int height[2] = {0, 0};
};

Frame::Frame(int width, int height, PixelFormat format, uint8_t* mapping, size_t mappedBytes,
             const Layout& layout)
    : width_(width), height_(height), format_(format), planeCount_(layout.planes), mapping_(mapping),
      mappedBytes_(mappedBytes) {
    // Each plane begins right after the previous one's bytesPerRow times height bytes, matching
    // the sum createWithLayout mapped.
    uint8_t* next = mapping;
    for (int i = 0; i < layout.planes; ++i) {
        planeData_[i] = next;
        bytesPerRow_[i] = layout.bytesPerRow[i];
        planeWidth_[i] = layout.width[i];
        planeHeight_[i] = layout.height[i];
        next += size_t(layout.bytesPerRow[i]) * size_t(layout.height[i]);
    }
}

Frame::~Frame() {
    if (mapping_) munmap(mapping_, mappedBytes_);
}

std::shared_ptr<Frame> Frame::create(int width, int height, PixelFormat format) {
    // Width is bounded before width * 4 is computed, so that product stays in range.
    if (width < 1 || width > kMaxSide) return nullptr;
    const int firstRow = format == PixelFormat::bgra ? width * 4 : width;
    // Chroma bytes per row are two per pair, e.g. width 1919 gives 960 pairs and 1920 bytes; both
    // strides are then rounded up to a multiple of 64.
    const int secondRow = 2 * ((width + 1) / 2);
    return create(width, height, format, alignUp64(firstRow), alignUp64(secondRow));
}

std::shared_ptr<Frame> Frame::create(int width, int height, PixelFormat format, int bytesPerRow0,
                                     int bytesPerRow1) {
    if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) return nullptr;
    if (int64_t(width) * height > kMaxPixels) return nullptr;
    Layout layout;
    if (format == PixelFormat::bgra) {
        layout.planes = 1;
        layout.width[0] = width;
        layout.height[0] = height;
        // BGRA leaves bytesPerRow[1] at zero, since only one plane is laid out.
        if (int64_t(bytesPerRow0) < int64_t(width) * 4) return nullptr;
    } else if (isNV12(format)) {
        layout.planes = 2;
        layout.width[0] = width;
        layout.height[0] = height;
        layout.width[1] = (width + 1) / 2;
        layout.height[1] = (height + 1) / 2;
        // Strides smaller than the visible bytes are rejected; larger ones are kept as padding.
        if (bytesPerRow0 < width || bytesPerRow1 < 2 * layout.width[1]) return nullptr;
        layout.bytesPerRow[1] = bytesPerRow1;
    } else {
        return nullptr;
    }
    layout.bytesPerRow[0] = bytesPerRow0;
    return createWithLayout(width, height, format, layout);
}

std::shared_ptr<Frame> Frame::createWithLayout(int width, int height, PixelFormat format, const Layout& layout) {
    size_t bytes = 0;
    for (int i = 0; i < layout.planes; ++i) bytes += size_t(layout.bytesPerRow[i]) * size_t(layout.height[i]);
    size_t mapped = 0;
    uint8_t* memory = mapPrefaulted(bytes, mapped);
    if (!memory) return nullptr;
    // The Frame takes the mapping together with its rounded length and releases both in its
    // destructor.
    return std::shared_ptr<Frame>(new Frame(width, height, format, memory, mapped, layout));
}

PlaneView Frame::plane(int index) const {
    // An index outside the frame's planes gives a default view instead of reading past the arrays.
    if (index < 0 || index >= planeCount_) return {};
    return {planeData_[index], bytesPerRow_[index], planeWidth_[index], planeHeight_[index]};
}

MutablePlaneView Frame::mutablePlane(int index) {
    if (index < 0 || index >= planeCount_) return {};
    return {planeData_[index], bytesPerRow_[index], planeWidth_[index], planeHeight_[index]};
}

}  // namespace telvoria
