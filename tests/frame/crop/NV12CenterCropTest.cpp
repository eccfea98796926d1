/*
 * Tests the static operations of NV12CenterCrop: copy, stretch, letterbox and crop. Each takes an
 * input FramePtr and a slot passed by reference. When it builds a frame, it reuses the slot's
 * frame if that frame has the target size and format, otherwise it replaces it. When no work is
 * needed it returns the input unchanged. Inputs are position-coded frames (lumaCode, chromaCode)
 * or solid colours from FrameTestSupport, so shifted, swapped or mis-strided samples show at the
 * first wrong byte. Every failure returns null and leaves the slot as it was.
 */
#include "frame/NV12CenterCrop.h"

#include <gtest/gtest.h>

#include "FrameTestSupport.h"

namespace telvoria {
namespace {

using test::cbAt;
using test::crAt;
using test::lumaAt;
using test::paddedFrame;
using test::paddingIntact;
using test::solidFrame;

// Each sample encodes its own position, so a shifted, swapped or mis-strided
// copy shows at the first wrong byte.
uint8_t lumaCode(int x, int y) { return uint8_t(x * 7 + y * 13); }
// Cb sits in the high byte and Cr in the low byte, as cbAt and crAt read them. For example, pair 1
// of row 2 gives Cb 5 and Cr 11.
uint16_t chromaCode(int pair, int row) { return uint16_t(uint8_t(pair * 3 + row) << 8 | uint8_t(pair + row * 5)); }
FramePtr codedFrame(int w, int h, int extra = 13) { return paddedFrame(w, h, lumaCode, chromaCode, extra); }

// BGRA frames serve as the wrong-format input that NV12 operations refuse.
FramePtr bgraFrame(int w, int h) { return Frame::create(w, h, PixelFormat::bgra); }

// --- copy ---------------------------------------------------------------

TEST(Copy, OddFrameLosesLastRowAndColumnOnly) {
    // A 1921 by 1081 frame copies to 1920 by 1080: the odd last column and row are dropped and
    // everything else stays at its own position.
    FramePtr in = codedFrame(1921, 1081);
    FramePtr slot;
    FramePtr out = NV12CenterCrop::copy(in, slot);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out, slot);
    ASSERT_EQ(out->width(), 1920);
    ASSERT_EQ(out->height(), 1080);
    for (int y = 0; y < 1080; ++y)
        for (int x = 0; x < 1920; x += 97) ASSERT_EQ(lumaAt(*out, x, y), lumaCode(x, y)) << x << "," << y;
    EXPECT_EQ(lumaAt(*out, 1919, 1079), lumaCode(1919, 1079));
    // 540 chroma rows and pair 959 are the output's last row and pair, so the chroma edge is
    // checked too.
    for (int r = 0; r < 540; ++r) {
        ASSERT_EQ(cbAt(*out, 959, r), chromaCode(959, r) >> 8);
        ASSERT_EQ(crAt(*out, 959, r), chromaCode(959, r) & 0xFF);
    }
}

TEST(Copy, ReusesTheSlotFrameIntoWideRows) {
    // The slot's rows are wider than the copy's, so the copy must follow the slot's stride.
    // paddingIntact expects the bytes past each row to be left alone.
    FramePtr slot = solidFrame(64, 32, 0, 0, 0, 40);
    const Frame* slotFrame = slot.get();
    FramePtr out = NV12CenterCrop::copy(codedFrame(64, 32), slot);
    ASSERT_EQ(out.get(), slotFrame);
    EXPECT_TRUE(paddingIntact(*out));
    EXPECT_EQ(lumaAt(*out, 63, 31), lumaCode(63, 31));
    EXPECT_EQ(crAt(*out, 31, 15), chromaCode(31, 15) & 0xFF);
}

TEST(Copy, SlotHoldingTheInputReturnsTheInput) {
    FramePtr in = codedFrame(64, 32);
    FramePtr slot = in;
    // When the slot already holds the input, copy hands back the input itself.
    EXPECT_EQ(NV12CenterCrop::copy(in, slot), in);
}

TEST(Copy, SlotOfOtherFormatIsReplaced) {
    FramePtr in = paddedFrame(64, 32, lumaCode, chromaCode, 13, PixelFormat::nv12FullRange);
    // The slot is video range while the input is full range, so the format mismatch alone forces a
    // new frame into the slot.
    FramePtr old = solidFrame(64, 32, 0, 0, 0);  // video range
    FramePtr slot = old;
    FramePtr out = NV12CenterCrop::copy(in, slot);
    ASSERT_NE(out, nullptr);
    EXPECT_NE(out, old);
    EXPECT_EQ(out, slot);
    EXPECT_EQ(out->pixelFormat(), PixelFormat::nv12FullRange);
}

// --- failures shared by every operation --------------------------------

TEST(Operations, BgraAndMissingFramesFailAndLeaveTheSlot) {
    FramePtr bgra = bgraFrame(200, 100);
    FramePtr keep = solidFrame(100, 50, 1, 2, 3);
    FramePtr slot = keep;
    EXPECT_EQ(NV12CenterCrop::copy(bgra, slot), nullptr);
    EXPECT_EQ(NV12CenterCrop::stretch(bgra, 100, 50, slot), nullptr);
    // A 200 by 100 BGRA frame in a 100 by 100 box needs a 100 by 50 picture, i.e. real scaling, so
    // it fails. Compare the later pass-through case, where the input already has the picture's
    // size.
    EXPECT_EQ(NV12CenterCrop::letterbox(bgra, 100, 100, slot), nullptr);
    EXPECT_EQ(NV12CenterCrop::crop(bgra, 0, 0, 100, 50, slot), nullptr);
    FramePtr none;
    EXPECT_EQ(NV12CenterCrop::copy(none, slot), nullptr);
    EXPECT_EQ(NV12CenterCrop::stretch(none, 100, 50, slot), nullptr);
    EXPECT_EQ(NV12CenterCrop::letterbox(none, 100, 50, slot), nullptr);
    EXPECT_EQ(NV12CenterCrop::crop(none, 0, 0, 100, 50, slot), nullptr);
    EXPECT_EQ(slot, keep);
}

TEST(Operations, FailedCreationLeavesTheSlotUnchanged) {
    FramePtr in = codedFrame(64, 32);
    FramePtr keep = solidFrame(32, 16, 1, 2, 3);
    FramePtr slot = keep;
    // Targets twice kMaxSide cannot be allocated, and that failure must also leave the slot alone.
    EXPECT_EQ(NV12CenterCrop::stretch(in, Frame::kMaxSide * 2, 64, slot), nullptr);
    EXPECT_EQ(NV12CenterCrop::letterbox(in, Frame::kMaxSide * 2, Frame::kMaxSide * 2, slot), nullptr);
    EXPECT_EQ(slot, keep);
}

// --- stretch --------------------------------------------------------------

TEST(Stretch, OddTargetRoundsDownAndOwnSizeReturnsTheInput) {
    FramePtr in = solidFrame(3840, 2160, 80, 90, 100);
    FramePtr slot;
    // Odd targets round down to even: 1921 by 1081 becomes 1920 by 1080.
    FramePtr out = NV12CenterCrop::stretch(in, 1921, 1081, slot);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->width(), 1920);
    EXPECT_EQ(out->height(), 1080);
    // 3841 by 2161 rounds down to the input's own 3840 by 2160, so the input is returned with no
    // scaling.
    EXPECT_EQ(NV12CenterCrop::stretch(in, 3841, 2161, slot), in);
}

