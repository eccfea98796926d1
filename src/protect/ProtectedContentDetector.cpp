/*
 * Decides from periodic frame samples whether the picture is being blacked out by protected
 * playback. process throttles work to sampleHz. It has analyze reduce a frame to statistics over a
 * window of the cell grid, then tracks a streak of flat dark samples and how much their means
 * spread over time. updateState applies hysteresis: it switches on as soon as a candidate appears
 * and off only after exitSeconds without one. Member state carries all of this between calls, and
 * the last Metrics are returned again between samples.
 */
#include "protect/ProtectedContentDetector.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/Log.h"

namespace telvoria {

namespace Grid = ProtectedContentGrid;

namespace {

constexpr Duration kProbeSpacing = 2s;
// Just under half a second, so a peak exactly 500 ms old already counts as stale.
constexpr Duration kAudioPeakMaxAge = 499'999'999ns;

// Time since `since`, zero when the caller's clock went back: a clock that
// steps back must not look like a long wait.
Duration elapsed(MonoTime now, MonoTime since) { return now >= since ? now - since : Duration::zero(); }
Duration fromSeconds(double seconds) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds)); }
double inSeconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// Population standard deviation; 0 for fewer than two values.
template <typename Range, typename Value>
double stdDev(const Range& values, Value value) {
    if (values.size() < 2) return 0;
    double sum = 0;
    for (const auto& v : values) sum += value(v);
    const double mean = sum / double(values.size());
    double squares = 0;
    for (const auto& v : values) squares += (value(v) - mean) * (value(v) - mean);
    return std::sqrt(squares / double(values.size()));
}

std::string format(const char* fmt, double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, value);
    return buf;
}

const char* yesNo(bool value) { return value ? "yes" : "no"; }

}  // namespace

float ProtectedContentDetector::recentAudioPeak(float peak, MonoTime peakTime, MonoTime now) {
    if (now < peakTime) return peak;  // measured "in the future": as fresh as it gets
    return now - peakTime <= kAudioPeakMaxAge ? peak : 0.0f;
}

std::optional<ProtectedContentDetector::Sample> ProtectedContentDetector::analyze(const Frame& frame) {
    if (!Grid::measureCells(frame, cellMax_, cellN_)) return std::nullopt;

    Grid::CellMask dark;
    // A cell is dark when it got at least one sample and its brightest-channel mean is at most
    // drmRGBMax; unsampled cells are not dark in this mask.
    for (size_t i = 0; i < size_t(Grid::kCells); ++i) dark[i] = cellN_[i] > 0 && cellMax_[i] <= drmRGBMax;
    // The closing fills small bright holes in a black zone: subtitles, the
    // pointer, a spinner.
    const Grid::CellMask closed = Grid::erode(Grid::dilate(dark, morphRadius), morphRadius);
    // Only the biggest 4-connected dark area counts, and its bounding box steers the examined
    // window; with no dark cell the window stays centred and zoneOK is false.
    const std::optional<Grid::CellMask> zone = Grid::largestComponent(closed);
    const Grid::Window window =
        Grid::examinedWindow(zone ? Grid::boundingBox(*zone) : std::nullopt, minDarkZoneFrac);

    // Cells without samples hold 0 and so count as dark here.
    int darkCells = 0;
    double sum = 0, sumSquares = 0;
    for (int row = window.row0; row < window.row0 + Grid::kWindowH; ++row)
        for (int col = window.col0; col < window.col0 + Grid::kWindowW; ++col) {
            const size_t cell = size_t(row * Grid::kGridW + col);
            const double value = cellN_[cell] > 0 ? double(cellMax_[cell]) : 0.0;
            if (value <= double(drmRGBMax)) ++darkCells;
            sum += value;
            sumSquares += value * value;
        }
    constexpr double kWindowCells = Grid::kWindowW * Grid::kWindowH;
    Sample sample;
    sample.centerFrac = darkCells / kWindowCells;
    sample.centerMeanMaxRGB = sum / kWindowCells;
    // Variance is taken as E[x^2] - mean^2 and floored at 0, since rounding can push it slightly
    // negative for a uniform window.
    sample.centerVariance = std::max(sumSquares / kWindowCells - sample.centerMeanMaxRGB * sample.centerMeanMaxRGB, 0.0);
    // A sample is flat only if enough of the window is dark, its mean is dark and it is spatially
    // even; all three must hold.
    sample.isFlat = sample.centerFrac >= minFlatFrac && sample.centerMeanMaxRGB <= double(drmRGBMax) &&
                    sample.centerVariance <= maxSpatialVariance;
    sample.zoneOK = window.zoneOK;
    // The window's position and size as fractions of gridW and gridH, for the overlay's debug
    // outline.
    sample.centerNorm = {double(window.col0) / gridW, double(window.row0) / gridH, double(Grid::kWindowW) / gridW,
                         double(Grid::kWindowH) / gridH};
    return sample;
}

