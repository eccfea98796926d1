/*
 * push keeps a running jitter estimate from arrival times. From that estimate come the depth pull
 * waits for after running dry and the depth push trims back to when sound piles up. One mutex
 * guards all state, because push and pull run on different threads.
 */
#include "JitterBuffer.h"

#include <algorithm>
#include <cmath>

namespace telvoria::tv {

namespace {
// For example, 5 ms of jitter gives a 25 ms target, and 37 ms or more reaches the 120 ms cap.
double targetFor(double jitterMs) {
    // Three deviations cover nearly every late packet of a jittery link.
    return std::clamp(JitterBuffer::kMinTargetMs + 3.0 * jitterMs, JitterBuffer::kMinTargetMs,
                      JitterBuffer::kMaxTargetMs);
}
}  // namespace

void JitterBuffer::push(const float* pcm, int frames, uint64_t arrivalUs) {
    if (frames <= 0) return;
    std::lock_guard lock(mutex_);
    // -1 marks an interval that cannot be used: the first packet, or an arrival time that went
    // backwards.
    const double intervalMs = lastArrivalUs_ != 0 && arrivalUs >= lastArrivalUs_ ? double(arrivalUs - lastArrivalUs_) / 1000.0 : -1.0;
    // A pause longer than any depth could cover is the stream stopping and
    // starting again, not jitter.
    if (intervalMs >= 0 && intervalMs <= 2 * kMaxTargetMs) {
        // A steady stream of 10 ms packets has intervals near 10 ms, so the deviation stays near
        // zero. One 30 ms gap after a 10 ms packet gives a deviation of 20, which raises the
        // jitter from 0 to 5 (target 25 ms).
        const double deviation = std::fabs(intervalMs - lastPacketMs_);
        // Rises quickly with a burst of jitter, falls back over a few seconds.
        const double weight = deviation > jitterMs_ ? 0.25 : 0.005;
        jitterMs_ += weight * (std::min(deviation, kMaxTargetMs) - jitterMs_);
    }
    lastArrivalUs_ = arrivalUs;
    lastPacketMs_ = double(frames) * 1000.0 / kSampleRate;
    samples_.insert(samples_.end(), pcm, pcm + size_t(frames) * kChannels);
    const double limitMs = targetFor(jitterMs_) + kExcessMs;
    if (msOf(samples_.size()) > limitMs) {
        // Trims down to the target, not to the limit. With a 25 ms target and 60 ms buffered, it
        // keeps 1200 frames and drops the 1680 oldest.
        const auto keep = size_t(targetFor(jitterMs_) * kSampleRate / 1000.0) * kChannels;
        const size_t drop = samples_.size() - keep;
        dropped_ += drop / kChannels;
        samples_.erase(samples_.begin(), samples_.begin() + ptrdiff_t(drop));
    }
}

void JitterBuffer::pull(float* out, int frames) {
    const size_t wanted = size_t(std::max(frames, 0)) * kChannels;
    std::lock_guard lock(mutex_);
    if (filling_ && msOf(samples_.size()) >= targetFor(jitterMs_)) filling_ = false;
    // When there is too little sound, the whole block is silence and the buffer keeps what it has.
    // Only the switch from playing to filling counts as an underrun.
    if (filling_ || samples_.size() < wanted) {
        if (!filling_) ++underruns_;
        filling_ = true;
        std::fill(out, out + wanted, 0.0f);
        return;
    }
    std::copy(samples_.begin(), samples_.begin() + ptrdiff_t(wanted), out);
    samples_.erase(samples_.begin(), samples_.begin() + ptrdiff_t(wanted));
}

double JitterBuffer::targetMs() const {
    std::lock_guard lock(mutex_);
    return targetFor(jitterMs_);
}

double JitterBuffer::bufferedMs() const {
    std::lock_guard lock(mutex_);
    return msOf(samples_.size());
}

uint64_t JitterBuffer::underruns() const {
    std::lock_guard lock(mutex_);
    return underruns_;
}

uint64_t JitterBuffer::droppedFrames() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

}  // namespace telvoria::tv
