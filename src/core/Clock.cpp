/*
 * Reads the system's monotonic and real-time clocks as Durations, through one shared SystemClock.
 */
#include "core/Clock.h"

#include <ctime>

namespace telvoria {

namespace {
Duration read(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}
}  // namespace

MonoTime SystemClock::now() const { return MonoTime(read(CLOCK_MONOTONIC)); }
// Real time, in microseconds since the epoch, for wall-clock stamps; now() is monotonic and suited
// to intervals.
uint64_t SystemClock::wallClockUs() const {
    return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(read(CLOCK_REALTIME)).count());
}

std::shared_ptr<SystemClock> SystemClock::shared() {
    static auto clock = std::make_shared<SystemClock>();
    return clock;
}

}  // namespace telvoria
