/*
 * Judges from sampled luma whether a frame is nearly black, and turns runs of sampled black frames
 * into protected-content verdicts.
 */
#include "capture/ContentProtectionWatch.h"

#include <cstdint>

namespace telvoria {

namespace {
constexpr uint64_t kBlackMeanLimit = 18;
}

bool isNearlyBlackNV12(const Frame& frame) {
    if (!isNV12(frame.pixelFormat())) return false;
    const PlaneView luma = frame.plane(0);
    if (!luma.data) return false;
    const int w = luma.width;
    const int h = luma.height;
    if (w <= 16 || h <= 16) return false;
    uint64_t sum = 0;
    uint64_t count = 0;
    // The grid starts half a step in: h 1080 gives rows 45, 135 and so on to 1035, twelve rows.
    for (int y = h / 24; y < h; y += h / 12) {
        const uint8_t* row = luma.row(y);
        for (int x = w / 32; x < w; x += w / 16) {
            sum += row[x];
            ++count;
        }
    }
    return count > 0 && sum / count < kBlackMeanLimit;
}

std::optional<bool> ContentProtectionWatch::observe(const Frame& frame) {
    if (++sampleCounter_ % kSampleEvery != 0) return std::nullopt;
    if (isNearlyBlackNV12(frame)) {
        if (!sawNonBlack_) return std::nullopt;
        // True fires once when the streak reaches kBlackStreak; later black samples stay silent
        // until a non-black sample reports false.
        if (++blackStreak_ >= kBlackStreak && !reportingProtected_) {
            reportingProtected_ = true;
            return true;
        }
        return std::nullopt;
    }
    blackStreak_ = 0;
    sawNonBlack_ = true;
    if (reportingProtected_) {
        reportingProtected_ = false;
        return false;
    }
    return std::nullopt;
}

}  // namespace telvoria