TEST(Stretch, DegenerateSizesFail) {
    FramePtr in = codedFrame(64, 32);
    FramePtr slot;
    // A side below 2, zero or negative fails, and nothing is ever written to the empty slot.
    for (auto [w, h] : {std::pair{1, 32}, {64, 1}, {0, 0}, {-4, 8}})
        EXPECT_EQ(NV12CenterCrop::stretch(in, w, h, slot), nullptr) << w << "x" << h;
    EXPECT_EQ(slot, nullptr);
}

TEST(Stretch, ReusesTheSlotAcrossFrames) {
    FramePtr slot;
    FramePtr first = NV12CenterCrop::stretch(solidFrame(300, 200, 50, 60, 70), 200, 120, slot);
    FramePtr second = NV12CenterCrop::stretch(solidFrame(300, 200, 150, 160, 170), 200, 120, slot);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first, second);
    // solidFrame's three values come back as luma, Cb and Cr, and a flat colour survives the
    // scaling exactly.
    EXPECT_EQ(lumaAt(*second, 100, 60), 150);
    EXPECT_EQ(cbAt(*second, 50, 30), 160);
    EXPECT_EQ(crAt(*second, 50, 30), 170);
}

// --- letterbox ------------------------------------------------------------

struct LetterboxCase {
    const char* name;
    int inW, inH, outW, outH;
    int picX, picY, picW, picH;  // expected picture rectangle in luma pixels
};

