// The detector driven with synthetic frames at chosen times: what counts as
// a protected zone, when the state enters and leaves, and what it logs.

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "../support/LogCapture.h"
#include "ProtectTestFrames.h"
#include "protect/ProtectedContentDetector.h"

namespace telvoria {
namespace {

using test::CellRect;
using test::cellFrame;
using test::uniformFrame;
namespace Grid = ProtectedContentGrid;

constexpr MonoTime kStart{50s};  // well past the probe spacing
constexpr Duration kAnalysis = 333'333'334ns;  // just over the 3 Hz interval
constexpr Duration kFrame60 = 16'666'667ns;

constexpr uint8_t kDesktop = 200;
// A 16:9 video of 48 x 27 cells (56 % of the screen), centred.
constexpr CellRect kVideo{8, 4, 48, 27};
// The middle rows of the video under a bright band: the zone is still there
// (the closing bridges it) but the window is no longer flat.
constexpr CellRect kBand{8, 16, 48, 3};

class DetectorTest : public ::testing::TestWithParam<PixelFormat> {
protected:
    PixelFormat format() const { return GetParam(); }
    uint8_t black() const { return test::blackLuma(format()); }

    FramePtr video() const { return cellFrame(format(), kDesktop, {kVideo}, black()); }
    FramePtr desktop() const { return uniformFrame(format(), kDesktop); }
    static FramePtr withBand(FramePtr f) {
        MutablePlaneView y = f->mutablePlane(0);
        for (int r = kBand.y * 10; r < (kBand.y + kBand.h) * 10; ++r)
            for (int c = kBand.x * 10; c < (kBand.x + kBand.w) * 10; ++c) y.row(r)[c] = 235;
        return f;
    }

