#include "EncodeTimeline.h"

#include <cstdio>

#include "core/Log.h"

namespace telvoria {

namespace {

constexpr double kSlowTotalMs = 50.0;
constexpr int64_t kLogEvery = 120;

std::string milliseconds(double ms) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f", ms);
    return buffer;
}

}  // namespace

EncodeTimeline::EncodeTimeline(std::shared_ptr<const Clock> clock, std::string mode, std::string codec)
    : clock_(std::move(clock)), mode_(std::move(mode)), codec_(std::move(codec)) {}

uint64_t EncodeTimeline::noteSubmit(std::optional<uint64_t> captureUs) {
    const uint64_t nowUs = clock_->monotonicUs();
    MutexLock lock(mutex_);
    pendingCaptureUs_.push_back(captureUs.value_or(nowUs));
    pendingSubmitUs_.push_back(nowUs);
    while (pendingCaptureUs_.size() > kMaxPending) pendingCaptureUs_.pop_front();
    while (pendingSubmitUs_.size() > kMaxPending) pendingSubmitUs_.pop_front();
    return nowUs;
}

EncodeTimeline::OutputTimes EncodeTimeline::noteOutput(MediaTime pts, bool sync) {
    OutputTimes times;
    int64_t syncCount = 0;
    int64_t asyncCount = 0;
    {
        MutexLock lock(mutex_);
        const uint64_t nowUs = clock_->monotonicUs();
        times.captureUs = pendingCaptureUs_.empty() ? nowUs : pendingCaptureUs_.front();
        times.submitUs = pendingSubmitUs_.empty() ? nowUs : pendingSubmitUs_.front();
        if (!pendingCaptureUs_.empty()) pendingCaptureUs_.pop_front();
        if (!pendingSubmitUs_.empty()) pendingSubmitUs_.pop_front();
        (sync ? syncEmitCount_ : asyncEmitCount_) += 1;
        syncCount = syncEmitCount_;
        asyncCount = asyncEmitCount_;
    }
    times.encodeUs = clock_->monotonicUs();
    const int64_t emits = syncCount + asyncCount;
    if (emits == 1 || emits % kLogEvery == 0) {
        Log::line("Telvoria encode emit sync=" + std::to_string(syncCount) + " async=" + std::to_string(asyncCount) +
                  " mode=" + mode_ + " codec=" + codec_);
    }
    logLatency(pts, sync, times);
    return times;
}

void EncodeTimeline::logLatency(MediaTime pts, bool sync, const OutputTimes& times) const {
    // Differences of unsigned times as doubles: a capture stamped after the
    // submission (a caller's clock) shows as a negative duration, not 2^64.
    const double capToSubmitMs = (double(times.submitUs) - double(times.captureUs)) / 1000.0;
    const double encoderMs = (double(times.encodeUs) - double(times.submitUs)) / 1000.0;
    const double totalMs = (double(times.encodeUs) - double(times.captureUs)) / 1000.0;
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
    return pendingCaptureUs_.size();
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
