#pragma once
// A log line that may repeat without bound (each datagram of a flood, each
// failure of a refused port): shown at most once per period, the shown line
// ending with how many were held back since the previous one. Not thread-safe:
// the owner keeps it on one queue or under its own lock.

#include <cstdint>
#include <optional>
#include <string>

#include "core/TaskQueue.h"

namespace telvoria {

class LogThrottle {
public:
    explicit LogThrottle(Duration period)
        : periodUs_(uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(period).count())) {}

    // Logs `text` now, or counts it when a line went out less than a period
    // ago. Returns whether it was logged.
    bool line(uint64_t nowUs, const std::string& text);
    // The text line() would log now, or nothing while held back (counted).
    std::optional<std::string> admit(uint64_t nowUs, const std::string& text);

    uint64_t heldBack() const { return heldBack_; }

private:
    uint64_t periodUs_;
    std::optional<uint64_t> lastShownUs_;
    uint64_t heldBack_ = 0;
};

}  // namespace telvoria
