// Frame operations at the sizes the sender meets, each next to a memcpy of
// the bytes it writes, measured in the same run as the yardstick.
//
// Run: frame_bench --benchmark_repetitions=9 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include <cstring>
#include <vector>

#include "frame/BgraToNV12.h"
#include "frame/TestPatternGenerator.h"
#include "frame/NV12CenterCrop.h"

namespace telvoria {
namespace {

// Fills both NV12 planes (luma and interleaved chroma) with bytes that vary by row and column,
// across each row's full bytesPerRow. The operations therefore move varied data rather than
// constant memory.
FramePtr patternFrame(int w, int h) {
    FramePtr f = Frame::create(w, h, PixelFormat::nv12VideoRange);
    for (int p = 0; p < 2; ++p) {
        MutablePlaneView v = f->mutablePlane(p);
        for (int y = 0; y < v.height; ++y)
            for (int x = 0; x < v.bytesPerRow; ++x) v.row(y)[x] = uint8_t(x * 3 + y * 5);
    }
    return f;
}

std::vector<uint8_t> bgraPattern(int w, int h) {
    std::vector<uint8_t> v(size_t(w) * size_t(h) * 4);
    // The i*7 term alone would repeat every 256 bytes; the i/4096 term shifts the pattern every
    // 4096 bytes.
    for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(i * 7 + i / 4096);
    return v;
}

// memcpy of the NV12 bytes of a w x h frame: the yardstick for each case.
void memcpyNV12(benchmark::State& state, int w, int h) {
    // NV12 is a full-size luma plane plus a half-height chroma plane, so 1920x1080 gives
    // 1920·1080·3/2 = 3,110,400 bytes.
    const size_t bytes = size_t(w) * size_t(h) * 3 / 2;
    std::vector<uint8_t> src(bytes, 1), dst(bytes, 2);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), bytes);
        // DoNotOptimize and ClobberMemory keep the compiler from dropping a copy whose result is
        // never read.
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    // Reports throughput in bytes, so the memcpy rate can be read directly against
    // BM_Copy_1080p's.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void BM_Memcpy_1080p(benchmark::State& state) { memcpyNV12(state, 1920, 1080); }
void BM_Memcpy_2160p(benchmark::State& state) { memcpyNV12(state, 3840, 2160); }

void BM_Copy_1080p(benchmark::State& state) {
    FramePtr in = patternFrame(1920, 1080);
    FramePtr slot;
    for (auto _ : state) benchmark::DoNotOptimize(NV12CenterCrop::copy(in, slot));
    // Uses the same NV12 byte count as BM_Memcpy_1080p, so the two throughputs compare one to one.
    state.SetBytesProcessed(int64_t(state.iterations()) * 1920 * 1080 * 3 / 2);
}

// No byte count is set for this case and the later cases; they are compared by time per iteration.
void BM_Stretch_2160pTo1080p(benchmark::State& state) {
    FramePtr in = patternFrame(3840, 2160);
    FramePtr slot;
    for (auto _ : state) benchmark::DoNotOptimize(NV12CenterCrop::stretch(in, 1920, 1080, slot));
}

void BM_Letterbox_3024x1964To1080p(benchmark::State& state) {
    FramePtr in = patternFrame(3024, 1964);
    FramePtr slot;
    for (auto _ : state) benchmark::DoNotOptimize(NV12CenterCrop::letterbox(in, 1920, 1080, slot));
}

void BM_Crop_1246To1080(benchmark::State& state) {
    FramePtr in = patternFrame(1920, 1246);
    FramePtr slot;
    // Keeps 1080 of 1246 rows starting at row 82, leaving 1246 − 82 − 1080 = 84 rows below.
    for (auto _ : state) benchmark::DoNotOptimize(NV12CenterCrop::crop(in, 0, 82, 1920, 1080, slot));
}

void BM_BgraToNV12_2560x1600To1080p(benchmark::State& state) {
    std::vector<uint8_t> image = bgraPattern(2560, 1600);
    BgraToNV12 converter;
    FramePtr slot;
    // A stride of 2560·4 = 10,240 bytes means the rows are tightly packed, with no padding.
    const BgraImage view{image.data(), 2560, 1600, 2560 * 4};
    for (auto _ : state) benchmark::DoNotOptimize(converter.convert(view, 1920, 1080, slot));
}

// The other order, scaling the BGRA image with libyuv and converting the
// scaled picture, kept to show why the converter converts first.
void BM_BgraScaleThenConvert_2560x1600To1080p(benchmark::State& state) {
    std::vector<uint8_t> image = bgraPattern(2560, 1600);
    // 2560x1600 is 16:10; scaling it to 1080 rows keeps the aspect at 2560·1080/1600 = 1728
    // columns.
    std::vector<uint8_t> scaled(size_t(1728) * 1080 * 4);
    FramePtr out = Frame::create(1920, 1080, PixelFormat::nv12VideoRange);
    MutablePlaneView y = out->mutablePlane(0);
    MutablePlaneView uv = out->mutablePlane(1);
    for (auto _ : state) {
        libyuv::ARGBScale(image.data(), 2560 * 4, 2560, 1600, scaled.data(), 1728 * 4, 1728, 1080,
                          libyuv::kFilterBilinear);
        // The offset of 96 is (1920 − 1728)/2 and centres the picture; in the chroma plane, 96
        // bytes are 48 interleaved UV pairs covering the same 96 luma columns.
        libyuv::ARGBToNV12(scaled.data(), 1728 * 4, y.data + 96, y.bytesPerRow, uv.data + 96, uv.bytesPerRow, 1728,
                           1080);
        benchmark::DoNotOptimize(out.get());
    }
}

void BM_TestPattern_2160p(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(TestPatternGenerator::makeNV12(3840, 2160));
}

void BM_FrameCreate_1080p(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Frame::create(1920, 1080, PixelFormat::nv12VideoRange));
}

// Registration order is run order, so each case runs near its memcpy yardstick; all results are
// reported in microseconds.
BENCHMARK(BM_Memcpy_1080p)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Copy_1080p)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Stretch_2160pTo1080p)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Letterbox_3024x1964To1080p)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Crop_1246To1080)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BgraToNV12_2560x1600To1080p)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BgraScaleThenConvert_2560x1600To1080p)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Memcpy_2160p)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TestPattern_2160p)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameCreate_1080p)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace telvoria

// Supplies main, which parses the --benchmark_* flags given in the run line above.
BENCHMARK_MAIN();
