#pragma once
// The sound waiting between the network and the speaker: interleaved stereo
// frames at 48 kHz, pushed as packets arrive and pulled by the sound
// server's callback. It holds as little as the arrival jitter allows: the
// depth it aims for follows a running estimate of how unevenly packets come
// (10 ms for a steady stream, at most kMaxTargetMs). Below that depth after
// running dry it plays silence until refilled; well above it, it drops the
// oldest sound to catch up, so the delay never grows with time.
//
// Thread-safe: push and pull run on different threads (network, sound server).

#include <cstdint>
#include <deque>
#include <mutex>

namespace telvoria::tv {

class JitterBuffer {
public:
    static constexpr int kSampleRate = 48000;
    static constexpr int kChannels = 2;
    static constexpr double kMinTargetMs = 10.0;
    static constexpr double kMaxTargetMs = 120.0;
    // Beyond target + this, the oldest sound goes.
    static constexpr double kExcessMs = 30.0;

    // frames: per channel; arrivalUs: the monotonic time the packet came.
    void push(const float* pcm, int frames, uint64_t arrivalUs);
    // Fills exactly `frames` frames: sound while there is enough, silence otherwise.
    void pull(float* out, int frames);

    double targetMs() const;
    double bufferedMs() const;
    uint64_t underruns() const;
    uint64_t droppedFrames() const;

private:
    static double msOf(size_t samples) { return double(samples) / kChannels * 1000.0 / kSampleRate; }

    mutable std::mutex mutex_;
    std::deque<float> samples_;
    bool filling_ = true;           // waiting for the target depth before playing
    uint64_t lastArrivalUs_ = 0;
    double lastPacketMs_ = 10.0;    // duration of the last packet
    double jitterMs_ = 0.0;         // smoothed deviation of arrival intervals from packet durations
    uint64_t underruns_ = 0;
    uint64_t dropped_ = 0;
};

}  // namespace telvoria::tv
