#include <gtest/gtest.h>

#include "session/FrameFitter.h"
#include "session/LayoutLogLine.h"

using namespace telvoria;

TEST(FrameFitter, EachModeBringsTheFrameToTheEncodeSize) {
    struct Case {
        const char* name;
        DisplayFitMode mode;
        int fw, fh;
        std::optional<PixelRect> stretchContent;
        bool sameFrame;
    };
    const Case cases[] = {
        {"fit, equal size: unchanged", DisplayFitMode::fit, 1920, 1080, std::nullopt, true},
        {"fit, letterboxed", DisplayFitMode::fit, 1920, 1200, std::nullopt, false},
        {"fill, taller capture cropped", DisplayFitMode::fill, 1920, 1246, std::nullopt, false},
        {"fill, smaller capture letterboxed", DisplayFitMode::fill, 1280, 720, std::nullopt, false},
        {"stretch, whole frame", DisplayFitMode::stretch, 1280, 1024, std::nullopt, false},
        {"stretch, content inside", DisplayFitMode::stretch, 1920, 1080, PixelRect{240, 0, 1440, 1080}, false},
    };
    FrameFitter fitter;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto frame = Frame::create(c.fw, c.fh, PixelFormat::nv12VideoRange);
        auto out = fitter.fit(frame, c.mode, 1920, 1080, c.stretchContent);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->width(), 1920);
        EXPECT_EQ(out->height(), 1080);
        EXPECT_EQ(out == frame, c.sameFrame);
    }
}

TEST(FrameFitter, FailuresFallBackToTheFrameAsItIs) {
    FrameFitter fitter;
    // fill with a frame wider than the output but not taller: the crop cannot
    // fit and the frame goes on unchanged.
    auto wide = Frame::create(2560, 1000, PixelFormat::nv12VideoRange);
    EXPECT_EQ(fitter.fit(wide, DisplayFitMode::fill, 1920, 1080, std::nullopt), wide);
    // A content rectangle outside the frame: the whole frame is stretched.
    auto small = Frame::create(1280, 720, PixelFormat::nv12VideoRange);
    auto out = fitter.fit(small, DisplayFitMode::stretch, 1920, 1080, PixelRect{1000, 600, 1000, 600});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->width(), 1920);
    // A BGRA frame cannot be scaled: unchanged.
    auto bgra = Frame::create(640, 480, PixelFormat::bgra);
    EXPECT_EQ(fitter.fit(bgra, DisplayFitMode::fit, 1920, 1080, std::nullopt), bgra);
}

TEST(LayoutLogLine, DescribesDisplayCaptureAndEncodeInPixels) {
    EXPECT_EQ(layoutLogLine({1920, 1080}, computeLayout({1920, 1080}, {1920, 1080}, DisplayFitMode::fit),
                            DisplayFitMode::fit),
              "Telvoria cursor layout: display 1920×1080 logical ×1.0 → 1920×1080px → capture 1920×1080 encode "
              "1920×1080 fit=fit extend=false");
    EXPECT_EQ(layoutLogLine({3024, 1964}, computeLayout({3024, 1964}, {1920, 1080}, DisplayFitMode::fill),
                            DisplayFitMode::fill),
              "Telvoria cursor layout: display 3024×1964 logical ×1.0 → 3024×1964px → capture 1920×1246 encode "
              "1920×1080 fit=fill extend=false");
    EXPECT_EQ(layoutLogLine({1366, 768}, computeLayout({1366, 768}, {1280, 720}, DisplayFitMode::stretch),
                            DisplayFitMode::stretch),
              "Telvoria cursor layout: display 1366×768 logical ×1.0 → 1366×768px → capture 1280×720 encode "
              "1280×720 fit=stretch extend=false");
}
