#pragma once
// Test sound: a sine tone as interleaved stereo floats, and the measures that
// tell whether a tone came through (its dominant frequency and its level).

#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace telvoria::test {

inline constexpr int kSampleRate = 48000;

// `frames` stereo sample frames of a sine (same on both channels).
inline std::vector<float> stereoTone(double hz, double amplitude, size_t frames, size_t startFrame = 0) {
    std::vector<float> out(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        const double t = double(startFrame + i) / kSampleRate;
        out[2 * i] = out[2 * i + 1] = float(amplitude * std::sin(2 * std::numbers::pi * hz * t));
    }
    return out;
}

// The power of one frequency in a mono signal (Goertzel).
inline double powerAt(const std::vector<float>& mono, double hz) {
    const double w = 2 * std::numbers::pi * hz / kSampleRate;
    const double coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float x : mono) {
        const double s0 = x + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

// The strongest frequency between 50 Hz and 8 kHz: a 5 Hz grid, then 0.1 Hz
// around its best point.
inline double dominantFrequency(const std::vector<float>& mono) {
    double best = 50, bestPower = -1;
    for (double hz = 50; hz <= 8000; hz += 5) {
        if (double p = powerAt(mono, hz); p > bestPower) bestPower = p, best = hz;
    }
    const double coarse = best;
    for (double hz = coarse - 5; hz <= coarse + 5; hz += 0.1) {
        if (double p = powerAt(mono, hz); p > bestPower) bestPower = p, best = hz;
    }
    return best;
}

inline double rms(const float* samples, size_t count) {
    double sum = 0;
    for (size_t i = 0; i < count; ++i) sum += double(samples[i]) * samples[i];
    return count ? std::sqrt(sum / double(count)) : 0.0;
}

// Every `stride`-th value from `offset` (one channel of interleaved samples).
inline std::vector<float> channel(const std::vector<float>& interleaved, size_t offset = 0, size_t stride = 2) {
    std::vector<float> out;
    for (size_t i = offset; i < interleaved.size(); i += stride) out.push_back(interleaved[i]);
    return out;
}

}  // namespace telvoria::test
