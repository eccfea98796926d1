#pragma once
// Time as the sender reads it. Every component reads time through an injected
// Clock so that timing rules can run in simulated time.

#include <cstdint>
#include <memory>

#include "core/Time.h"

namespace telvoria {

class Clock {
public:
    virtual ~Clock() = default;
    // The monotonic clock: media times, datagram timestamps, spacing and rate limits.
    virtual MonoTime now() const = 0;
    // Wall-clock microseconds since the Unix epoch (DISCOVER only).
    virtual uint64_t wallClockUs() const = 0;
};

// CLOCK_MONOTONIC for now(), CLOCK_REALTIME for the wall clock.
class SystemClock final : public Clock {
public:
    MonoTime now() const override;
    uint64_t wallClockUs() const override;

    static std::shared_ptr<SystemClock> shared();
};

}  // namespace telvoria
