#pragma once
// Chooses the quantizer of every frame the software H.264 encoder codes, and
// when a frame must be an IDR. It replaces the codec's own rate control,
// whose per-frame analysis (a half-resolution copy and cost estimate of every
// picture) costs about a third of the encode time.
//
// Rules, in order of strength:
// - the one-second data-rate limit: the bytes of the frames in any window of
//   one second stay within limitBytesPerSecond (the codec's floor, a frame at
//   kMaxQp, is the only way past it);
// - the average bitrate: under sustained change the stream spends about the
//   average bitrate, never more over a second;
// - the quality: the quantizer never goes below qpForQuality(quality) (3
//   below it for keyframes, which every later frame refers to), so content
//   that is cheap at that quantizer costs less than the bitrate;
// - keyframes: one where the caller asks, and a safety IDR once the last one
//   is kSafetyKeyframe old. An IDR takes at most kKeyframeShare of the
//   one-second limit.
//
// P-frames follow the average by feedback from the last one, a few steps of
// quantizer at a time. The hard limit and keyframes use a size model: the
// last frame of the kind, with the rule that every 6 steps halve the bytes. Pure and single
// threaded: times are passed in, so tests run in simulated time.

#include <cstddef>
#include <cstdint>
#include <deque>

#include "core/Time.h"

namespace telvoria {

class QpController {
public:
    static constexpr int kMinQp = 10;
    static constexpr int kMaxQp = 51;
    static constexpr Duration kWindow = 1s;
    static constexpr Duration kSafetyKeyframe = 10s;
    // Share of the one-second limit one IDR may take.
    static constexpr double kKeyframeShare = 0.25;
    // Share of the average bitrate the controller aims at, so that the
    // one-second window keeps room for prediction errors.
    static constexpr double kAverageAim = 0.95;

    struct Rates {
        int64_t averageBitrateBps = 0;
        int64_t limitBytesPerSecond = 0;
        float quality = 0.5f;
    };

    struct Plan {
        int qp = 0;
        bool idr = false;
    };

    // The quantizer for a quality in 0...1 (clamped, NaN counts as 0.5):
    // 36 - 28 x quality, rounded and kept within kMinQp...kMaxQp. 0.5 -> 22,
    // what a rate factor of 26 picks on text; 0.75 -> 15 for refinement.
    static int qpForQuality(float quality);

    // pixels: the picture's size, for the first keyframe's prediction.
    explicit QpController(int64_t pixels, Rates rates);

    // New rates act from the next plan on; the frames already sent stay in
    // the window and count against the new limit.
    void setRates(const Rates& rates);
    const Rates& rates() const { return rates_; }

    // The quantizer and type of the frame submitted at `time` (times never
    // go back). The first frame is always an IDR.
    Plan plan(MonoTime time, bool keyframeAsked);
    // What the frame planned at `time` came out as.
    void record(MonoTime time, const Plan& plan, size_t bytes);

    // Bytes of the frames recorded within (time - kWindow, time].
    int64_t bytesInWindow(MonoTime time);

private:
    // Bytes a frame of the kind would take at qp, from its complexity (bytes at qp 0).
    static double predictedBytes(double complexity, int qp);
    // The lowest qp >= floorQp whose prediction fits in budget (kMaxQp when none does).
    static int qpForBudget(double complexity, double budget, int floorQp);
    void dropExpired(MonoTime time);
    double secondsSinceLastFrame(MonoTime time) const;
    // What a frame at `time` may take so that every one-second window from
    // now on stays within limit, when the frames that follow come at the
    // highest rate and cost leastFrameBytes each.
    double roomInWindow(MonoTime time, double limit, double leastFrameBytes) const;
    double aimBytesPerSecond() const;

    const int64_t pixels_;
    Rates rates_;
    struct Sent {
        MonoTime time;
        int64_t bytes;
    };
    std::deque<Sent> window_;
    int64_t windowBytes_ = 0;
    bool started_ = false;
    MonoTime lastFrame_;
    MonoTime lastIdr_;
    // Bytes spent beyond the aim, drained at the aim's rate (never below 0).
    double debtBytes_ = 0;
    double interComplexity_ = 0;  // 0: no P-frame seen yet
    int lastInterQp_ = 0;         // 0: no P-frame seen yet
    double lastInterBytes_ = 0;
    double intraComplexity_ = 0;  // 0: no IDR seen yet
};

}  // namespace telvoria
