// Where a pointer on the root window lands in a receiver's frame: the
// corners of the captured monitor under each fit mode and the test-pattern
// layout, monitors that do not start at the origin, and pointers off the
// captured monitor. Everything is in pixels, origin top-left: a monitor's
// top row is the picture's top row whatever the other monitors' heights.

#include <gtest/gtest.h>

#include "pointer/PointerPlacement.h"

namespace telvoria {
namespace {

// The id passed to placePointer as the captured monitor in the table below. A monitor tagged
// kOther never makes the pointer visible there.
constexpr uint32_t kCaptured = 5;
constexpr uint32_t kOther = 6;

struct PlacementCase {
    const char* name;
    ContentLayout layout;
    std::vector<PointerScreen> screens;
    RootPoint at;
    PointerPlacement expected;
};

// Every layout here targets a 1920 x 1080 frame, and only the layout part of computeLayout's
// result is kept.
ContentLayout layoutFor(PixelSize source, DisplayFitMode mode) {
    return computeLayout(source, {1920, 1080}, mode).layout;
}

// Builds a single monitor carrying the captured id, with its flag set like the captured monitor in
// the two-monitor cases.
std::vector<PointerScreen> one(PixelRect frame) { return {{kCaptured, frame, true}}; }

TEST(PointerPlacement, CornersAndEdgesInEveryLayout) {
    const PixelRect wide{0, 0, 1920, 1200};  // 16:10 into 16:9
    // Fit scales by 1080 / 1200 = 0.9, so 1920 becomes 1728 and the content is centred at x (1920
    // - 1728) / 2 = 96.
    const auto fit = layoutFor({1920, 1200}, DisplayFitMode::fit);       // 1728 x 1080 at x 96, scale 0.9
    const auto fill = layoutFor({1920, 1200}, DisplayFitMode::fill);     // 1920 x 1200 at y -60, scale 1
    const auto stretch = layoutFor({1920, 1200}, DisplayFitMode::stretch);  // scale 1 x 0.9
    // The test-pattern layout: a 2880 x 1800 screen fitted into 1920 x 1080.
    const auto pattern = layoutFor({2880, 1800}, DisplayFitMode::fit);  // 1728 x 1080 at x 96, scale 0.6
    // Corner cases put the last source pixel on the last content pixel: 1919 * 0.9 = 1727.1 gives
    // column 96 + 1727, and 1199 * 0.9 = 1079.1 gives row 1079. A point off the captured monitor
    // is mapped from the top-left of the monitor it is on, or of the flagged monitor when it is on
    // none: (100 - 1280) * 0.9 = -1062 gives x 96 - 1062, and 1100 * 0.9 = 990 gives y. With no
    // monitors the root point is taken as a source point and marked hidden.
    const std::vector<PlacementCase> cases = {
        {"fit: top-left", fit, one(wide), {0, 0}, {96, 0, true}},
        {"fit: top-right", fit, one(wide), {1919, 0}, {96 + 1727, 0, true}},
        {"fit: bottom-left", fit, one(wide), {0, 1199}, {96, 1079, true}},
        {"fit: bottom-right", fit, one(wide), {1919, 1199}, {96 + 1727, 1079, true}},
        {"fill: top-left is cropped away", fill, one(wide), {0, 0}, {0, -60, false}},
        {"fill: first row shown", fill, one(wide), {0, 60}, {0, 0, true}},
        {"fill: bottom-right is cropped away", fill, one(wide), {1919, 1199}, {1919, 1139, false}},
        {"fill: last row shown", fill, one(wide), {1919, 1139}, {1919, 1079, true}},
        {"stretch: top-left", stretch, one(wide), {0, 0}, {0, 0, true}},
        {"stretch: bottom-right", stretch, one(wide), {1919, 1199}, {1919, 1079, true}},
        {"stretch: middle", stretch, one(wide), {960, 600}, {960, 540, true}},
        {"test pattern: top-left", pattern, one({0, 0, 2880, 1800}), {0, 0}, {96, 0, true}},
        {"test pattern: bottom-right", pattern, one({0, 0, 2880, 1800}), {2879, 1799}, {96 + 1727, 1079, true}},
        {"captured monitor right of another: its own top-left",
         fit,
         {{kOther, {0, 0, 1280, 1024}, false}, {kCaptured, {1280, 0, 1920, 1200}, true}},
         {1280, 0},
         {96, 0, true}},
        {"captured monitor below another: its own top-left",
         fit,
         {{kOther, {0, 0, 1280, 1024}, false}, {kCaptured, {0, 1024, 1920, 1200}, true}},
         {0, 1024},
         {96, 0, true}},
        {"captured monitor below another: its own bottom-right",
         fit,
         {{kOther, {0, 0, 1280, 1024}, false}, {kCaptured, {0, 1024, 1920, 1200}, true}},
         {1919, 1024 + 1199},
         {96 + 1727, 1079, true}},
        {"pointer on the shorter other monitor: mapped from its own top-left",
         fit,
         {{kOther, {0, 0, 1280, 1024}, false}, {kCaptured, {1280, 0, 1920, 1200}, true}},
         {1279, 0},
         {96 + 1151, 0, false}},
        {"pointer below the shorter monitor, on none: mapped by the primary, hidden",
         fit,
         {{kOther, {0, 0, 1280, 1024}, false}, {kCaptured, {1280, 0, 1920, 1200}, true}},
         {100, 1100},
         {96 - 1062, 1100 * 9 / 10, false}},
        {"no monitors at all: the point is a point of the source",
         fit,
         {},
         {1919, 1199},
         {96 + 1727, 1079, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case names kCaptured as the captured monitor. The expected flag is true only where
        // the point lies on that monitor and its mapped place falls inside the frame, as the
        // cropped fill cases show.
        EXPECT_EQ(placePointer(c.layout, kCaptured, c.screens, c.at), c.expected);
    }
}

TEST(PointerPlacement, WithoutACapturedIdAnyMonitorCounts) {
    const auto fit = layoutFor({1920, 1080}, DisplayFitMode::fit);
    const std::vector<PointerScreen> two{{kCaptured, {0, 0, 1920, 1080}, true}, {kOther, {1920, 0, 1920, 1080}, false}};
    // With no captured id, the monitor at x 1920 counts too. This fit layout has scale 1 and
    // offset 0, so root x 1930 maps to 1930 - 1920 = 10.
    EXPECT_EQ(placePointer(fit, std::nullopt, two, {1920 + 10, 20}), (PointerPlacement{10, 20, true}));
    // Naming kCaptured places the same point the same way but hides it.
    EXPECT_EQ(placePointer(fit, kCaptured, two, {1920 + 10, 20}), (PointerPlacement{10, 20, false}));
    EXPECT_EQ(placePointer(fit, 99, two, {10, 20}), (PointerPlacement{10, 20, false})) << "an id no monitor has";
}

// A frame at x 100 with width 10 covers columns 100 to 109 and rows 50 to 54; its right and bottom
// edges lie outside it.
TEST(PointerPlacement, MonitorFramesAreHalfOpen) {
    const PixelRect frame{100, 50, 10, 5};
    EXPECT_TRUE(screenContains(frame, {100, 50}));
    EXPECT_TRUE(screenContains(frame, {109, 54}));
    EXPECT_FALSE(screenContains(frame, {110, 54}));
    EXPECT_FALSE(screenContains(frame, {109, 55}));
    EXPECT_FALSE(screenContains(frame, {99, 50}));
}

}  // namespace
}  // namespace telvoria