    ProtectedContentDetector detector;
};

// Index of the first sample (one per analysis interval, from kStart) whose
// metrics are active, or nothing within the sequence.
std::optional<int> firstActive(ProtectedContentDetector& d, const std::vector<FramePtr>& samples) {
    for (size_t i = 0; i < samples.size(); ++i)
        if (d.process(samples[i], 0, kStart + int64_t(i) * kAnalysis).active) return int(i);
    return std::nullopt;
}

TEST(ProtectedContentGridTest, ClosingFillsSmallHolesAndClearsTheBorder) {
    Grid::CellMask all;
    all.set();
    all[size_t(18 * 64 + 30)] = false;  // a pointer-sized hole in the middle
    all[size_t(18 * 64 + 31)] = false;
    const Grid::CellMask closed = Grid::erode(Grid::dilate(all, 2), 2);
    EXPECT_TRUE(closed[size_t(18 * 64 + 30)]);
    EXPECT_EQ(Grid::boundingBox(closed), (Grid::CellBox{2, 2, 60, 32}));
}

TEST(ProtectedContentGridTest, LargestComponentIsFourConnectedAndTheFirstWinsATie) {
    Grid::CellMask mask;
    mask[0] = mask[1] = true;                    // two cells, found first
    mask[size_t(10 * 64 + 10)] = true;           // two cells touching only by a corner:
    mask[size_t(11 * 64 + 11)] = true;           // separate components
    mask[size_t(20 * 64 + 5)] = mask[size_t(20 * 64 + 6)] = true;  // two cells, found later
    const auto component = Grid::largestComponent(mask);
    ASSERT_TRUE(component);
    EXPECT_EQ(Grid::boundingBox(*component), (Grid::CellBox{0, 0, 2, 1}));
    EXPECT_FALSE(Grid::largestComponent(Grid::CellMask{}));
    EXPECT_FALSE(Grid::boundingBox(Grid::CellMask{}));
}

TEST(ProtectedContentGridTest, WindowFollowsLargeZonesOnly) {
    struct Case {
        std::optional<Grid::CellBox> zone;
        Grid::Window window;
    };
    const Case cases[] = {
        {std::nullopt, {10, 11, false}},
        {Grid::CellBox{2, 2, 60, 32}, {10, 11, true}},     // the whole screen after the closing
        {Grid::CellBox{0, 0, 48, 27}, {2, 6, true}},       // in the corner
        {Grid::CellBox{30, 25, 34, 11}, {20, 22, false}},  // 16 % but too small: followed, clamped
        {Grid::CellBox{3, 3, 20, 12}, {10, 11, false}},    // 10.4 %: ignored
        {Grid::CellBox{0, 0, 44, 14}, {0, 0, true}},       // exactly the window
        {Grid::CellBox{1, 1, 43, 36}, {1, 12, false}},     // one column short; -1/2 truncates to 0
    };
    for (const Case& c : cases) EXPECT_EQ(Grid::examinedWindow(c.zone, 0.12), c.window);
}

TEST_P(DetectorTest, UniformBlackFrameIsAFlatZoneCentredInTheGrid) {
    const auto sample = detector.analyze(*uniformFrame(format(), black()));
    ASSERT_TRUE(sample);
    EXPECT_TRUE(sample->isFlat);
    EXPECT_TRUE(sample->zoneOK);
    EXPECT_DOUBLE_EQ(sample->centerFrac, 1.0);
    EXPECT_DOUBLE_EQ(sample->centerMeanMaxRGB, 0.0);
    EXPECT_EQ(sample->centerNorm, (NormalizedRect{10.0 / 64, 11.0 / 36, 44.0 / 64, 14.0 / 36}));

    // Entry needs a streak of 2.5 s: the ninth sample at 3 Hz is 2.67 s in.
    EXPECT_EQ(firstActive(detector, std::vector<FramePtr>(20, uniformFrame(format(), black()))), 8);
}

TEST_P(DetectorTest, ZoneSizesDecideWhetherTheZoneCounts) {
    struct Case {
        CellRect zone;
        bool zoneOK;
        bool flat;
        int col0, row0;
    };
    const Case cases[] = {
        {kVideo, true, true, 10, 10},
        {{10, 11, 44, 14}, true, true, 10, 11},  // exactly the window
        {{2, 2, 20, 12}, false, false, 10, 11},  // 10.4 % of the grid: default window
        {{2, 2, 30, 20}, false, false, 0, 5},    // 26 %: followed, but narrower than the window
        {{2, 2, 40, 23}, false, false, 0, 6},    // 16:9 at 40 % of the screen is only 40 columns wide
        {{0, 0, 48, 27}, true, true, 3, 7},      // the closing clears two cells along the border
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.zone.w << "x" << c.zone.h);
        const auto sample = detector.analyze(*cellFrame(format(), kDesktop, {c.zone}, black()));
        ASSERT_TRUE(sample);
        EXPECT_EQ(sample->zoneOK, c.zoneOK);
        EXPECT_EQ(sample->isFlat, c.flat);
        EXPECT_EQ(sample->centerNorm.x, c.col0 / 64.0);
        EXPECT_EQ(sample->centerNorm.y, c.row0 / 36.0);
    }
}

TEST_P(DetectorTest, VideoZoneAt60FpsEntersAfterTheStreakAndLeavesTwoSecondsAfterItEnds) {
    const FramePtr zone = video(), bright = desktop();
    std::optional<MonoTime> entered, left;
    const MonoTime zoneStart = kStart + 60 * kFrame60;  // an analysed frame
    const MonoTime zoneEnd = zoneStart + 600 * kFrame60;
    ProtectedContentDetector::Metrics previous;
    for (int i = 0; i < 1200; ++i) {
        const MonoTime now = kStart + int64_t(i) * kFrame60;
        const auto m = detector.process(now >= zoneStart && now < zoneEnd ? zone : bright, 0, now);
        if (m.active && !previous.active) entered = now;
        if (!m.active && previous.active) left = now;
        previous = m;
    }
    ASSERT_TRUE(entered);
    ASSERT_TRUE(left);
    // Analysed every 20th frame; entry on the 9th flat sample, exit six samples
    // (2.0 s) after the first one without the zone.
    EXPECT_EQ(*entered - zoneStart, 160 * kFrame60);
    EXPECT_EQ(*left - zoneEnd, 120 * kFrame60);
}

TEST_P(DetectorTest, SixtyFramesPerSecondAreAnalysedThreeTimesPerSecond) {
    // Every frame differs, so any analysis shows as changed metrics.
    std::vector<int> changedAt;
    ProtectedContentDetector::Metrics previous;
    for (int i = 0; i < 120; ++i) {
        const auto m = detector.process(uniformFrame(format(), uint8_t(60 + i)), 0, kStart + int64_t(i) * kFrame60);
        if (!(m == previous)) changedAt.push_back(i);
        previous = m;
    }
    EXPECT_EQ(changedAt, (std::vector<int>{0, 20, 40, 60, 80, 100}));
}

TEST_P(DetectorTest, ShortFlickerKeepsTheStreakLongerOrZonelessBreaksIt) {
    struct Case {
        const char* name;
        std::vector<int> flicker;  // sample indices that are not flat
        bool zoneless;             // the flicker shows the desktop instead of a band
        std::optional<int> entry;
    };
    const Case cases[] = {
        {"none", {}, false, 8},
        {"one band sample", {3}, false, 8},
        {"band for 1.33 s", {3, 4, 5, 6}, false, 15},  // the streak restarts at sample 7
        {"one zoneless sample", {3}, true, 12},        // the streak restarts at sample 4
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProtectedContentDetector d;
        std::vector<FramePtr> samples(24, video());
        for (int i : c.flicker) samples[size_t(i)] = c.zoneless ? desktop() : withBand(video());
        EXPECT_EQ(firstActive(d, samples), c.entry);
    }
}

TEST_P(DetectorTest, DarkNoiseOverTimeNeverEnters) {
    // Each frame is flat, but the window mean swings between 0 and ~3.5-4.
    const uint8_t noisy = format() == PixelFormat::nv12VideoRange ? 19 : 4;
    std::vector<FramePtr> samples;
    for (int i = 0; i < 60; ++i) samples.push_back(uniformFrame(format(), i % 2 ? noisy : black()));
    const auto sample = detector.analyze(*samples[1]);
    ASSERT_TRUE(sample);
    EXPECT_TRUE(sample->isFlat);
    EXPECT_EQ(firstActive(detector, samples), std::nullopt);
    EXPECT_GT(detector.lastMetrics().temporalStd, 1.5);
}

TEST_P(DetectorTest, ActiveStateSurvivesShortLossAndLeavesAfterTwoSeconds) {
    std::vector<FramePtr> samples(9, video());
    ASSERT_EQ(firstActive(detector, samples), 8);
    MonoTime now = kStart + 8 * kAnalysis;
    const auto step = [&](const FramePtr& f) { return detector.process(f, 0, now += kAnalysis).active; };
    // 1.67 s without the zone, then the zone again: still active, timer cleared.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(step(desktop()));
    EXPECT_TRUE(step(video()));
    // An unreadable frame counts as missing, as does the desktop.
    EXPECT_TRUE(step(nullptr));
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(step(desktop()));
    EXPECT_FALSE(step(desktop()));  // 2.0 s after the first missing sample
}

TEST_P(DetectorTest, SmallFramesAreNeverAnalysed) {
    for (auto [w, h] : {std::pair{32, 32}, {33, 32}, {32, 200}, {8, 8}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        ProtectedContentDetector d;
        test::LogCapture log;
        EXPECT_FALSE(d.analyze(*uniformFrame(format(), black(), w, h)));
        EXPECT_EQ(firstActive(d, std::vector<FramePtr>(30, uniformFrame(format(), black(), w, h))), std::nullopt);
        EXPECT_TRUE(log.lines().empty());
    }
    EXPECT_TRUE(detector.analyze(*uniformFrame(format(), black(), 33, 33)));
}

TEST_P(DetectorTest, LogLinesCarryTheStateAndValues) {
    test::LogCapture log;
    const FramePtr black = uniformFrame(format(), this->black());
    MonoTime now = kStart;
    for (int i = 0; i < 9; ++i, now += kAnalysis) detector.process(black, i == 0 ? 0.02f : 0.01f, now);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "Telvoria DRM_probe active=OFF flat=yes zoneOK=yes pct=100% rgb=0.0 streak=0.0s",
                               "Telvoria DRM_probe active=OFF flat=yes zoneOK=yes pct=100% rgb=0.0 streak=2.0s",
                               "Telvoria protected_on flat=100% rgb=0.0 var=0.00 tStd=0.00",
                           }));
    log.clear();
    for (int i = 0; i < 7; ++i, now += kAnalysis) detector.process(desktop(), 0, now);
    const std::string desktopRgb = format() == PixelFormat::nv12VideoRange ? "214.2" : "200.0";
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "Telvoria DRM_probe active=ON flat=no zoneOK=no pct=0% rgb=" + desktopRgb +
                                   " streak=0.0s",
                               "Telvoria protected_off flat=0% tStd=0.00",
                           }));
}

TEST_P(DetectorTest, AudioPeakIsReportedAboveOnePercent) {
    EXPECT_TRUE(detector.process(desktop(), 0.02f, kStart).audioActive);
    EXPECT_FALSE(detector.process(desktop(), 0.01f, kStart + kAnalysis).audioActive);
    EXPECT_EQ(ProtectedContentDetector::recentAudioPeak(0.5f, MonoTime(1s), MonoTime(1'499'999'999ns)), 0.5f);
    EXPECT_EQ(ProtectedContentDetector::recentAudioPeak(0.5f, MonoTime(1s), MonoTime(1500ms)), 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Ranges, DetectorTest,
                         ::testing::Values(PixelFormat::nv12VideoRange, PixelFormat::nv12FullRange),
                         [](const ::testing::TestParamInfo<PixelFormat>& p) {
                             return p.param == PixelFormat::nv12VideoRange ? "video" : "full";
                         });

TEST(ProtectedContentDetectorTest, OtherFormatsAreNotRead) {
    ProtectedContentDetector d;
    EXPECT_FALSE(d.analyze(*Frame::create(640, 360, PixelFormat::bgra)));
    EXPECT_FALSE(d.process(nullptr, 0, kStart).active);
}

}  // namespace
}  // namespace telvoria