class Letterbox : public testing::TestWithParam<LetterboxCase> {};

// The picture (a solid colour) must cover exactly the expected rectangle and
// video-range black everything else, in both planes. Inside, libyuv's area
// filter (reductions below one half) may shift a flat colour by two levels.
TEST_P(Letterbox, PlacesThePictureOnBlack) {
    const LetterboxCase& c = GetParam();
    // The extra 24 bytes give the slot wider rows than a fresh frame would have. The test requires
    // that very frame back.
    FramePtr slot = solidFrame(c.outW, c.outH, 0, 0, 0, 24);  // wide rows, reused
    const Frame* slotFrame = slot.get();
    FramePtr out = NV12CenterCrop::letterbox(solidFrame(c.inW, c.inH, 200, 60, 190), c.outW, c.outH, slot);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out.get(), slotFrame);
    ASSERT_EQ(out->width(), c.outW);
    ASSERT_EQ(out->height(), c.outH);
    EXPECT_TRUE(paddingIntact(*out));
    for (int y = 0; y < c.outH; ++y)
        for (int x = 0; x < c.outW; ++x) {
            const bool inside = x >= c.picX && x < c.picX + c.picW && y >= c.picY && y < c.picY + c.picH;
            if (inside)
                ASSERT_NEAR(lumaAt(*out, x, y), 200, 2) << x << "," << y;
            else
                ASSERT_EQ(lumaAt(*out, x, y), 16) << x << "," << y;
        }
    for (int r = 0; r < c.outH / 2; ++r)
        for (int p = 0; p < c.outW / 2; ++p) {
            // Each chroma pair is judged by its top-left luma sample at 2p, 2r. This is exact only
            // because every expected picX and picY is even.
            const bool inside =
                2 * p >= c.picX && 2 * p < c.picX + c.picW && 2 * r >= c.picY && 2 * r < c.picY + c.picH;
            if (inside) {
                ASSERT_NEAR(cbAt(*out, p, r), 60, 2) << p << "," << r;
                ASSERT_NEAR(crAt(*out, p, r), 190, 2) << p << "," << r;
            } else {
                ASSERT_EQ(cbAt(*out, p, r), 128) << p << "," << r;
                ASSERT_EQ(crAt(*out, p, r), 128) << p << "," << r;
            }
        }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Letterbox,
    testing::Values(LetterboxCase{"retinaIntoFullHd", 3024, 1964, 1920, 1080, 128, 0, 1662, 1080},
                    LetterboxCase{"fourThreeUpscaled", 1280, 1024, 1920, 1080, 284, 0, 1350, 1080},
                    LetterboxCase{"wideSameWidth", 1920, 800, 1920, 1080, 0, 140, 1920, 800},
                    LetterboxCase{"tallBarsRoundToEvenRow", 400, 90, 200, 120, 0, 38, 200, 44},
                    LetterboxCase{"tinyPictureIsTwoPixels", 2, 200, 20, 20, 8, 0, 2, 20}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(LetterboxFit, SameAspectScalesStraightIntoTheSlot) {
    FramePtr slot;
    // With the same aspect ratio there are no bars, so even the corner pixels carry the picture's
    // luma.
    FramePtr out = NV12CenterCrop::letterbox(solidFrame(3840, 2160, 90, 100, 110), 1920, 1080, slot);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out, slot);
    EXPECT_EQ(lumaAt(*out, 0, 0), 90);
    EXPECT_EQ(lumaAt(*out, 1919, 1079), 90);
}

