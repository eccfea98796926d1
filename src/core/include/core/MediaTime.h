#pragma once
// A presentation time as a rational number of seconds (value / timescale).

#include <cstdint>

#include "core/Time.h"

namespace telvoria {

struct MediaTime {
    int64_t value = 0;
    int32_t timescale = 0;  // 0: invalid
    bool isValid() const { return timescale > 0; }
    double seconds() const { return isValid() ? double(value) / double(timescale) : 0.0; }
    friend bool operator==(const MediaTime&, const MediaTime&) = default;
};

// The presentation time of something captured at `t` on the monotonic clock.
constexpr MediaTime mediaTimeOf(MonoTime t) { return MediaTime{int64_t(wireMicros(t)), 1'000'000}; }

}  // namespace telvoria
