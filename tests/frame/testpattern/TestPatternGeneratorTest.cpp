#include "frame/TestPatternGenerator.h"

#include <gtest/gtest.h>

#include <cstring>

namespace telvoria {
namespace {

constexpr uint8_t W = 235;
constexpr uint8_t B = 16;

TEST(TestPattern, FourZonesOfWideningStripesCountedFromColumnZero) {
    FramePtr f = TestPatternGenerator::makeNV12(3840, 2160);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->pixelFormat(), PixelFormat::nv12VideoRange);
    const uint8_t* row = f->plane(0).row(0);
    struct Run { int from, period; };
    // Each zone alternates white/black runs of its stripe width, white first
    // because every zone starts on a multiple of twice its stripe width.
    for (Run z : {Run{0, 1}, Run{960, 2}, Run{1920, 4}, Run{2880, 8}})
        for (int j = z.from; j < z.from + 960; ++j)
            ASSERT_EQ(row[j], ((j - z.from) / z.period) % 2 == 0 ? W : B) << "column " << j;
}

TEST(TestPattern, NarrowFrameUsesOnePixelZones) {
    FramePtr f = TestPatternGenerator::makeNV12(6, 2);
    ASSERT_NE(f, nullptr);
    for (int j = 0; j < 6; ++j) EXPECT_EQ(f->plane(0).row(0)[j], W) << j;
}

TEST(TestPattern, ZoneStartsMidStripeWhenTheQuarterIsNotAligned) {
    // z = 10: column 10 is the first of the 2-wide zone, 10 / 2 = 5 is odd.
    FramePtr f = TestPatternGenerator::makeNV12(40, 2);
    ASSERT_NE(f, nullptr);
    const uint8_t* row = f->plane(0).row(0);
    EXPECT_EQ(row[9], B);
    EXPECT_EQ(row[10], B);
    EXPECT_EQ(row[12], W);
    EXPECT_EQ(row[20], B);  // 4-wide zone: 20 / 4 = 5
    EXPECT_EQ(row[30], B);  // 8-wide zone: 30 / 8 = 3
    EXPECT_EQ(row[32], W);
}

TEST(TestPattern, EveryRowIsTheSameAndChromaIsNeutral) {
    FramePtr f = TestPatternGenerator::makeNV12(1282, 720);
    ASSERT_NE(f, nullptr);
    const PlaneView y = f->plane(0);
    for (int r = 1; r < y.height; ++r) ASSERT_EQ(std::memcmp(y.row(r), y.row(0), size_t(y.width)), 0) << r;
    const PlaneView uv = f->plane(1);
    for (int r = 0; r < uv.height; ++r)
        for (int c = 0; c < 2 * uv.width; ++c) ASSERT_EQ(uv.row(r)[c], 128) << r << "," << c;
}

TEST(TestPattern, ImpossibleSizesGiveNothing) {
    EXPECT_EQ(TestPatternGenerator::makeNV12(0, 2160), nullptr);
    EXPECT_EQ(TestPatternGenerator::makeNV12(3840, -1), nullptr);
    EXPECT_EQ(TestPatternGenerator::makeNV12(Frame::kMaxSide + 2, 2), nullptr);
}

}  // namespace
}  // namespace telvoria