TEST(LetterboxFit, InputOfTheTargetSizeIsReturnedAndTinyTargetsFail) {
    FramePtr in = codedFrame(200, 100);
    FramePtr slot;
    // 201 by 101 rounds down to the input's own 200 by 100, so the input comes back. A side of 1
    // fails.
    EXPECT_EQ(NV12CenterCrop::letterbox(in, 201, 101, slot), in);
    EXPECT_EQ(NV12CenterCrop::letterbox(in, 1, 100, slot), nullptr);
    EXPECT_EQ(NV12CenterCrop::letterbox(in, 100, 1, slot), nullptr);
}

TEST(LetterboxFit, NonNV12InputAlreadyAtThePictureSizePassesThrough) {
    // A stretch to the picture size returns any input of that size untouched.
    FramePtr bgra = bgraFrame(100, 50);
    FramePtr slot;
    // Here the picture size equals the input's 100 by 50, so the BGRA frame is returned and the
    // slot stays empty.
    EXPECT_EQ(NV12CenterCrop::letterbox(bgra, 100, 100, slot), bgra);
    EXPECT_EQ(slot, nullptr);
}

// --- crop -------------------------------------------------------------------

TEST(Crop, RoundsTheRectangleAndCopiesFromItsOrigin) {
    FramePtr slot;
    // Expected result: x = -5 clamps to 0, y = 3 rounds down to the even row 2, and 101 by 51
    // becomes 100 by 50. Luma row y therefore reads source row y + 2, and chroma row r reads
    // source row r + 1.
    FramePtr out = NV12CenterCrop::crop(codedFrame(200, 100), -5, 3, 101, 51, slot);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->width(), 100);
    ASSERT_EQ(out->height(), 50);
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 100; ++x) ASSERT_EQ(lumaAt(*out, x, y), lumaCode(x, y + 2)) << x << "," << y;
    for (int r = 0; r < 25; ++r)
        for (int p = 0; p < 50; ++p) {
            ASSERT_EQ(cbAt(*out, p, r), chromaCode(p, r + 1) >> 8);
            ASSERT_EQ(crAt(*out, p, r), chromaCode(p, r + 1) & 0xFF);
        }
}

TEST(Crop, CentreOfATallCaptureIntoAWideRowedSlot) {
    FramePtr slot = solidFrame(1920, 1080, 0, 0, 0, 32);
    const Frame* slotFrame = slot.get();
    // Rows 82 to 1161 of a 1246-row capture are taken. Luma row 82 is chroma row 41, so output
    // chroma row 539 reads source row 580.
    FramePtr out = NV12CenterCrop::crop(codedFrame(1920, 1246, 7), 0, 82, 1920, 1080, slot);
    ASSERT_EQ(out.get(), slotFrame);
    EXPECT_TRUE(paddingIntact(*out));
    EXPECT_EQ(lumaAt(*out, 1919, 0), lumaCode(1919, 82));
    EXPECT_EQ(lumaAt(*out, 5, 1079), lumaCode(5, 1161));
    EXPECT_EQ(cbAt(*out, 959, 539), chromaCode(959, 580) >> 8);
}

TEST(Crop, RectanglesOutsideOrDegenerateFail) {
    FramePtr in = codedFrame(200, 100);
    FramePtr slot;
    // Rectangles past the frame fail by a single column or row. For example, 100 + 102 = 202
    // exceeds the 200-wide frame.
    EXPECT_EQ(NV12CenterCrop::crop(in, 2, 0, 200, 100, slot), nullptr);   // one column beyond
    EXPECT_EQ(NV12CenterCrop::crop(in, 0, 2, 200, 100, slot), nullptr);   // one row beyond
    EXPECT_EQ(NV12CenterCrop::crop(in, 100, 0, 102, 10, slot), nullptr);
    EXPECT_EQ(NV12CenterCrop::crop(in, 0, 0, 1, 10, slot), nullptr);
    EXPECT_EQ(NV12CenterCrop::crop(in, 0, 0, 10, 1, slot), nullptr);
    // Here x plus width exceeds INT32_MAX, and the call must still fail.
    EXPECT_EQ(NV12CenterCrop::crop(in, INT32_MAX - 1, 0, 10, 10, slot), nullptr);
    EXPECT_EQ(slot, nullptr);
    // A rectangle that clamps and rounds to the whole frame returns the input itself.
    EXPECT_EQ(NV12CenterCrop::crop(in, -3, -1, 201, 101, slot), in);  // the whole frame
}

}  // namespace
}  // namespace telvoria
