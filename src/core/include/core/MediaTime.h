#pragma once
// A presentation time as a rational number of seconds (value / timescale).

#include <cstdint>

namespace telvoria {

struct MediaTime {
    int64_t value = 0;
    int32_t timescale = 0;  // 0: invalid
    bool isValid() const { return timescale > 0; }
    double seconds() const { return isValid() ? double(value) / double(timescale) : 0.0; }
    friend bool operator==(const MediaTime&, const MediaTime&) = default;
};

}  // namespace telvoria
