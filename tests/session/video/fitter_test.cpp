/*
 * Checks FrameFitter, which brings a captured frame to the encode size by one of three display fit
 * modes, and the layout log line that reports display, capture and encode sizes. The tests check
 * the output sizes, when the input frame object itself comes back, the fallbacks when fitting
 * cannot be done, and, through pixel samples, which parts of a padded desktop survive fill at
 * three output aspects.
 */
#include <gtest/gtest.h>

#include "frame/FrameTestSupport.h"
#include "session/FrameFitter.h"
#include "session/LayoutLogLine.h"

using namespace telvoria;

TEST(FrameFitter, EachModeBringsTheFrameToTheEncodeSize) {
    struct Case {
        const char* name;
        DisplayFitMode mode;
        int fw, fh;
        std::optional<PictureArea> stretchContent;
        bool sameFrame;
    };
    // Every case must end at 1920×1080: fit of a 1920×1200 capture keeps its aspect inside that
    // size, while fill of 1920×1246 cuts rows instead.
    const Case cases[] = {
        {"fit, equal size: unchanged", DisplayFitMode::fit, 1920, 1080, std::nullopt, true},
        {"fit, letterboxed", DisplayFitMode::fit, 1920, 1200, std::nullopt, false},
        {"fill, taller capture cropped", DisplayFitMode::fill, 1920, 1246, std::nullopt, false},
        {"fill, smaller capture scaled up", DisplayFitMode::fill, 1280, 720, std::nullopt, false},
        {"fill, wider capture covers and is cropped", DisplayFitMode::fill, 2560, 1000, std::nullopt, false},
        {"stretch, whole frame", DisplayFitMode::stretch, 1280, 1024, std::nullopt, false},
        {"stretch, content inside", DisplayFitMode::stretch, 1920, 1080,
         PictureArea{{240, 0, 1440, 1080}, {1920, 1080}}, false},
        {"stretch, content of a capture of another size", DisplayFitMode::stretch, 1280, 720,
         PictureArea{{240, 0, 1440, 1080}, {1920, 1080}}, false},
    };
    FrameFitter fitter;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto frame = Frame::create(c.fw, c.fh, PixelFormat::nv12VideoRange);
        auto out = fitter.fit(frame, c.mode, 1920, 1080, c.stretchContent);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->width(), 1920);
        EXPECT_EQ(out->height(), 1080);
        // Pointer equality: only a capture already at the encode size under fit comes back as the
        // same frame object rather than a new one.
        EXPECT_EQ(out == frame, c.sameFrame);
    }
}

TEST(FrameFitter, FailuresFallBackToTheFrameAsItIs) {
    FrameFitter fitter;
    // A content rectangle outside the frame: the whole frame is stretched.
    auto small = Frame::create(1280, 720, PixelFormat::nv12VideoRange);
    // The rectangle runs from 1000,600 to 2000,1200, past the 1280×720 frame, so the content area
    // is set aside and the whole frame is stretched to 1920 wide.
    auto out = fitter.fit(small, DisplayFitMode::stretch, 1920, 1080, PictureArea{{1000, 600, 1000, 600}, {1280, 720}});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->width(), 1920);
    // A BGRA frame cannot be scaled: unchanged.
    auto bgra = Frame::create(640, 480, PixelFormat::bgra);
    EXPECT_EQ(fitter.fit(bgra, DisplayFitMode::fit, 1920, 1080, std::nullopt), bgra);
}

