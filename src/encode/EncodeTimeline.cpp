/*
 * Matches each encoder output to the oldest submitted frame by popping two parallel queues that
 * are filled at submission. It counts emits as sync or async and rate-limits the log lines.
 * noteSubmit pushes the capture and submit times; noteOutput pops them, stamps the encode time
 * outside the lock, and then logs. All shared state sits behind mutex_, so pendingCount and the
 * counters may be read from any thread.
 */
#include "EncodeTimeline.h"

#include <cstdio>

#include "core/Log.h"

namespace telvoria {

namespace {

// An output whose capture-to-output time is above this always logs; the others log only when their
// pts is a multiple of kLogEvery.
constexpr double kSlowTotalMs = 50.0;
constexpr int64_t kLogEvery = 120;

std::string milliseconds(double ms) {
    char buffer[32];
    // One decimal place: 12.34 ms prints as 12.3.
    std::snprintf(buffer, sizeof buffer, "%.1f", ms);
    return buffer;
}

}  // namespace

EncodeTimeline::EncodeTimeline(std::shared_ptr<const Clock> clock, std::string mode, std::string codec)
    : clock_(std::move(clock)), mode_(std::move(mode)), codec_(std::move(codec)) {}

MonoTime EncodeTimeline::noteSubmit(std::optional<MonoTime> captureTime) {
    const MonoTime now = clock_->now();
    MutexLock lock(mutex_);
    // A missing capture time falls back to the submit time, so its capture-to-submit duration
    // reads as zero.
    pendingCapture_.push_back(captureTime.value_or(now));
    pendingSubmit_.push_back(now);
    while (pendingCapture_.size() > kMaxPending) pendingCapture_.pop_front();
    while (pendingSubmit_.size() > kMaxPending) pendingSubmit_.pop_front();
    return now;
}

EncodeTimeline::OutputTimes EncodeTimeline::noteOutput(MediaTime pts, bool sync) {
    OutputTimes times;
    int64_t syncCount = 0;
    int64_t asyncCount = 0;
    {
        MutexLock lock(mutex_);
        const MonoTime now = clock_->now();
        // An output with nothing queued gets now for both capture and submit, so its durations
        // read as near zero.
        times.capture = pendingCapture_.empty() ? now : pendingCapture_.front();
        times.submit = pendingSubmit_.empty() ? now : pendingSubmit_.front();
        if (!pendingCapture_.empty()) pendingCapture_.pop_front();
        if (!pendingSubmit_.empty()) pendingSubmit_.pop_front();
        (sync ? syncEmitCount_ : asyncEmitCount_) += 1;
        syncCount = syncEmitCount_;
        asyncCount = asyncEmitCount_;
    }
    times.encode = clock_->now();
    const int64_t emits = syncCount + asyncCount;
    // The first emit and every 120th emit after it print the counters, e.g. at emit 1, 120 and
    // 240.
    if (emits == 1 || emits % kLogEvery == 0) {
        Log::line("Telvoria encode emit sync=" + std::to_string(syncCount) + " async=" + std::to_string(asyncCount) +
                  " mode=" + mode_ + " codec=" + codec_);
    }
    logLatency(pts, sync, times);
    return times;
}

void EncodeTimeline::logLatency(MediaTime pts, bool sync, const OutputTimes& times) const {
    // A capture stamped after the submission (a caller's clock) shows as a
    // negative duration.
    const double capToSubmitMs = millis(times.submit - times.capture);
    const double encoderMs = millis(times.encode - times.submit);
    const double totalMs = millis(times.encode - times.capture);
    if (totalMs > kSlowTotalMs) {
        Log::line("Telvoria LAT>50 cap→enc=" + milliseconds(capToSubmitMs) + " enc→out=" + milliseconds(encoderMs) +
                  " total=" + milliseconds(totalMs));
    } else if (pts.value % kLogEvery == 0) {
        Log::line("Telvoria encode cap→enc=" + milliseconds(capToSubmitMs) + " enc→out=" + milliseconds(encoderMs) +
                  " total=" + milliseconds(totalMs) + " (sync=" + (sync ? "true" : "false") + " mode=" + mode_ + ")");
    }
}

size_t EncodeTimeline::pendingCount() const {
    MutexLock lock(mutex_);
    return pendingCapture_.size();
}

int64_t EncodeTimeline::syncEmitCount() const {
    MutexLock lock(mutex_);
    return syncEmitCount_;
}

int64_t EncodeTimeline::asyncEmitCount() const {
    MutexLock lock(mutex_);
    return asyncEmitCount_;
}

}  // namespace telvoria
