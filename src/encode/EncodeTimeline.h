#pragma once
// The encoder's per-frame bookkeeping: capture and submit times queued at
// submission and matched first in, first out to outputs (the encoder never
// reorders), the sync/async emit counters, and the latency log lines.
//
// Thread-safe: submissions and outputs may come from different threads.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "core/Clock.h"
#include "core/MediaTime.h"
#include "core/ThreadAnnotations.h"

namespace telvoria {

class EncodeTimeline {
public:
    // A session that drops outputs cannot grow the queues past this.
    static constexpr size_t kMaxPending = 120;

    struct OutputTimes {
        MonoTime capture;
        MonoTime submit;
        MonoTime encode;
    };

    // mode and codec are the raw values the log lines carry.
    EncodeTimeline(std::shared_ptr<const Clock> clock, std::string mode, std::string codec);

    // Queues the frame's capture time (now when absent) and the submit time
    // (now); returns the submit time.
    MonoTime noteSubmit(std::optional<MonoTime> captureTime);

    // Pops the oldest times (now for an empty queue), stamps the output time,
    // counts the emit as sync (a submission in flight) or async, and prints
    // the emit and latency lines.
    OutputTimes noteOutput(MediaTime pts, bool sync);

    size_t pendingCount() const;
    int64_t syncEmitCount() const;
    int64_t asyncEmitCount() const;

private:
    void logLatency(MediaTime pts, bool sync, const OutputTimes& times) const;

    std::shared_ptr<const Clock> clock_;
    const std::string mode_;
    const std::string codec_;
    mutable Mutex mutex_;
    std::deque<MonoTime> pendingCapture_ TELVORIA_GUARDED_BY(mutex_);
    std::deque<MonoTime> pendingSubmit_ TELVORIA_GUARDED_BY(mutex_);
    int64_t syncEmitCount_ TELVORIA_GUARDED_BY(mutex_) = 0;
    int64_t asyncEmitCount_ TELVORIA_GUARDED_BY(mutex_) = 0;
};

}  // namespace telvoria
