/*
 * Checks ReceiverPanels' two calculations: fitWithin, which scales a reported panel into the run's
 * size, and encodeSizeFor, which picks one encode size for a set of enabled hosts from the panels
 * reported so far.
 */
#include <gtest/gtest.h>

#include "session/ReceiverPanels.h"

using namespace telvoria;

// 2560×1080 scales by 0.75 to 1920×810. Sizes come out even: 1367×769 gives 1366×768, and
// 1080×1920 gives 606×1080, not 607.5. A 0×0 panel gives 2×2.
TEST(ReceiverPanels, APanelIsScaledDownIntoTheRunsSizeWithItsAspectKept) {
    struct Case {
        PixelSize panel;
        PixelSize expected;
    };
    for (const Case& c : {Case{{3840, 2160}, {1920, 1080}}, Case{{1920, 1080}, {1920, 1080}},
                          Case{{1366, 768}, {1366, 768}}, Case{{1367, 769}, {1366, 768}},
                          Case{{2560, 1080}, {1920, 810}}, Case{{1080, 1920}, {606, 1080}},
                          Case{{0, 0}, {2, 2}}}) {
        SCOPED_TRACE(std::to_string(c.panel.width) + "x" + std::to_string(c.panel.height));
        EXPECT_EQ(ReceiverPanels::fitWithin(c.panel, {1920, 1080}), c.expected);
    }
}

// A host with no report counts as the run's full size, so while "a" is silent the pair gets
// 1920×1080. An empty set gives the run's size too.
TEST(ReceiverPanels, TheLargestEnabledPanelWinsAndAnUnknownOneCountsAsTheRunsSize) {
    ReceiverPanels panels({1920, 1080});
    const std::set<std::string> both{"a", "b"};
    EXPECT_EQ(panels.encodeSizeFor(both), (PixelSize{1920, 1080})) << "nothing reported yet";
    panels.report("b", {1024, 768});
    EXPECT_EQ(panels.encodeSizeFor(both), (PixelSize{1920, 1080})) << "a has not told its panel";
    EXPECT_EQ(panels.encodeSizeFor({"b"}), (PixelSize{1024, 768}));
    panels.report("a", {1280, 720});
    EXPECT_EQ(panels.encodeSizeFor(both), (PixelSize{1280, 720})) << "the larger of 1280×720 and 1024×768";
    panels.report("a", {3840, 2160});
    EXPECT_EQ(panels.encodeSizeFor(both), (PixelSize{1920, 1080}));
    EXPECT_EQ(panels.encodeSizeFor({}), (PixelSize{1920, 1080}));
}
