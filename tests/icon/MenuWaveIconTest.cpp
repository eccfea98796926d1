// The icon bitmaps: size per screen scale, the 3-2-1 columns, colours and
// the template variant.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <vector>

#include "icon/MenuWaveIcon.h"
#include "support/ScopedEnv.h"

namespace telvoria {
namespace {

// Squares found as 4-connected groups of opaque pixels, keyed by the column
// of their centre, with how many squares share that column.
std::map<int, int> squaresPerColumn(const RgbaImage& image) {
    // One label per pixel: 0 means not yet grouped, and each new group gets the next number from 1
    // upward.
    std::vector<int> label(size_t(image.width * image.height), 0);
    std::map<int, int> columns;
    int next = 0;
    for (int start = 0; start < image.width * image.height; ++start) {
        // Only an unlabelled pixel with alpha of at least 48 starts a new group; every other pixel
        // was already counted or stays out of all groups.
        if (label[size_t(start)] || image.pixels[size_t(start) * 4 + 3] < 48) continue;
        ++next;
        // Depth-first flood fill with an explicit stack. Each pixel is labelled when pushed rather
        // than when popped, so no pixel enters the stack twice.
        std::vector<int> stack{start};
        label[size_t(start)] = next;
        long sumX = 0, count = 0;
        while (!stack.empty()) {
            const int i = stack.back();
            stack.pop_back();
            sumX += i % image.width;
            ++count;
            // The pixel index is y * width + x; for example, at width 36 index 75 gives x = 3 and
            // y = 2.
            const int x = i % image.width, y = i / image.width;
            // Only the four edge neighbours join a group, so squares that touch only at a corner
            // stay separate groups.
            for (auto [nx, ny] : {std::pair{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}}) {
                if (nx < 0 || ny < 0 || nx >= image.width || ny >= image.height) continue;
                const int n = ny * image.width + nx;
                if (!label[size_t(n)] && image.pixels[size_t(n) * 4 + 3] >= 48) {
                    label[size_t(n)] = next;
                    stack.push_back(n);
                }
            }
        }
        // The group's column is the mean x rounded by std::lround, which rounds halves away from
        // zero: pixels at x = 3 through 8 average 5.5 and land on column 6.
        ++columns[int(std::lround(double(sumX) / double(count)))];
    }
    return columns;
}

class MenuWaveIconTest : public ::testing::Test {
protected:
    // Each test starts with TELVORIA_POC set as nullptr for the fixture's lifetime, which gives
    // the blue logo and the template tray icon expected below.
    test::ScopedEnv noPoc_{"TELVORIA_POC", nullptr};
};

TEST_F(MenuWaveIconTest, TrayIconOnAScaledScreenHasThreeColumnsOfThreeTwoOne) {
    // 18 points at scale 2.0 make a 36 by 36 pixel bitmap, while pointSize keeps the unscaled 18.
    const RgbaImage icon = MenuWaveIcon::image(18, 2.0);
    EXPECT_EQ(icon.width, 36);
    EXPECT_EQ(icon.height, 36);
    EXPECT_EQ(icon.pointSize, 18);
    EXPECT_TRUE(icon.isTemplate);
    std::vector<int> counts;
    // std::map iterates keys in ascending order, so the counts run left to right across the icon:
    // three squares, then two, then one.
    for (auto [x, n] : squaresPerColumn(icon)) counts.push_back(n);
    EXPECT_EQ(counts, (std::vector<int>{3, 2, 1}));
    // Template: black, with the lighter columns more transparent.
    const auto alphaAtColumn = [&](int column) {
        // The strongest alpha anywhere down the column at that x, so the gaps between squares do
        // not matter.
        int best = 0;
        for (int y = 0; y < 36; ++y) best = std::max<int>(best, icon.pixel(column, y)[3]);
        return best;
    };
    std::vector<int> columnsX;
    for (auto [x, n] : squaresPerColumn(icon)) columnsX.push_back(x);
    EXPECT_EQ(alphaAtColumn(columnsX[0]), 255);
    // 0.55 * 255 is 140.25, and 0.35 * 255 below is 89.25, each allowing 1 either way for
    // rounding.
    EXPECT_NEAR(alphaAtColumn(columnsX[1]), 0.55 * 255, 1);
    EXPECT_NEAR(alphaAtColumn(columnsX[2]), 0.35 * 255, 1);
    // Red and green at mid-height of the first column must be 0; blue and alpha are not checked
    // here.
    for (uint8_t channel : {icon.pixel(columnsX[0], 18)[0], icon.pixel(columnsX[0], 18)[1]}) EXPECT_EQ(channel, 0);
}

TEST_F(MenuWaveIconTest, PanelLogoIsBlueAndWhiteOrOrangeForProofOfConcept) {
    // Scans the middle row for the first fully opaque pixel, then samples 3 pixels to its right,
    // inside that square.
    const auto middleOfFirstSquare = [](const RgbaImage& icon) {
        // The first column's middle square sits at the vertical centre.
        for (int x = 0; x < icon.width; ++x)
            if (icon.pixel(x, icon.height / 2)[3] == 255) return icon.pixel(x + 3, icon.height / 2);
        // With no fully opaque pixel on the middle row, the corner pixel is returned so the colour
        // checks fail rather than read out of range.
        return icon.pixel(0, 0);
    };
    const RgbaImage blue = MenuWaveIcon::panelImage(64, 1.0);
    EXPECT_EQ(blue.width, 64);
    EXPECT_FALSE(blue.isTemplate);
    const uint8_t* p = middleOfFirstSquare(blue);
    // 0.10 * 255 ≈ 25.5 and 0.48 * 255 ≈ 122.4, with blue at full 255.
    EXPECT_NEAR(p[0], 0.10 * 255, 1);
    EXPECT_NEAR(p[1], 0.48 * 255, 1);
    EXPECT_EQ(p[2], 255);

    {
        // TELVORIA_POC is "1" only until the closing brace, after which the fixture's setting
        // applies again.
        test::ScopedEnv poc("TELVORIA_POC", "1");
        EXPECT_TRUE(MenuWaveIcon::isPocBuild());
        const RgbaImage orange = MenuWaveIcon::panelImage(64, 1.0);
        p = middleOfFirstSquare(orange);
        EXPECT_NEAR(p[0], 0.77 * 255, 1);
        EXPECT_NEAR(p[2], 0.07 * 255, 1);
        // In proof-of-concept mode the tray icon is not a template either.
        EXPECT_FALSE(MenuWaveIcon::image(18).isTemplate);
    }
    // "0" is read as not proof of concept, so the variable's value matters and not only whether it
    // is set.
    test::ScopedEnv notPoc("TELVORIA_POC", "0");
    EXPECT_FALSE(MenuWaveIcon::isPocBuild());
}

TEST_F(MenuWaveIconTest, OddSizesAndScalesStayWithinLimits) {
    struct Case {
        double points, scale;
        int pixels;
    };
    // Per case: 18 at 1.5 gives 27; 18.2 at 1.0 gives 19; a scale of 0.5 or NaN still gives 18;
    // points of 0, -4 or NaN give 1 pixel; 1e9 stops at 4096.
    const Case cases[] = {
        {18, 1.5, 27}, {18.2, 1.0, 19}, {18, 0.5, 18}, {18, NAN, 18}, {0, 2, 1}, {-4, 2, 1}, {NAN, 2, 1}, {1e9, 2, 4096},
    };
    for (const Case& c : cases) {
        const RgbaImage icon = MenuWaveIcon::panelImage(c.points, c.scale);
        EXPECT_EQ(icon.width, c.pixels) << c.points << " @" << c.scale;
        // Four bytes per pixel, RGBA: the 27 pixel case needs 27 * 27 * 4 = 2916 bytes.
        EXPECT_EQ(icon.pixels.size(), size_t(c.pixels) * size_t(c.pixels) * 4);
    }
}

}  // namespace
}  // namespace telvoria
