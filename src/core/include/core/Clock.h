#pragma once
// Time as the sender reads it. Every component reads time through an injected
// Clock so that timing rules can run in simulated time.

#include <cstdint>
#include <memory>

namespace telvoria {

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic microseconds: every datagram timestamp and media time.
    virtual uint64_t monotonicUs() const = 0;
    // Uptime nanoseconds: rate limits and spacing inside the session.
    virtual uint64_t uptimeNs() const = 0;
    // Wall-clock microseconds since the Unix epoch (DISCOVER only).
    virtual uint64_t wallClockUs() const = 0;
};

// CLOCK_MONOTONIC for monotonic and uptime, CLOCK_REALTIME for the wall clock.
class SystemClock final : public Clock {
public:
    uint64_t monotonicUs() const override;
    uint64_t uptimeNs() const override;
    uint64_t wallClockUs() const override;

    static std::shared_ptr<SystemClock> shared();
};

}  // namespace telvoria