ProtectedContentDetector::Metrics ProtectedContentDetector::process(const FramePtr& pixelBuffer, float audioPeak,
                                                                    MonoTime now) {
    // The sampling interval, for example 0.25 s at 4 Hz; rates below 0.5 Hz are raised to it, so
    // samples come at most 2 s apart while calls keep coming.
    const Duration interval = fromSeconds(1.0 / std::max(sampleHz, 0.5));
    // A clock that went back analyses at once rather than waiting for the
    // old time to come round again.
    if (lastSample_ && now >= *lastSample_ && now - *lastSample_ < interval) return lastMetrics_;
    lastSample_ = now;

    // A null buffer or an unreadable frame yields no sample, which counts as no candidate and
    // leaves the flat streak untouched.
    std::optional<Sample> sample = pixelBuffer ? analyze(*pixelBuffer) : std::nullopt;
    // audioActive is only reported in the metrics; it takes no part in the decision here.
    const bool audioActive = audioPeak > 0.01f;
    if (!sample) return updateState(false, audioActive, std::nullopt, now);

    // Flat samples may be missing for up to flatGapToleranceS without ending the streak.
    const Duration gap = fromSeconds(flatGapToleranceS);
    if (sample->isFlat && sample->zoneOK) {
        lastFlat_ = now;
        if (!flatStreakStart_) flatStreakStart_ = now;
        flatMeans_.push_back({now, sample->centerMeanMaxRGB});
    } else if (!sample->zoneOK || !lastFlat_ || elapsed(now, *lastFlat_) > gap) {
        flatStreakStart_.reset();
        lastFlat_.reset();
        flatMeans_.clear();
    }
    // Otherwise a short flicker inside the zone: the streak neither grows nor breaks.

    const Duration keep = fromSeconds(enterSeconds + 2);
    // Means older than enterSeconds + 2 s are dropped; those that remain give both the temporal
    // spread and the sample count checked on entry.
    std::erase_if(flatMeans_, [&](const FlatMean& m) { return elapsed(now, m.time) > keep; });
    sample->temporalStd = stdDev(flatMeans_, [](const FlatMean& m) { return m.mean; });

    // The streak runs from its first to its latest flat sample, not to now, so a tolerated gap
    // does not lengthen it.
    lastStreakS_ = flatStreakStart_ && lastFlat_ ? inSeconds(*lastFlat_ - *flatStreakStart_) : 0;

    bool candidate = false;
    if (!sample->zoneOK) {
        candidate = false;
    } else if (active_) {
        // While active, any surviving streak keeps the candidate, without checking the temporal
        // spread again.
        candidate = flatStreakStart_.has_value();
    } else {
        // Entry needs at least half the samples the rate would give over enterSeconds, for example
        // 6 for enterSeconds 3 at 4 Hz, so a streak mostly made of tolerated gaps is not enough.
        const auto minSamples = size_t(enterSeconds * sampleHz * 0.5);
        candidate = lastStreakS_ >= enterSeconds && sample->temporalStd <= maxTemporalStd &&
                    flatMeans_.size() >= minSamples;
    }
    return updateState(candidate, audioActive, sample, now);
}

ProtectedContentDetector::Metrics ProtectedContentDetector::updateState(bool candidate, bool audioActive,
                                                                        const std::optional<Sample>& sample,
                                                                        MonoTime now) {
    // Without a sample, the previous frame statistics are kept and only the audio flag and the
    // state change.
    if (sample) {
        lastMetrics_.centerFrac = sample->centerFrac;
        lastMetrics_.centerMeanMaxRGB = sample->centerMeanMaxRGB;
        lastMetrics_.centerVariance = sample->centerVariance;
        lastMetrics_.temporalStd = sample->temporalStd;
        lastMetrics_.centerNorm = sample->centerNorm;
        // zoneFrac is the examined window's area as a fraction of the frame, taken from the
        // normalised window size.
        lastMetrics_.zoneFrac = sample->centerNorm.w * sample->centerNorm.h;
    }
    lastMetrics_.audioActive = audioActive;

    // Entry is immediate on a candidate, and any pending exit timer is dropped.
    if (candidate) {
        missingSince_.reset();
        if (!active_) {
            active_ = true;
            lastMetrics_.active = true;
            Log::line("Telvoria protected_on flat=" + format("%.0f", lastMetrics_.centerFrac * 100) +
                      "% rgb=" + format("%.1f", lastMetrics_.centerMeanMaxRGB) +
                      " var=" + format("%.2f", lastMetrics_.centerVariance) +
                      " tStd=" + format("%.2f", lastMetrics_.temporalStd));
            // Transition calls return early, so no probe line is logged on the sample that
            // switches state.
            return lastMetrics_;
        }
    } else if (active_) {
        if (!missingSince_) missingSince_ = now;
        // Exit needs exitSeconds of unbroken non-candidate calls; a single candidate in between
        // restarts the wait.
        if (inSeconds(elapsed(now, *missingSince_)) >= exitSeconds) {
            active_ = false;
            missingSince_.reset();
            lastMetrics_.active = false;
            Log::line("Telvoria protected_off flat=" + format("%.0f", lastMetrics_.centerFrac * 100) +
                      "% tStd=" + format("%.2f", lastMetrics_.temporalStd));
            return lastMetrics_;
        }
    } else {
        missingSince_.reset();
    }
    lastMetrics_.active = active_;

    // Probe lines are limited to one every 2 s, and only for calls that produced a sample.
    if (sample && elapsed(now, lastProbe_) >= kProbeSpacing) {
        lastProbe_ = now;
        logProbe(*sample);
    }
    return lastMetrics_;
}

void ProtectedContentDetector::logProbe(const Sample& sample) const {
    Log::line(std::string("Telvoria DRM_probe active=") + (active_ ? "ON" : "OFF") + " flat=" + yesNo(sample.isFlat) +
              " zoneOK=" + yesNo(sample.zoneOK) + " pct=" + format("%.0f", sample.centerFrac * 100) +
              "% rgb=" + format("%.1f", sample.centerMeanMaxRGB) + " streak=" + format("%.1f", lastStreakS_) + "s");
}

}  // namespace telvoria
