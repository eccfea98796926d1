#pragma once
// A log line that may repeat without bound (each datagram of a flood, each
// failure of a refused port): shown at most once per period, the shown line
// ending with how many were held back since the previous one. Not thread-safe:
// the owner keeps it on one queue or under its own lock.

#include <cstdint>
#include <optional>
#include <string>

#include "core/Time.h"

namespace telvoria {

class LogThrottle {
public:
    explicit LogThrottle(Duration period) : period_(period) {}

    // Logs `text` now, or counts it when a line went out less than a period
    // ago. Returns whether it was logged.
    bool line(MonoTime now, const std::string& text);
    // The text line() would log now, or nothing while held back (counted).
    std::optional<std::string> admit(MonoTime now, const std::string& text);

    uint64_t heldBack() const { return heldBack_; }

private:
    Duration period_;
    std::optional<MonoTime> lastShown_;
    uint64_t heldBack_ = 0;
};

}  // namespace telvoria
