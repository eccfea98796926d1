// The notice drawn into copies of frames: geometry of the worked sizes, the
// copy itself, text thresholding, language choice and clipping.

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>
#include <string>

#include "protect/NoticeLayout.h"
#include "protect/NoticePainter.h"
#include "protect/ProtectedContentMessages.h"
#include "protect/ProtectedContentOverlay.h"
#include "support/ScopedEnv.h"

namespace telvoria {
namespace {

using Metrics = ProtectedContentDetector::Metrics;
using L10n::Language;

// Sentinel written into every byte past a row's visible width; paddingIntact reports whether any
// of those bytes changed.
constexpr uint8_t kPadding = 0xEE;

// A frame with a luma ramp, coloured chroma and a sentinel in every row's
// padding, so writes past a row's visible end show.
FramePtr paddedFrame(int w, int h, int extra = 13) {
    // The last two arguments are the luma and chroma row lengths in bytes, each `extra` past the
    // visible bytes. Chroma rows hold (w + 1) / 2 interleaved pairs, so a 641-wide frame gets rows
    // of 654 and 655 bytes.
    FramePtr f = Frame::create(w, h, PixelFormat::nv12VideoRange, w + extra, 2 * ((w + 1) / 2) + extra);
    for (int p = 0; p < 2; ++p) {
        const MutablePlaneView v = f->mutablePlane(p);
        // A chroma plane's width counts pairs of two bytes each, so its visible bytes are twice
        // its width.
        const int visible = p == 0 ? v.width : 2 * v.width;
        // The luma ramp stays within 40..219, and chroma alternates 90 and 200 rather than the
        // neutral 128. A black panel or a neutral chroma write therefore differs from the source
        // at every byte.
        for (int y = 0; y < v.height; ++y)
            for (int x = 0; x < v.bytesPerRow; ++x)
                v.row(y)[x] = x >= visible ? kPadding : p == 0 ? uint8_t(40 + (x + y) % 180) : uint8_t(x % 2 ? 200 : 90);
    }
    return f;
}

// Checks only the bytes between the visible width and bytesPerRow, plane by plane, and stops at
// the first changed one.
bool paddingIntact(const Frame& f) {
    for (int p = 0; p < 2; ++p) {
        const PlaneView v = f.plane(p);
        for (int y = 0; y < v.height; ++y)
            for (int x = p == 0 ? v.width : 2 * v.width; x < v.bytesPerRow; ++x)
                if (v.row(y)[x] != kPadding) return false;
    }
    return true;
}

// Compares visible bytes only, so frames with different padding or row lengths can still match. A
// size or format mismatch fails before any row is read.
bool samePlanes(const Frame& a, const Frame& b) {
    if (a.width() != b.width() || a.height() != b.height() || a.pixelFormat() != b.pixelFormat()) return false;
    for (int p = 0; p < 2; ++p) {
        const PlaneView va = a.plane(p), vb = b.plane(p);
        const size_t bytes = size_t(p == 0 ? va.width : 2 * va.width);
        for (int y = 0; y < va.height; ++y)
            if (std::memcmp(va.row(y), vb.row(y), bytes) != 0) return false;
    }
    return true;
}

// Only the active flag is set. Default Metrics give a plain copy, so this flag is what makes apply
// draw the notice.
Metrics activeMetrics() {
    Metrics m;
    m.active = true;
    return m;
}

// Sets the language variables for the test's duration and puts the old ones back.
class LanguageEnv {
public:
    // An empty language is passed as null, as LC_ALL and LC_MESSAGES always are, so only LANGUAGE
    // and LANG can steer the choice. LANG defaults to an English locale.
    explicit LanguageEnv(const char* language, const char* lang = "en_US.UTF-8")
        : language_("LANGUAGE", *language ? language : nullptr),
          lcAll_("LC_ALL", nullptr),
          lcMessages_("LC_MESSAGES", nullptr),
          lang_("LANG", lang) {}

private:
    test::ScopedEnv language_, lcAll_, lcMessages_, lang_;
};

// The expected panel origin is 0.15 of the frame's width and 0.3 of its height, and its size is
// 0.7 and 0.4: 1920x1080 gives 288, 324, 1344, 432. In sizes, the first value is a margin that the
// next two subtract twice (1344 - 42 = 1302, 432 - 42 = 390). The sixth value matches 1.2 times
// the fourth, rounded: 34.56 gives 41.
TEST(NoticeLayoutTest, WorkedSizes) {
    struct Case {
        int frameW, frameH;
        NoticeLayout::Rect panel;
        NoticeLayout::Sizes sizes;
    };
    // The 200x100 case shows a 320x160 floor centred on the frame: (200 - 320) / 2 = -60 and (100
    // - 160) / 2 = -30. In that case the fourth and fifth sizes are held at 18 and 14.
    const Case cases[] = {
        {1920, 1080, {288, 324, 1344, 432}, {21, 1302, 390, 0.08 * 432, 0.045 * 432, 41, 12}},
        {1280, 720, {192, 216, 896, 288}, {14, 868, 260, 0.08 * 288, 14.0, 28, 8}},
        // Small frames: the minimum panel reaches past the edges.
        {200, 100, {-60, -30, 320, 160}, {8, 304, 144, 18.0, 14.0, 22, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frameW << "x" << c.frameH);
        const NoticeLayout::Rect panel = NoticeLayout::panelRect(c.frameW, c.frameH);
        EXPECT_EQ(panel, c.panel);
        EXPECT_EQ(NoticeLayout::sizesFor(panel.w, panel.h), c.sizes);
    }
}

TEST(NoticeLayoutTest, IconAndTitleShareARowAboveTheCentredBody) {
    const NoticeLayout::Rect panel{288, 324, 1344, 432};
    // The icon is a rowH square followed by a gap of 12, the seventh size. The row is 41 + 12 +
    // 300 = 353 wide, so it starts at 288 + (1344 - 353) / 2 = 783 and the title at 836. The body
    // is centred on its own at 288 + (1344 - 700) / 2 = 610, with its top at 488 + 53 = 541.
    const auto placement = NoticeLayout::place(panel, NoticeLayout::sizesFor(1344, 432), {300, 40}, {700, 50});
    // rowH 41, total 103: top = 324 + 21 + (390 - 103) / 2; row 353 wide, body 700.
    EXPECT_EQ(placement, (NoticeLayout::Placement{{783, 488}, {836, 488}, {610, 541}}));
}

// Chroma rows are half the panel's luma rows, and each pair of columns takes two bytes. Rows
// 324..756 become chroma rows 162..378, and columns 288..1632 become pairs 144..816, which is
// bytes 288..1632.
TEST(ProtectedContentOverlayTest, PanelCoversTheWorkedRectanglesAndChromaRows) {
    struct Case {
        int w, h;
        NoticeLayout::Rect panel;
        int chromaRow0, chromaRowEnd, chromaByte0, chromaByteEnd;
    };
    // At 1926 wide the panel spans columns 289..1637. Pair 144 covers columns 288 and 289, and
    // pair 818 covers column 1636. So bytes 288 up to 1638 turn neutral, one pair more than the
    // panel's width alone gives.
    const Case cases[] = {
        {1920, 1080, {288, 324, 1344, 432}, 162, 378, 288, 1632},
        {1280, 720, {192, 216, 896, 288}, 108, 252, 192, 1088},
        // An odd panel origin: the pair under the panel's last column is
        // neutral too.
        {1926, 1080, {289, 324, 1348, 432}, 162, 378, 288, 1638},
    };
    ProtectedContentOverlay overlay;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        const FramePtr source = paddedFrame(c.w, c.h);
        // apply returns a new frame even when it draws, and the source keeps its picture for the
        // edge checks below.
        const FramePtr out = overlay.apply(source, activeMetrics());
        ASSERT_NE(out, source);
        const PlaneView luma = out->plane(0), chroma = out->plane(1), src = source->plane(0);
        // Panel corners are black; just outside them the picture is untouched.
        const auto& p = c.panel;
        // 16 is video-range black, the panel fill.
        for (auto [x, y] : {std::pair{p.x, p.y}, {p.x + p.w - 1, p.y + p.h - 1}}) EXPECT_EQ(luma.row(y)[x], 16);
        for (auto [x, y] : {std::pair{p.x - 1, p.y}, {p.x + p.w, p.y + p.h - 1}, {p.x, p.y - 1}, {p.x, p.y + p.h}})
            EXPECT_EQ(luma.row(y)[x], src.row(y)[x]);
        // The icon writes its own colour into the pairs under it.
        const auto notice = NoticeLayout::renderNotice(p, Language::english);
        // A chroma pair covers luma columns 2 * pair and 2 * pair + 1 in rows 2 * row and 2 * row
        // + 1. Pairs touching the icon square hold the icon's colour rather than 128, so they are
        // skipped.
        const auto underIcon = [&](int pair, int row) {
            const auto& at = notice.placement.icon;
            const int size = notice.sizes.iconSize;
            return 2 * pair + 1 >= at.x && 2 * pair < at.x + size && 2 * row + 1 >= at.y && 2 * row < at.y + size;
        };
        for (int y = 0; y < chroma.height; ++y)
            for (int b = c.chromaByte0 - 2; b < c.chromaByteEnd + 2; ++b) {
                const bool inside =
                    y >= c.chromaRow0 && y < c.chromaRowEnd && b >= c.chromaByte0 && b < c.chromaByteEnd;
                const uint8_t expected = inside ? 128 : source->plane(1).row(y)[b];
                if (!underIcon(b / 2, y)) {
                    ASSERT_EQ(chroma.row(y)[b], expected) << "row " << y << " byte " << b;
                }
            }
    }
}

// A fresh frame with identical visible bytes comes back even when nothing is drawn, including for
// odd sizes and 2x2.
TEST(ProtectedContentOverlayTest, InactiveMetricsGiveAnExactCopy) {
    ProtectedContentOverlay overlay;
    for (auto [w, h] : {std::pair{1280, 720}, {641, 361}, {2, 2}}) {
        const FramePtr source = paddedFrame(w, h);
        const FramePtr out = overlay.apply(source, Metrics{});
        ASSERT_TRUE(out);
        EXPECT_NE(out, source);
        EXPECT_TRUE(samePlanes(*out, *source)) << w << "x" << h;
    }
}

// Title and body pixels of 41 or more are written as they stand, and anything fainter,
// anti-aliased edges included, leaves the panel's black of 16. The notice is rendered again here
// with the same panel and language, so this comparison relies on rendering giving the same bitmaps
// each time.
TEST(ProtectedContentOverlayTest, TextEdgesDarkerThan41AreLeftBlack) {
    LanguageEnv env("en_GB");
    ProtectedContentOverlay overlay;
    const FramePtr out = overlay.apply(paddedFrame(1920, 1080), activeMetrics());
    const auto notice = NoticeLayout::renderNotice(NoticeLayout::panelRect(1920, 1080), Language::english);
    ASSERT_FALSE(notice.title.empty());
    ASSERT_FALSE(notice.body.empty());
    int fringe = 0, written = 0;
    const PlaneView luma = out->plane(0);
    for (const auto& [bitmap, at] : {std::pair{&notice.title, notice.placement.title}, {&notice.body, notice.placement.body}})
        for (int y = 0; y < bitmap->height; ++y)
            for (int x = 0; x < bitmap->width; ++x) {
                const uint8_t v = bitmap->at(x, y);
                const uint8_t framed = luma.row(at.y + y)[at.x + x];
                if (v >= 41) {
                    ++written;
                    ASSERT_EQ(framed, v);
                } else {
                    fringe += v > 0;
                    ASSERT_EQ(framed, 16);
                }
            }
    EXPECT_GT(fringe, 100);  // the text is anti-aliased...
    EXPECT_GT(written, 1000);
    // ...and the body is a 0.92 white.
    uint8_t brightestBody = 0;
    for (uint8_t v : notice.body.pixels) brightestBody = std::max(brightestBody, v);
    // 0.92 of 255 is about 234.6, so the brightest body pixel should be 235, which is also
    // video-range white.
    EXPECT_NEAR(brightestBody, 235, 1);
}

// Worked through for the blue pixel (26, 122, 255): luma is (1222 + 19154 + 4080 + 4096) >> 8 =
// 111, where 4096 is 16 shifted by 8. Cb is (-676 - 10614 + 28560 + 32768) >> 8 = 195 and Cr is
// (2912 - 12444 - 2550 + 32768) >> 8 = 80, where 32768 is 128 shifted by 8.
TEST(ProtectedContentOverlayTest, IconColoursFollowTheConversion) {
    const FramePtr f = paddedFrame(64, 64);
    RgbaImage icon;
    icon.width = 2;
    icon.height = 1;
    // Premultiplied blue at full alpha, and a faint pixel that must not show.
    icon.pixels = {26, 122, 255, 255, 200, 200, 200, 19};
    // Pixel (10, 10) falls in chroma row 5, pair 5, whose Cb and Cr are bytes 10 and 11.
    NoticePainter::drawIcon(f->mutablePlane(0), f->mutablePlane(1), icon, {10, 10});
    EXPECT_EQ(f->plane(0).row(10)[10], (47 * 26 + 157 * 122 + 16 * 255 + 4096) >> 8);
    // The second pixel, at alpha 19, leaves the ramp value 40 + (11 + 10) % 180 in place.
    EXPECT_EQ(f->plane(0).row(10)[11], uint8_t(40 + 21 % 180));
    EXPECT_EQ(f->plane(1).row(5)[10], (-26 * 26 - 87 * 122 + 112 * 255 + 32768) >> 8);
    EXPECT_EQ(f->plane(1).row(5)[11], (112 * 26 - 102 * 122 - 10 * 255 + 32768) >> 8);
    // The most negative blue difference is floored at 16.
    icon.pixels = {255, 255, 0, 255, 0, 0, 0, 0};
    NoticePainter::drawIcon(f->mutablePlane(0), f->mutablePlane(1), icon, {20, 20});
    // Yellow (255, 255, 0) gives Cb (-6630 - 22185 + 32768) >> 8 = 15, one below the floor that
    // row 10, byte 20 must show.
    EXPECT_EQ(f->plane(1).row(10)[20], 16);
}

// The cases show that a first LANGUAGE entry naming French, in either case and with or without a
// region, is enough. Otherwise the first non-empty of LC_ALL, LC_MESSAGES and LANG decides. So
// "en:fr" with no locale stays English, and LC_ALL=C overrides French locales in the other two.
TEST(ProtectedContentMessagesTest, LanguageComesFromLanguageThenTheLocale) {
    struct Case {
        const char *language, *lcAll, *lcMessages, *lang;
        bool french;
    };
    const Case cases[] = {
        {"fr-CA", "", "", "en_US.UTF-8", true},
        {"FR", "", "", "", true},
        {"en-FR", "", "", "fr_FR.UTF-8", true},  // the locale decides
        {"en-FR", "", "", "en_US.UTF-8", false},
        {"en:fr", "", "", "", false},
        {"", "C", "fr_FR", "fr_FR", false},  // LC_ALL wins over the others
        {"", "", "fr_BE", "en_US", true},
        {"", "", "", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ProtectedContentMessages::isFrenchFrom(c.language, c.lcAll, c.lcMessages, c.lang), c.french)
            << c.language << "|" << c.lcAll << "|" << c.lcMessages << "|" << c.lang;
}

// One overlay serves both scopes, so the language has to be read again on each apply rather than
// kept from the first frame. The expected frames come from drawing the rendered notice straight
// into a fresh padded frame.
TEST(ProtectedContentOverlayTest, NoticeLanguageFollowsTheEnvironmentFrameByFrame) {
    ProtectedContentOverlay overlay;
    const FramePtr source = paddedFrame(1280, 720);
    const auto expected = [&](Language language) {
        FramePtr f = paddedFrame(1280, 720);
        NoticePainter::drawNotice(f->mutablePlane(0), f->mutablePlane(1),
                                  NoticeLayout::renderNotice(NoticeLayout::panelRect(1280, 720), language));
        return f;
    };
    {
        LanguageEnv env("fr_CA");
        EXPECT_EQ(ProtectedContentMessages::title(ProtectedContentMessages::language()), "Contenu protégé");
        EXPECT_TRUE(samePlanes(*overlay.apply(source, activeMetrics()), *expected(Language::french)));
    }
    {
        // With LANGUAGE unset and a German locale, the choice falls back to English.
        LanguageEnv env("", "de_DE.UTF-8");
        EXPECT_TRUE(samePlanes(*overlay.apply(source, activeMetrics()), *expected(Language::english)));
    }
    // Shows the two notices differ, so neither comparison above could pass with the other
    // language's notice.
    EXPECT_FALSE(samePlanes(*expected(Language::french), *expected(Language::english)));
}

// Sizes run from 1x1 to frames narrower or shorter than the minimum panel. In those frames the
// panel starts at negative coordinates and has to be clipped to each plane.
TEST(ProtectedContentOverlayTest, SmallFramesAreClippedWithinTheirPlanes) {
    LanguageEnv env("fr");
    ProtectedContentOverlay overlay;
    for (auto [w, h] : {std::pair{1, 1}, {2, 2}, {33, 17}, {200, 100}, {319, 159}, {640, 100}, {100, 640}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        const FramePtr source = paddedFrame(w, h);
        const FramePtr out = overlay.apply(source, activeMetrics());
        ASSERT_TRUE(out);
        // Outside the panel the picture is untouched.
        const NoticeLayout::Rect panel = NoticeLayout::panelRect(w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (x < panel.x || x >= panel.x + panel.w || y < panel.y || y >= panel.y + panel.h) {
                    ASSERT_EQ(out->plane(0).row(y)[x], source->plane(0).row(y)[x]) << x << "," << y;
                }
        // Drawn into a frame with sentinels past each row: the same picture,
        // and nothing lands past the rows.
        const FramePtr padded = paddedFrame(w, h);
        // blitMessage draws straight into the planes, so any write past a row's visible bytes
        // would overwrite the sentinels. Matching out shows that apply draws the same picture.
        ProtectedContentOverlay::blitMessage(padded->mutablePlane(0), padded->mutablePlane(1), panel, Language::french);
        EXPECT_TRUE(paddingIntact(*padded));
        EXPECT_TRUE(samePlanes(*padded, *out));
    }
}

// Each frame from the first loop is dropped at once, so the overlay can hand the same storage
// back. At most kReuseSlots distinct addresses appear over 30 calls.
TEST(ProtectedContentOverlayTest, OutputsAreReusedOnceReleased) {
    ProtectedContentOverlay overlay;
    const FramePtr source = paddedFrame(640, 360);
    // Released at once: a steady stream cycles through the kept frames.
    std::set<const Frame*> seen;
    for (int i = 0; i < 30; ++i) seen.insert(overlay.apply(source, Metrics{}).get());
    EXPECT_LE(seen.size(), ProtectedContentOverlay::kReuseSlots);
    // Frames still held elsewhere are never written again.
    std::vector<FramePtr> held;
    // All kReuseSlots + 2 frames are held at once, so every call must give a distinct frame. The
    // active apply after them must take storage none of them use, since each held frame still
    // matches the source.
    for (size_t i = 0; i < ProtectedContentOverlay::kReuseSlots + 2; ++i) held.push_back(overlay.apply(source, Metrics{}));
    for (size_t i = 0; i < held.size(); ++i)
        for (size_t j = i + 1; j < held.size(); ++j) EXPECT_NE(held[i], held[j]);
    overlay.apply(paddedFrame(640, 360), activeMetrics());
    for (const FramePtr& f : held) EXPECT_TRUE(samePlanes(*f, *source));
}

// Frames that are not NV12, and a null pointer, come back as the same pointer, with no copy and no
// notice.
TEST(ProtectedContentOverlayTest, UnusableInputGoesOutAsItIs) {
    ProtectedContentOverlay overlay;
    const FramePtr bgra = Frame::create(64, 64, PixelFormat::bgra);
    EXPECT_EQ(overlay.apply(bgra, activeMetrics()), bgra);
    EXPECT_EQ(overlay.apply(nullptr, activeMetrics()), nullptr);
}

// centerNorm holds fractions of the frame, so 0.25, 0.25, 0.5, 0.5 of 400x200 marks columns
// 100..299 and rows 50..149. The outline's corners turn 235, while the centre keeps its ramp value
// 40 + (200 + 100) % 180. active is left unset, so no notice covers the outline.
TEST(ProtectedContentOverlayTest, DebugOutlinesTheExaminedWindow) {
    ProtectedContentOverlay overlay;
    Metrics m;
    m.centerNorm = {0.25, 0.25, 0.5, 0.5};
    const FramePtr out = overlay.apply(paddedFrame(400, 200), m, ProtectedContentOverlay::Debug::on);
    EXPECT_EQ(out->plane(0).row(50)[100], 235);
    EXPECT_EQ(out->plane(0).row(149)[299], 235);
    EXPECT_EQ(out->plane(0).row(100)[200], uint8_t(40 + 300 % 180));
}

}  // namespace
}  // namespace telvoria
