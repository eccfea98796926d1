#pragma once
// Time in the sender: one point type on the monotonic clock and one duration
// type. A point is read through an injected Clock (real or simulated), never
// from a clock of its own, so MonotonicClock has no now(): code that timed
// itself could not run in simulated time.
//
// Whole microseconds appear only where a time leaves the process: datagram
// headers and log lines.

#include <chrono>
#include <cstdint>

namespace telvoria {

using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

struct MonotonicClock {
    using rep = Duration::rep;
    using period = Duration::period;
    using duration = Duration;
    using time_point = std::chrono::time_point<MonotonicClock, Duration>;
    static constexpr bool is_steady = true;
};

// A point on CLOCK_MONOTONIC (or the simulated clock). The default value is the
// clock's origin, which no running system reads: it stands for "never".
using MonoTime = MonotonicClock::time_point;

// Microseconds since the clock's origin, as datagram headers carry them.
constexpr uint64_t wireMicros(MonoTime t) {
    return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
}
constexpr MonoTime fromWireMicros(uint64_t us) { return MonoTime(std::chrono::microseconds(int64_t(us))); }

// A duration in (fractional) milliseconds, for log lines and figures.
constexpr double millis(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
constexpr int64_t wholeMicros(Duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

}  // namespace telvoria
