/*
 * Tests computeLayout, which turns a source size, an output size and a DisplayFitMode into a
 * LayoutPlan. The plan holds the ContentLayout (content rectangle and scales), the capture size,
 * and, in the stretch cases here, a stretchContent rectangle. The table of worked numbers checks
 * the fit, fill and stretch modes. ContentLayout::mapCursor is then checked for source pixels
 * inside, on the edge and outside the picture. The last test round-trips each mode through its raw
 * text.
 */
#include "frame/ContentLayout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>


namespace telvoria {
namespace {

struct LayoutCase {
    const char* name;
    DisplayFitMode mode;
    PixelSize source;
    PixelSize output;
    PixelSize capture;
    // The content rectangle is in output pixels. In fill mode it can start at negative coordinates
    // and run past the frame.
    PixelRect content;
    double scaleX;
    double scaleY;
    std::optional<PixelRect> stretchContent;
};

class Layout : public testing::TestWithParam<LayoutCase> {};

TEST_P(Layout, MatchesTheWorkedNumbers) {
    const LayoutCase& c = GetParam();
    const LayoutPlan plan = computeLayout(c.source, c.output, c.mode);
    const ContentLayout& l = plan.layout;
    EXPECT_EQ(l.sourceWidth, c.source.width);
    EXPECT_EQ(l.sourceHeight, c.source.height);
    EXPECT_EQ(l.outputWidth, c.output.width);
    EXPECT_EQ(l.outputHeight, c.output.height);
    // The extra parentheses keep the brace list's commas from splitting the macro arguments.
    EXPECT_EQ((PixelRect{l.contentX, l.contentY, l.contentW, l.contentH}), c.content);
    EXPECT_DOUBLE_EQ(l.scaleX, c.scaleX);
    EXPECT_DOUBLE_EQ(l.scaleY, c.scaleY);
    EXPECT_EQ(plan.capture, c.capture);
    EXPECT_EQ(plan.stretchContent, c.stretchContent);
}

// Worked numbers. fitRetina: 3024 * 1080 / 1964 = 1662.9 becomes 1663, and (1920 - 1663) / 2 =
// 128.5 becomes 128. fitWideSource: 1440 * 1920 / 3440 = 803.7 becomes 804, at y = (1080 - 804) /
// 2 = 138. fillRetina captures 1246 rows, so the width is 3024 * 1246 / 1964 = 1918 at x = 1, and
// y = (1080 - 1246) / 2 = -83. fillOddOutputWidth drops 1367 to 1366, giving 854 rows at y = -43.
// In the stretch cases stretchContent is the fit rectangle, e.g. a 1 by 1 source fits as 1080 by
// 1080 at x = 420.
INSTANTIATE_TEST_SUITE_P(
    Modes, Layout,
    testing::Values(
        LayoutCase{"fitRetina", DisplayFitMode::fit, {3024, 1964}, {1920, 1080}, {1920, 1080},
                   {128, 0, 1663, 1080}, 1080.0 / 1964, 1080.0 / 1964, std::nullopt},
        LayoutCase{"fitSameAspect", DisplayFitMode::fit, {3840, 2160}, {1920, 1080}, {1920, 1080},
                   {0, 0, 1920, 1080}, 0.5, 0.5, std::nullopt},
        LayoutCase{"fitWideSource", DisplayFitMode::fit, {3440, 1440}, {1920, 1080}, {1920, 1080},
                   {0, 138, 1920, 804}, 1920.0 / 3440, 1920.0 / 3440, std::nullopt},
        LayoutCase{"fillRetina", DisplayFitMode::fill, {3024, 1964}, {1920, 1080}, {1920, 1246},
                   {1, -83, 1918, 1246}, 1246.0 / 1964, 1246.0 / 1964, std::nullopt},
        LayoutCase{"fillOddOutputWidth", DisplayFitMode::fill, {1920, 1200}, {1367, 768}, {1366, 854},
                   {0, -43, 1366, 854}, 1366.0 / 1920, 1366.0 / 1920, std::nullopt},
        LayoutCase{"stretchRetina", DisplayFitMode::stretch, {3024, 1964}, {1920, 1080}, {1920, 1080},
                   {0, 0, 1920, 1080}, 1920.0 / 3024, 1080.0 / 1964, PixelRect{128, 0, 1663, 1080}},
        LayoutCase{"stretchOnePixelSource", DisplayFitMode::stretch, {1, 1}, {1920, 1080}, {1920, 1080},
                   {0, 0, 1920, 1080}, 1920.0, 1080.0, PixelRect{420, 0, 1080, 1080}}),
    [](const auto& p) { return std::string(p.param.name); });

struct CursorCase {
    const char* name;
    DisplayFitMode mode;
    int x, y;  // source pixels, origin top-left
    CursorMapping expected;
};

class MapCursor : public testing::TestWithParam<CursorCase> {};

// A 3024 x 1964 display into 1920 x 1080.
TEST_P(MapCursor, MapsSourcePixelsIntoTheFrame) {
    const CursorCase& c = GetParam();
    // Only the layout is used here; the capture size plays no part in mapping.
    const ContentLayout layout = computeLayout({3024, 1964}, {1920, 1080}, c.mode).layout;
    EXPECT_EQ(layout.mapCursor(c.x, c.y), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Pixels, MapCursor,
    testing::Values(CursorCase{"fitTopLeftIsContentTopLeft", DisplayFitMode::fit, 0, 0, {128, 0, true}},
                    CursorCase{"fitBottomRightIsTheLastPixel", DisplayFitMode::fit, 3023, 1963, {1790, 1079, true}},
                    CursorCase{"fitOneRowBelowIsOutside", DisplayFitMode::fit, 0, 1964, {128, 1080, false}},
                    CursorCase{"fitCentre", DisplayFitMode::fit, 1512, 982, {128 + 831, 540, true}},
                    CursorCase{"fitLeftOfThePicture", DisplayFitMode::fit, -600, 982, {-202, 540, false}},
                    CursorCase{"fillTopRowIsAboveTheFrame", DisplayFitMode::fill, 1512, 0, {960, -83, false}},
                    CursorCase{"fillCentre", DisplayFitMode::fill, 1512, 982, {960, 540, true}},
                    CursorCase{"stretchNegativeXClamps", DisplayFitMode::stretch, -20, 982, {0, 540, true}},
                    CursorCase{"stretchBelowClamps", DisplayFitMode::stretch, 3024, 1974, {1919, 1079, true}},
                    CursorCase{"stretchCentre", DisplayFitMode::stretch, 1512, 982, {960, 540, true}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(MapCursorEdge, StretchedLayoutOfEmptyFrameClampsToZero) {
    // With a zero-sized frame, a stretched mapping clamps to 0, 0 and still counts as inside.
    ContentLayout l{100, 100, 0, 0, 0, 0, 0, 0, 0.0, 0.5};
    EXPECT_EQ(l.mapCursor(50, 50), (CursorMapping{0, 0, true}));
}

TEST(DisplayFitModeRaw, RoundTripsAndRejectsOtherTexts) {
    for (DisplayFitMode m : {DisplayFitMode::fit, DisplayFitMode::fill, DisplayFitMode::stretch})
        EXPECT_EQ(displayFitModeFromRaw(rawValue(m)), m);
    // The raw text is the mode's lowercase name. The next lines show that an unknown word and a
    // different capitalisation both give nullopt.
    EXPECT_EQ(rawValue(DisplayFitMode::fill), "fill");
    EXPECT_EQ(displayFitModeFromRaw("zoom"), std::nullopt);
    EXPECT_EQ(displayFitModeFromRaw("Fit"), std::nullopt);
}

}  // namespace
}  // namespace telvoria
