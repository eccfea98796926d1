/*
 * Tests Frame::create and the plane views it hands out. Impossible sizes, unknown formats and
 * strides too short for their rows give null. NV12 frames get a luma plane followed by a chroma
 * plane of half the size, rounded up. BGRA frames get a single packed plane. Further checks
 * confirm that explicit strides are kept and that every byte of both planes can be written without
 * one plane overwriting the other.
 */
#include "frame/Frame.h"

#include <gtest/gtest.h>

#include <cstring>

namespace telvoria {
namespace {

struct BadCreate {
    const char* name;
    int width;
    int height;
    PixelFormat format;
};

class FrameCreateFails : public testing::TestWithParam<BadCreate> {};

TEST_P(FrameCreateFails, ReturnsNothing) {
    const BadCreate& c = GetParam();
    EXPECT_EQ(Frame::create(c.width, c.height, c.format), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FrameCreateFails,
    testing::Values(BadCreate{"zeroWidth", 0, 10, PixelFormat::nv12VideoRange},
                    BadCreate{"zeroHeight", 10, 0, PixelFormat::nv12VideoRange},
                    BadCreate{"negative", -2, 10, PixelFormat::nv12FullRange},
                    BadCreate{"sideTooLong", Frame::kMaxSide + 1, 2, PixelFormat::nv12VideoRange},
                    BadCreate{"areaTooLarge", 16384, 16384, PixelFormat::nv12VideoRange},
                    BadCreate{"unknownFormat", 16, 16, PixelFormat(0x79757632)}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(FrameCreate, RejectsRowsThatDoNotFitTheirBytesPerRow) {
    // A 100-wide luma row cannot fit in 99 bytes.
    EXPECT_EQ(Frame::create(100, 10, PixelFormat::nv12VideoRange, 99, 100), nullptr);
    // Width 101 needs (101 + 1) / 2 = 51 chroma pairs, i.e. 102 bytes, so a chroma stride of 101
    // fails while 102 in the last line succeeds.
    EXPECT_EQ(Frame::create(101, 10, PixelFormat::nv12VideoRange, 101, 101), nullptr);  // 51 pairs = 102 bytes
    // A 10-wide BGRA row needs 40 bytes. The second stride is 0 because BGRA has no second plane.
    EXPECT_EQ(Frame::create(10, 10, PixelFormat::bgra, 39, 0), nullptr);
    EXPECT_NE(Frame::create(101, 10, PixelFormat::nv12VideoRange, 101, 102), nullptr);
}

TEST(Frame, OddNV12FrameHasRoundedUpChromaAndSeparatePlanes) {
    FramePtr f = Frame::create(1921, 1081, PixelFormat::nv12FullRange);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->pixelFormat(), PixelFormat::nv12FullRange);
    ASSERT_EQ(f->planeCount(), 2);
    // Chroma sides round up: (1921 + 1) / 2 = 961 and (1081 + 1) / 2 = 541, so the last odd column
    // and row still get chroma.
    EXPECT_EQ(f->plane(1).width, 961);
    EXPECT_EQ(f->plane(1).height, 541);
    EXPECT_GE(f->plane(0).bytesPerRow, 1921);
    EXPECT_GE(f->plane(1).bytesPerRow, 2 * 961);
    // Asking for a plane beyond planeCount gives a view with null data.
    EXPECT_EQ(f->plane(2).data, nullptr);

    // Fill every byte of each plane's rows; neither may overwrite the other.
    MutablePlaneView y = f->mutablePlane(0);
    MutablePlaneView uv = f->mutablePlane(1);
    // Each memset covers the whole stride, padding included, so any overlap would show as 0x22 in
    // the luma checks that follow.
    for (int r = 0; r < y.height; ++r) std::memset(y.row(r), 0x11, size_t(y.bytesPerRow));
    for (int r = 0; r < uv.height; ++r) std::memset(uv.row(r), 0x22, size_t(uv.bytesPerRow));
    for (int r = 0; r < y.height; ++r)
        ASSERT_EQ(y.row(r)[0], 0x11) << r;
    // The very last byte of the last luma row, padding included, must survive the chroma fill.
    EXPECT_EQ(y.row(y.height - 1)[y.bytesPerRow - 1], 0x11);
    EXPECT_EQ(uv.row(0)[0], 0x22);
}

TEST(Frame, ExplicitBytesPerRowAreKept) {
    FramePtr f = Frame::create(64, 8, PixelFormat::nv12VideoRange, 77, 91);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->plane(0).bytesPerRow, 77);
    EXPECT_EQ(f->plane(1).bytesPerRow, 91);
    // The chroma plane starts right after the luma rows: 77 bytes times 8 rows is an offset of
    // 616.
    EXPECT_EQ(f->plane(1).data, f->plane(0).data + 77 * 8);
}

TEST(Frame, BgraHasOnePackedPlane) {
    FramePtr f = Frame::create(33, 4, PixelFormat::bgra);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->planeCount(), 1);
    EXPECT_GE(f->plane(0).bytesPerRow, 33 * 4);
    EXPECT_EQ(f->plane(1).data, nullptr);
}

TEST(Frame, HugePageSizedFrameIsWritableToItsLastByte) {
    FramePtr f = Frame::create(3840, 2160, PixelFormat::nv12VideoRange);
    ASSERT_NE(f, nullptr);
    MutablePlaneView uv = f->mutablePlane(1);
    // For 3840 by 2160 the chroma plane is 1920 pairs by 1080 rows, so this writes byte 3839 of
    // row 1079, the last byte the picture uses.
    uv.row(uv.height - 1)[2 * uv.width - 1] = 7;
    EXPECT_EQ(f->plane(1).row(uv.height - 1)[2 * uv.width - 1], 7);
}

}  // namespace
}  // namespace telvoria
