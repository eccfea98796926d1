// The scalers behind stretch and letterbox: each path (our bilinear, libyuv's
// halving and area filter) must keep the picture's geometry, keep Cb and Cr
// apart, and fall back to nearest-neighbour when libyuv reports an error.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "FrameTestSupport.h"
#include "frame/BilinearScaler.h"
#include "frame/NV12CenterCrop.h"
#include "frame/PlaneOps.h"

namespace telvoria {
namespace {

using test::cbAt;
using test::crAt;
using test::lumaAt;
using test::paddedFrame;
using test::paddingIntact;

struct RampCase {
    const char* name;
    int inW, inH, outW, outH;
    double tolerancePx = 0.25;  // allowed offset from the centre, in output pixels
};

class RampScale : public testing::TestWithParam<RampCase> {};

// Luma is a horizontal ramp, Cb a vertical one, Cr constant. Any filter that
// keeps the geometry maps output sample j near source position
// (j + 0.5) * in / out - 0.5, whatever its kernel; a level and a half of
// rounding (of the ramp itself and of the filter) is allowed on top. libyuv's area filter rounds its cell edges and lands up to
// one output pixel off that centre, hence its wider tolerance.
TEST_P(RampScale, KeepsGeometryAndChannels) {
    const RampCase& c = GetParam();
    FramePtr in = paddedFrame(
        c.inW, c.inH, [&](int x, int) { return uint8_t(x * 255 / (c.inW - 1)); },
        [&](int, int row) { return uint16_t(uint8_t(row * 255 / ((c.inH + 1) / 2 - 1)) << 8 | 77); });
    FramePtr slot = test::solidFrame(c.outW, c.outH, 0, 0, 0, 21);
    FramePtr out = NV12CenterCrop::stretch(in, c.outW, c.outH, slot);
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(paddingIntact(*out));

    auto expected = [](int j, int inSize, int outSize) {
        const double pos = std::clamp((j + 0.5) * inSize / outSize - 0.5, 0.0, double(inSize - 1));
        return pos * 255 / (inSize - 1);
    };
    auto tolerance = [&](int inSize, int outSize) {
        return 1.5 + c.tolerancePx * 255.0 / (inSize - 1) * inSize / outSize;
    };
    const int inRows = (c.inH + 1) / 2;
    const double lumaTol = tolerance(c.inW, c.outW);
    const double chromaTol = tolerance(inRows, c.outH / 2);
    for (int y : {0, c.outH / 2, c.outH - 1})
        for (int x = 0; x < c.outW; ++x)
            ASSERT_NEAR(lumaAt(*out, x, y), expected(x, c.inW, c.outW), lumaTol) << x << "," << y;
    for (int r = 0; r < c.outH / 2; ++r)
        for (int p : {0, c.outW / 4, c.outW / 2 - 1}) {
            ASSERT_NEAR(cbAt(*out, p, r), expected(r, inRows, c.outH / 2), chromaTol) << p << "," << r;
            ASSERT_NEAR(crAt(*out, p, r), 77, 2) << p << "," << r;  // Cr kept apart from Cb's ramp
        }
}

INSTANTIATE_TEST_SUITE_P(Paths, RampScale,
                         testing::Values(RampCase{"bilinearDown", 302, 196, 166, 108},
                                         RampCase{"bilinearUp", 128, 102, 134, 108},
                                         RampCase{"bilinearOddSource", 255, 101, 200, 90},
                                         RampCase{"halving", 384, 216, 192, 108},
                                         RampCase{"areaSteep", 500, 400, 120, 64, 1.0}),
                         [](const auto& p) { return std::string(p.param.name); });

// The fast path must serve the ratios the sender meets every frame, for both
// planes (else they silently drop to libyuv's several-times-slower filter).
TEST(BilinearScaler, ServesTheEverydayRatios) {
    struct Sizes { int inW, inH, outW, outH; };
    for (Sizes s : {Sizes{3024, 1964, 1662, 1080}, Sizes{2560, 1600, 1728, 1080}, Sizes{1280, 1024, 1350, 1080},
                    Sizes{1920, 1080, 1280, 720}}) {
        FramePtr in = Frame::create(s.inW, s.inH, PixelFormat::nv12VideoRange);
        FramePtr out = Frame::create(s.outW, s.outH, PixelFormat::nv12VideoRange);
        EXPECT_TRUE(BilinearScaler::scale(in->plane(0), out->mutablePlane(0), 1)) << s.inW << "->" << s.outW;
        EXPECT_TRUE(BilinearScaler::scale(in->plane(1), out->mutablePlane(1), 2)) << s.inW << "->" << s.outW;
    }
    FramePtr in = Frame::create(500, 400, PixelFormat::nv12VideoRange);
    FramePtr out = Frame::create(120, 64, PixelFormat::nv12VideoRange);
    EXPECT_FALSE(BilinearScaler::scale(in->plane(0), out->mutablePlane(0), 1));  // below one half: area filter
}

uint8_t lumaCode(int x, int y) { return uint8_t(x * 7 + y * 13); }
uint16_t chromaCode(int pair, int row) { return uint16_t(uint8_t(pair * 3 + row) << 8 | uint8_t(pair + row * 5)); }

// libyuv refuses chroma planes taller than 32768 rows; the stretch must then
// sample both planes by nearest neighbour, integer arithmetic throughout.
TEST(ScalerError, FallsBackToNearestNeighbour) {
    const int inW = 6, inH = 70000, outW = 4, outH = 10;
    FramePtr in = paddedFrame(inW, inH, lumaCode, chromaCode);
    ASSERT_NE(in, nullptr);
    FramePtr slot;
    FramePtr out = NV12CenterCrop::stretch(in, outW, outH, slot);
    ASSERT_NE(out, nullptr);
    for (int i = 0; i < outH; ++i)
        for (int j = 0; j < outW; ++j) ASSERT_EQ(lumaAt(*out, j, i), lumaCode(j * inW / outW, i * inH / outH));
    for (int i = 0; i < outH / 2; ++i)
        for (int j = 0; j < outW / 2; ++j) {
            const uint16_t pair = chromaCode(j * 3 / 2, i * 35000 / 5);
            ASSERT_EQ(cbAt(*out, j, i), pair >> 8);
            ASSERT_EQ(crAt(*out, j, i), pair & 0xFF);
        }
}

TEST(ScalerError, NearestNeighbourUpscaleRepeatsSamples) {
    FramePtr in = paddedFrame(4, 2, lumaCode, chromaCode);
    FramePtr out = Frame::create(8, 4, PixelFormat::nv12VideoRange);
    PlaneOps::scaleNearest(in->plane(0), out->mutablePlane(0), 1);
    PlaneOps::scaleNearest(in->plane(1), out->mutablePlane(1), 2);
    EXPECT_EQ(lumaAt(*out, 0, 0), lumaCode(0, 0));
    EXPECT_EQ(lumaAt(*out, 1, 1), lumaCode(0, 0));
    EXPECT_EQ(lumaAt(*out, 7, 3), lumaCode(3, 1));
    EXPECT_EQ(cbAt(*out, 3, 1), chromaCode(1, 0) >> 8);
    EXPECT_EQ(crAt(*out, 2, 0), chromaCode(1, 0) & 0xFF);
}

struct ChangedCase {
    const char* name;
    int inW, inH, outW, outH, bytesPerSample;
};

class ScaleChanged : public testing::TestWithParam<ChangedCase> {};

// A kept scaled plane that follows changes to its source through
// scaleChanged must hold, after each, exactly what scaling the whole source
// gives: changes of every size, at the edges and in the middle, on noise so
// that any filter tap left out shows.
TEST_P(ScaleChanged, EqualsScalingTheWholeSource) {
    const ChangedCase& c = GetParam();
    const int bps = c.bytesPerSample;
    std::mt19937 random(7);
    std::vector<uint8_t> src(size_t(c.inW) * size_t(c.inH) * size_t(bps));
    for (uint8_t& b : src) b = uint8_t(random());
    std::vector<uint8_t> kept(size_t(c.outW) * size_t(c.outH) * size_t(bps));
    std::vector<uint8_t> whole(kept.size());
    const PlaneView source{src.data(), c.inW * bps, c.inW, c.inH};
    ASSERT_TRUE(PlaneOps::scale(source, {kept.data(), c.outW * bps, c.outW, c.outH}, bps));
    const PixelRect changes[] = {{0, 0, 1, 1},
                                 {c.inW - 1, c.inH - 1, 1, 1},
                                 {c.inW / 3, c.inH / 4, 7, 5},
                                 {0, c.inH / 2, c.inW, 2},
                                 {c.inW / 2 + 1, 0, 3, c.inH},
                                 {c.inW - 9, 3, 9, 11}};
    for (const PixelRect& r : changes) {
        SCOPED_TRACE(std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
                     std::to_string(r.height));
        for (int y = r.y; y < r.y + r.height; ++y)
            for (int x = r.x * bps; x < (r.x + r.width) * bps; ++x) src[size_t(y) * size_t(c.inW * bps) + size_t(x)] = uint8_t(random());
        const auto written = PlaneOps::scaleChanged(source, {kept.data(), c.outW * bps, c.outW, c.outH}, bps, r);
        ASSERT_TRUE(written.has_value());
        ASSERT_TRUE(PlaneOps::scale(source, {whole.data(), c.outW * bps, c.outW, c.outH}, bps));
        ASSERT_TRUE(kept == whole);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ratios, ScaleChanged,
    testing::Values(ChangedCase{"Halving", 384, 216, 192, 108, 1}, ChangedCase{"HalvingPairs", 192, 108, 96, 54, 2},
                    ChangedCase{"ThreeQuarters", 256, 144, 192, 108, 1},
                    ChangedCase{"ThreeQuartersPairs", 128, 72, 96, 54, 2},
                    ChangedCase{"JustOverHalf", 301, 203, 151, 102, 1}, ChangedCase{"Upscale", 97, 61, 160, 90, 1},
                    ChangedCase{"UpscalePairs", 49, 31, 80, 45, 2}, ChangedCase{"SameSize", 64, 48, 64, 48, 2}),
    [](const testing::TestParamInfo<ChangedCase>& param) { return std::string(param.param.name); });

TEST(ScaleChanged, SteeperThanHalfHasNoPartialForm) {
    std::vector<uint8_t> src(300 * 200, 9), dst(100 * 60, 0);
    EXPECT_FALSE(PlaneOps::scaleChanged({src.data(), 300, 300, 200}, {dst.data(), 100, 100, 60}, 1, {0, 0, 10, 10}));
    EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace telvoria
