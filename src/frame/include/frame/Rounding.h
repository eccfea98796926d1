#pragma once
// The rounding rules every frame size and position follows: halves go away
// from zero, and "down to even" clears the lowest bit (so -5 becomes -6).

#include <climits>
#include <cmath>
#include <cstdint>

namespace telvoria {

constexpr int evenDown(int value) { return value & ~1; }

// Nearest integer, halves away from zero, saturated to the int range so that
// absurd geometry gives an absurd number rather than undefined behaviour.
inline int roundToInt(double value) {
    if (std::isnan(value)) return 0;
    const double r = std::round(value);
    if (r >= double(INT_MAX)) return INT_MAX;
    if (r <= double(INT_MIN)) return INT_MIN;
    return int(r);
}

inline int32_t roundToInt32(double value) { return int32_t(roundToInt(value)); }

}  // namespace telvoria
