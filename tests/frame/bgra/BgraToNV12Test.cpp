/*
 * Tests BgraToNV12::convert, which turns a BGRA image with padded rows into a video-range NV12
 * frame of a requested size. Each test builds an Image, passes its non-owning view with an empty
 * or preset FramePtr slot, and reads the result back through the luma plane and the interleaved
 * chroma plane. The slot is passed by reference: convert returns the frame it wrote, leaves that
 * frame in the slot, and reuses it on the next call at the same size. Rejected input returns null
 * and leaves the slot as it was.
 */
#include "frame/BgraToNV12.h"

#include <gtest/gtest.h>

#include <vector>

#include "frame/ContentLayout.h"

namespace telvoria {
namespace {

// An X11-style image: B, G, R, A per pixel, rows padded past the width.
struct Image {
    int width, height, bytesPerRow;
    std::vector<uint8_t> bytes;
    // Each row carries 24 bytes past its pixels, so a 64-wide image has a stride of 280 rather
    // than 256; a converter that assumed tight rows would read padding as picture.
    Image(int w, int h, uint8_t b, uint8_t g, uint8_t r) : width(w), height(h), bytesPerRow(w * 4 + 24) {
        bytes.assign(size_t(bytesPerRow) * size_t(h), 0x5A);  // padding: a colour nobody expects
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) set(x, y, b, g, r);
    }
    void set(int x, int y, uint8_t b, uint8_t g, uint8_t r) {
        // The size_t casts keep the offset from overflowing int on large images, e.g. row 1599 of
        // a 2560-wide image is already past 16 million bytes.
        uint8_t* p = &bytes[size_t(y) * size_t(bytesPerRow) + size_t(x) * 4];
        p[0] = b, p[1] = g, p[2] = r, p[3] = 0;  // X11 leaves the fourth byte undefined
    }
    // The view points into bytes without owning them, so the Image must outlive every convert call
    // that uses it.
    BgraImage view() const { return {bytes.data(), width, height, bytesPerRow}; }
};

// Luma is one byte per pixel, so column x of plane 0 is the sample for pixel x.
uint8_t lumaAt(const Frame& f, int x, int y) { return f.plane(0).row(y)[x]; }

struct PlacementCase {
    const char* name;
    int inW, inH, outW, outH;
};

class Placement : public testing::TestWithParam<PlacementCase> {};

// A white picture must cover exactly the layout's rectangle: luma 235 inside,
// 16 outside; chroma neutral everywhere (white and black are both grey).
TEST_P(Placement, WhitePictureLandsOnTheLayoutRectangle) {
    const PlacementCase& c = GetParam();
    // Expected placement comes from the same fitRect helper the layout uses, so the test checks
    // the converter against the layout rather than against hard-coded numbers.
    const PixelRect r = fitRect({c.inW, c.inH}, {c.outW, c.outH});
    Image img(c.inW, c.inH, 255, 255, 255);
    BgraToNV12 converter;
    FramePtr slot;
    FramePtr out = converter.convert(img.view(), c.outW, c.outH, slot);
    ASSERT_NE(out, nullptr);
    // Starting from an empty slot, convert must allocate a frame and leave it in the slot.
    EXPECT_EQ(out, slot);
    ASSERT_EQ(out->width(), c.outW);
    ASSERT_EQ(out->height(), c.outH);
    EXPECT_EQ(out->pixelFormat(), PixelFormat::nv12VideoRange);
    for (int y = 0; y < c.outH; ++y)
        for (int x = 0; x < c.outW; ++x) {
            // The rectangle is half-open: pixel r.x + r.width is already outside.
            const bool inside = x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
            if (inside)
                ASSERT_NEAR(lumaAt(*out, x, y), 235, 1) << x << "," << y;
            else
                ASSERT_EQ(lumaAt(*out, x, y), 16) << x << "," << y;
        }
    // Each chroma row holds uv.width Cb/Cr pairs, hence 2 * uv.width bytes are checked per row.
    const PlaneView uv = out->plane(1);
    for (int row = 0; row < uv.height; ++row)
        for (int b = 0; b < 2 * uv.width; ++b) ASSERT_NEAR(uv.row(row)[b], 128, 1) << row << "," << b;
}

// The cases cover a downscale, an equal size, an input smaller than the frame and odd input sides;
// the lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(Sizes, Placement,
                         testing::Values(PlacementCase{"laptopIntoFullHd", 2560, 1600, 1920, 1080},
                                         PlacementCase{"fillCaptureStartsOnOddColumn", 3024, 1964, 1920, 1246},
                                         PlacementCase{"sameSizeNoScaling", 1920, 1080, 1920, 1080},
                                         PlacementCase{"smallerThanFrameCentred", 640, 480, 1280, 720},
                                         PlacementCase{"oddImage", 801, 601, 400, 300}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(BgraToNV12, KeepsOrientationAndColourOrder) {
    // Left half red, right half blue; the top row darker than the rest.
    Image img(64, 32, 0, 0, 0);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x) {
            // Rows 0 to 15 use level 120 and rows 16 to 31 use level 250, so a vertical flip would
            // swap the luma comparison below.
            const uint8_t level = y < 16 ? 120 : 250;
            // Columns 0 to 31 set only R and columns 32 to 63 set only B, so swapped channels
            // would exchange Cb and Cr.
            if (x < 32)
                img.set(x, y, 0, 0, level);
            else
                img.set(x, y, level, 0, 0);
        }
    BgraToNV12 converter;
    FramePtr slot;
    FramePtr out = converter.convert(img.view(), 64, 32, slot);
    ASSERT_NE(out, nullptr);
    const PlaneView uv = out->plane(1);
    // Red: Cr high, Cb low. Blue: Cb high, Cr low.
    EXPECT_GT(uv.row(10)[2 * 4 + 1], 180);
    EXPECT_LT(uv.row(10)[2 * 4], 120);
    // Pair 28 covers columns 56 and 57 in the blue half, and its first byte is Cb.
    EXPECT_GT(uv.row(10)[2 * 28], 180);
    EXPECT_LT(uv.row(10)[2 * 28 + 1], 120);
    // Row 2 comes from the 120 band and row 30 from the 250 band, so the top must stay darker.
    EXPECT_LT(lumaAt(*out, 10, 2), lumaAt(*out, 10, 30));
}

TEST(BgraToNV12, SteadyStreamReusesTheSlotFrame) {
    Image img(2560, 1600, 40, 80, 120);
    BgraToNV12 converter;
    FramePtr slot;
    FramePtr first = converter.convert(img.view(), 1920, 1080, slot);
    FramePtr second = converter.convert(img.view(), 1920, 1080, slot);
    ASSERT_NE(second, nullptr);
    // The same size twice returns the very frame allocated on the first call.
    EXPECT_EQ(first, second);
    // A different size replaces the slot's frame with a new one of the even-rounded size, 1280 by
    // 720.
    FramePtr smaller = converter.convert(img.view(), 1281, 721, slot);  // rounds down to even
    ASSERT_NE(smaller, nullptr);
    EXPECT_EQ(smaller->width(), 1280);
    EXPECT_EQ(smaller->height(), 720);
    EXPECT_EQ(slot, smaller);
}

TEST(BgraToNV12, BadInputGivesNothingAndKeepsTheSlot) {
    Image img(64, 32, 1, 2, 3);
    BgraToNV12 converter;
    FramePtr keep = Frame::create(64, 32, PixelFormat::nv12VideoRange);
    FramePtr slot = keep;
    // Each call below breaks one rule: no pixel data, a stride of 255 below the 64 * 4 = 256 bytes
    // a row needs, zero input width, an output width of 1 and a negative output height.
    EXPECT_EQ(converter.convert({nullptr, 64, 32, 256}, 64, 32, slot), nullptr);
    EXPECT_EQ(converter.convert({img.bytes.data(), 64, 32, 255}, 64, 32, slot), nullptr);  // row too short
    EXPECT_EQ(converter.convert({img.bytes.data(), 0, 32, 256}, 64, 32, slot), nullptr);
    EXPECT_EQ(converter.convert(img.view(), 1, 32, slot), nullptr);
    EXPECT_EQ(converter.convert(img.view(), 64, -2, slot), nullptr);
    // None of the failed calls may touch the slot.
    EXPECT_EQ(slot, keep);
}

}  // namespace
}  // namespace telvoria
