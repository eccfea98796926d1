#pragma once
// A clock the encoder benchmarks move frame by frame, so that rate control
// sees a stream at the planned frame rate whatever the machine's speed.

#include <cstdint>

#include "core/Clock.h"

namespace telvoria::bench {

class FrameClock final : public Clock {
public:
    static constexpr uint64_t kFrameUs = 16'667;  // 60 frames/s

    void nextFrame() { nowUs += kFrameUs; }
    MonoTime now() const override { return fromWireMicros(nowUs); }
    uint64_t wallClockUs() const override { return nowUs; }

    uint64_t nowUs = 1'000'000;
};

}  // namespace telvoria::bench
