/*
 * Checks mergeDirtyRects, which turns floating-point rectangles into 16-bit DirtyRects and then
 * merges pairs until at most maxCount remain. Each step merges the pair whose bounding box has the
 * smallest area, with ties going to the lowest first index and then the lowest second. It removes
 * both and appends the box at the end. Fixed cases pin down the merge order and the rounding and
 * clamping of the conversion. Random lists are compared against referenceMerge, a brute-force
 * version of the same rule.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <vector>

#include "media/DirtyRect.h"

namespace telvoria {

// gtest finds this by argument-dependent lookup, which is why it sits in telvoria beside
// DirtyRect; it prints a failing rectangle as (x,y,w,h).
void PrintTo(const DirtyRect& r, std::ostream* os) { *os << "(" << r.x << "," << r.y << "," << r.w << "," << r.h << ")"; }

namespace {

using Rects = std::vector<DirtyRect>;

std::vector<RectF> toRectF(const Rects& rects) {
    std::vector<RectF> out;
    for (const auto& r : rects) out.push_back({double(r.x), double(r.y), double(r.w), double(r.h)});
    return out;
}

// The merge written the plain way, every pair scanned on every step; the
// production code caches partners, so the two must agree on every input.
Rects referenceMerge(Rects rects, size_t maxCount) {
    while (rects.size() > maxCount) {
        size_t bestI = 0, bestJ = 1;
        // The strict comparison below keeps the first pair found at the smallest area, which is
        // the lowest i and, for that i, the lowest j.
        int64_t bestArea = std::numeric_limits<int64_t>::max();
        for (size_t i = 0; i < rects.size(); ++i) {
            for (size_t j = i + 1; j < rects.size(); ++j) {
                const auto& a = rects[i];
                const auto& b = rects[j];
                // Edges are summed as int and the area is taken in int64_t, because two extents
                // can each reach 131070 and their product passes the int range.
                const int64_t w = std::max(a.x + a.w, b.x + b.w) - std::min(a.x, b.x);
                const int64_t h = std::max(a.y + a.h, b.y + b.h) - std::min(a.y, b.y);
                if (w * h < bestArea) bestArea = w * h, bestI = i, bestJ = j;
            }
        }
        const auto& a = rects[bestI];
        const auto& b = rects[bestJ];
        const int x = std::min(a.x, b.x), y = std::min(a.y, b.y);
        const DirtyRect box{uint16_t(x), uint16_t(y), uint16_t(std::max(a.x + a.w, b.x + b.w) - x),
                            uint16_t(std::max(a.y + a.h, b.y + b.h) - y)};
        // bestJ is always greater than bestI, so erasing it first leaves bestI's position
        // unchanged.
        rects.erase(rects.begin() + ptrdiff_t(bestJ));
        rects.erase(rects.begin() + ptrdiff_t(bestI));
        rects.push_back(box);
    }
    return rects;
}

struct MergeCase {
    const char* name;
    Rects input;
    size_t maxCount;
    Rects expected;
};

// A worked tie: in the second case, pairs (0,1) and (1,2) both give a 30x10 box of 300 while (0,2)
// gives 500, so (0,1) merges and {40,0,10,10} moves to the front. In the third case, (0,1) and
// (0,2) both give 300 and the lower j wins.
TEST(MergeDirtyRects, MergesSmallestBoundingBoxFirstAndAppendsIt) {
    const std::vector<MergeCase> cases = {
        {"nearest pair merges, the far one keeps its place",
         {{0, 0, 10, 10}, {100, 100, 10, 10}, {12, 0, 10, 10}},
         2,
         {{100, 100, 10, 10}, {0, 0, 22, 10}}},
        {"equal areas: the earlier pair wins over a later i",
         {{0, 0, 10, 10}, {20, 0, 10, 10}, {40, 0, 10, 10}},
         2,
         {{40, 0, 10, 10}, {0, 0, 30, 10}}},
        {"equal areas: the earlier j wins for the same i",
         {{0, 0, 10, 10}, {20, 0, 10, 10}, {0, 20, 10, 10}},
         2,
         {{0, 20, 10, 10}, {0, 0, 30, 10}}},
        {"merged boxes merge again and stay in creation order",
         {{0, 0, 4, 4}, {500, 500, 4, 4}, {5, 0, 4, 4}, {505, 500, 4, 4}, {60000, 60000, 2, 2}},
         2,
         {{60000, 60000, 2, 2}, {0, 0, 509, 504}}},
        {"down to one box", {{3, 4, 1, 1}, {9, 9, 2, 3}, {0, 8, 1, 1}}, 1, {{0, 4, 11, 8}}},
        {"at the limit nothing changes", {{5, 5, 1, 1}, {0, 0, 1, 1}}, 2, {{5, 5, 1, 1}, {0, 0, 1, 1}}},
        {"a maxCount of 0 acts as 1", {{0, 0, 1, 1}, {2, 2, 1, 1}}, 0, {{0, 0, 3, 3}}},
        {"empty stays empty", {}, 16, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mergeDirtyRects(toRectF(c.input), c.maxCount), c.expected);
    }
}

struct ConversionCase {
    const char* name;
    RectF input;
    DirtyRect expected;
};

// The third case rules out rounding by floor(x + 0.5): 0.49999999999999994 + 0.5 rounds to 1.0 in
// double arithmetic, yet it must give 0. For a negative size, 20 - 6.5 = 13.5 rounds to the origin
// 14 and the height 6.5 rounds to 7.
TEST(MergeDirtyRects, RoundsHalvesAwayFromZeroAndClamps) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<ConversionCase> cases = {
        {"halves round up", {2.5, 3.5, 10.5, 0.5}, {3, 4, 11, 1}},
        {"below half rounds down", {2.49, 3.4999, 10.4, 9.49}, {2, 3, 10, 9}},
        {"closest doubles below a half round down", {0.49999999999999994, 2.4999999999999996, 1.5, 65534.5},
         {0, 2, 2, 65535}},
        {"negative origin clamps to 0", {-2.5, -0.4, 4, 4}, {0, 0, 4, 4}},
        {"thin sizes become 1", {7, 7, 0.4, 0}, {7, 7, 1, 1}},
        {"negative size spans back from the origin", {10, 20, -4, -6.5}, {6, 14, 4, 7}},
        {"out-of-range values clamp to 16 bits", {1e9, 70000, 1e12, 1e12}, {65535, 65535, 65535, 65535}},
        {"NaN falls back to the minimum", {nan, nan, nan, nan}, {0, 0, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mergeDirtyRects(std::vector<RectF>{c.input}, 16), Rects{c.expected});
    }
}

// Rectangles far outside any frame must not overflow the area or the box.
TEST(MergeDirtyRects, ExtremeRectanglesMergeWithoutWrapping) {
    // The first rectangle ends at 131070 in each direction and the third ends at 66000, both past
    // 16 bits. Merging {0,0,1,1} with the third gives a width of 66000, which is stored as 65535.
    const Rects input = {{65535, 65535, 65535, 65535}, {0, 0, 1, 1}, {65000, 0, 1000, 1}};
    const Rects merged = mergeDirtyRects(toRectF(input), 2);
    EXPECT_EQ(merged, (Rects{{65535, 65535, 65535, 65535}, {0, 0, 65535, 1}}));
}

// Small coordinates on a coarse grid give many equal areas, which is where a
// cached search can drift from the pair-by-pair rule. 300 rectangles also
// exercise the table that no longer fits on the stack.
TEST(MergeDirtyRects, AgreesWithPairByPairMergeOnRandomLists) {
    // A fixed seed makes any failing round, named by the trace below, reproducible.
    std::mt19937 rng(20240611);
    for (int round = 0; round < 300; ++round) {
        // Every 50th round uses 300 rectangles; the other rounds use 2 to 71.
        const size_t count = round % 50 == 0 ? 300 : 2 + rng() % 70;
        // With span 8 the origins fall on 0, 4, ..., 28, and sizes up to 12 make boxes overlap and
        // tie often; span 2000 spreads the rectangles out.
        const uint16_t span = round % 2 == 0 ? 8 : 2000;
        Rects input;
        for (size_t i = 0; i < count; ++i) {
            input.push_back({uint16_t(rng() % span * 4), uint16_t(rng() % span * 4), uint16_t(1 + rng() % 12),
                             uint16_t(1 + rng() % 12)});
        }
        // maxCount here is always between 1 and 20.
        const size_t maxCount = 1 + rng() % 20;
        SCOPED_TRACE(::testing::Message() << "round " << round << ", " << count << " -> " << maxCount);
        ASSERT_EQ(mergeDirtyRects(toRectF(input), maxCount), referenceMerge(input, maxCount));
    }
}

}  // namespace
}  // namespace telvoria
