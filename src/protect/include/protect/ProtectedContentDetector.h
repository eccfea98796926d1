#pragma once
// Recognises video that the system blanks in captures because it is
// protected: a large, flat, near-black zone in the middle of the picture that
// stays put over time. The detector enters its active state once such a zone
// has persisted for `enterSeconds` and leaves `exitSeconds` after it is gone.
//
// Frames are analysed at most `sampleHz` times per second; frames in between
// get the previous result. Time comes from the caller (uptime nanoseconds),
// so every rule runs on chosen times.
//
// Not thread-safe: one frame at a time, from the session's frame path. The
// caller hands `Metrics::active` on to whoever publishes it.

#include <cstdint>
#include <deque>
#include <optional>

#include "core/Time.h"
#include "frame/Frame.h"
#include "protect/ProtectedContentGrid.h"

namespace telvoria {

// The examined window, in frame fractions from the top-left corner.
struct NormalizedRect {
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;
    bool operator==(const NormalizedRect&) const = default;
};

class ProtectedContentDetector {
public:
    struct Metrics {
        double centerFrac = 0;        // dark cells in the examined window, 0..1
        double zoneFrac = 0;          // window area as a fraction of the frame
        double centerMeanMaxRGB = 0;  // mean cell value in the window
        double centerVariance = 0;    // spatial variance of the cell values
        double temporalStd = 0;       // deviation of the window mean over the streak
        bool audioActive = false;     // audio peak above 0.01 at the last analysis
        bool active = false;          // detector state
        NormalizedRect centerNorm;
        bool operator==(const Metrics&) const = default;
    };

    // One frame's analysis; temporalStd is filled in by process().
    struct Sample {
        double centerFrac = 0;
        double centerMeanMaxRGB = 0;
        double centerVariance = 0;
        double temporalStd = 0;
        bool isFlat = false;
        bool zoneOK = false;
        NormalizedRect centerNorm;
    };

    // Tuning, fixed at construction.
    const double sampleHz = 3.0;
    const float drmRGBMax = 4.0f;
    const double maxSpatialVariance = 3.0;
    const double minFlatFrac = 0.88;
    const double maxTemporalStd = 1.5;
    const double enterSeconds = 2.5;
    const double exitSeconds = 2.0;
    const double minDarkZoneFrac = 0.12;
    const double flatGapToleranceS = 1.0;
    const int gridW = ProtectedContentGrid::kGridW;
    const int gridH = ProtectedContentGrid::kGridH;
    const int morphRadius = 2;

    // Measures the frame when an analysis is due, updates the state and
    // returns the metrics; otherwise returns the previous metrics untouched.
    // A null, non-NV12 or too small frame counts as a frame without the zone.
    // audioPeak: the caller's most recent peak (0..1), see recentAudioPeak.
    Metrics process(const FramePtr& pixelBuffer, float audioPeak, MonoTime now);

    // The peak to hand to process(): `peak` when it was measured at most
    // 499,999,999 ns before `now`, else 0.
    static float recentAudioPeak(float peak, MonoTime peakTime, MonoTime now);

    // One frame's analysis, without touching the state; nothing when the
    // frame cannot be read. Uses the detector's grids as scratch space.
    std::optional<Sample> analyze(const Frame& frame);

    bool active() const { return active_; }
    const Metrics& lastMetrics() const { return lastMetrics_; }

private:
    Metrics updateState(bool candidate, bool audioActive, const std::optional<Sample>& sample, MonoTime now);
    void logProbe(const Sample& sample) const;

    struct FlatMean {
        MonoTime time;
        double mean;
    };

    // No value before the first analysis (the clock's origin is a time like
    // any other).
    std::optional<MonoTime> lastSample_;
    MonoTime lastProbe_;
    std::optional<MonoTime> flatStreakStart_;
    std::optional<MonoTime> lastFlat_;
    std::optional<MonoTime> missingSince_;
    bool active_ = false;
    Metrics lastMetrics_;
    std::deque<FlatMean> flatMeans_;
    double lastStreakS_ = 0;
    std::array<float, ProtectedContentGrid::kCells> cellMax_{};
    std::array<int, ProtectedContentGrid::kCells> cellN_{};
};

}  // namespace telvoria
