#pragma once
// Pixel-format tags of frames, as four-character codes read big-endian
// ("420v" = 0x34323076), so logs and peers see the familiar numbers.

#include <cstdint>

namespace telvoria {

enum class PixelFormat : uint32_t {
    nv12VideoRange = 875704438,  // "420v": luma 16..235, chroma 16..240
    nv12FullRange = 875704422,   // "420f": luma and chroma 0..255
    bgra = 1111970369,           // "BGRA": one packed plane, 4 bytes per pixel
};

// The frame operations accept only the two bi-planar 4:2:0 formats.
constexpr bool isNV12(PixelFormat format) {
    return format == PixelFormat::nv12VideoRange || format == PixelFormat::nv12FullRange;
}

}  // namespace telvoria
