#include "core/Clock.h"

#include <ctime>

namespace telvoria {

namespace {
uint64_t readNs(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}
}  // namespace

uint64_t SystemClock::monotonicUs() const { return readNs(CLOCK_MONOTONIC) / 1000; }
uint64_t SystemClock::uptimeNs() const { return readNs(CLOCK_MONOTONIC); }
uint64_t SystemClock::wallClockUs() const { return readNs(CLOCK_REALTIME) / 1000; }

std::shared_ptr<SystemClock> SystemClock::shared() {
    static auto clock = std::make_shared<SystemClock>();
    return clock;
}

}  // namespace telvoria