// Fill scales the picture to cover the output and cuts only what overflows
// its aspect: a 1920×1080 desktop whose left and right 16 columns are white
// and whose top and bottom 16 rows are grey.
TEST(FrameFitter, FillCoversTheOutputAndCutsOnlyWhatOverflowsItsAspect) {
    // Every chroma sample packs 128 into both bytes, so the picture has no colour and only luma is
    // compared.
    auto desktop = test::paddedFrame(
        1920, 1080,
        [](int x, int y) -> uint8_t { return x < 16 || x >= 1904 ? 235 : y < 16 || y >= 1064 ? 128 : 16; },
        [](int, int) { return uint16_t(128 << 8 | 128); });
    struct Case {
        PixelSize output;
        bool sidesShown;
    };
    FrameFitter fitter;
    // 1280×720 has the desktop's aspect, so the scale is 2/3 both ways and nothing is cut;
    // 1024×768 needs 768/1080 ≈ 0.711 to cover, about 1365 wide, so about 170 columns go from each
    // side; 1920×1200 needs 1200/1080 ≈ 1.111, about 2133 wide, cutting about 106 per side, so in
    // both the white columns are gone.
    for (const Case& c : {Case{{1280, 720}, true}, Case{{1024, 768}, false}, Case{{1920, 1200}, false}}) {
        SCOPED_TRACE(std::to_string(c.output.width) + "x" + std::to_string(c.output.height));
        auto out = fitter.fit(desktop, DisplayFitMode::fill, c.output.width, c.output.height, std::nullopt);
        ASSERT_TRUE(out);
        ASSERT_EQ(out->width(), c.output.width);
        ASSERT_EQ(out->height(), c.output.height);
        const int midX = c.output.width / 2;
        const int midY = c.output.height / 2;
        // Samples one column in from each edge, which reads above 200 only if the white band was
        // kept.
        EXPECT_EQ(test::lumaAt(*out, 1, midY) > 200, c.sidesShown);
        EXPECT_EQ(test::lumaAt(*out, c.output.width - 2, midY) > 200, c.sidesShown);
        // The desktop is 16:9: top and bottom are never cut.
        EXPECT_NEAR(test::lumaAt(*out, midX, 1), 128, 20) << "the top rows are shown";
        // At the smallest scale, 2/3, the 16 grey rows still cover about 10.7 output rows, so rows
        // 1 and height − 2 fall inside them.
        EXPECT_NEAR(test::lumaAt(*out, midX, c.output.height - 2), 128, 20) << "the bottom rows are shown";
        // The centre keeps the inner luma of 16, within a tolerance for scaling.
        EXPECT_NEAR(test::lumaAt(*out, midX, midY), 16, 4);
    }
}

// Each line is fed the layout computeLayout chose for a display size, encode size and mode, so the
// expected strings also pin the capture size it picked.
TEST(LayoutLogLine, DescribesDisplayCaptureAndEncodeInPixels) {
    EXPECT_EQ(layoutLogLine({1920, 1080}, computeLayout({1920, 1080}, {1920, 1080}, DisplayFitMode::fit),
                            DisplayFitMode::fit),
              "Telvoria cursor layout: display 1920×1080 logical ×1.0 → 1920×1080px → capture 1920×1080 encode "
              "1920×1080 fit=fit extend=false");
    // Fill keeps the display aspect at the encode width: 1964 × 1920 / 3024 ≈ 1247 rows, logged as
    // 1246, which fill then cuts to 1080, matching the fitter's 1920×1246 case.
    EXPECT_EQ(layoutLogLine({3024, 1964}, computeLayout({3024, 1964}, {1920, 1080}, DisplayFitMode::fill),
                            DisplayFitMode::fill),
              "Telvoria cursor layout: display 3024×1964 logical ×1.0 → 3024×1964px → capture 1920×1246 encode "
              "1920×1080 fit=fill extend=false");
    // Stretch captures straight at the 1280×720 encode size, whatever the aspect of the 1366×768
    // display.
    EXPECT_EQ(layoutLogLine({1366, 768}, computeLayout({1366, 768}, {1280, 720}, DisplayFitMode::stretch),
                            DisplayFitMode::stretch),
              "Telvoria cursor layout: display 1366×768 logical ×1.0 → 1366×768px → capture 1280×720 encode "
              "1280×720 fit=stretch extend=false");
}
