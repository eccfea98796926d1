// The protected-content path at the sizes the sender meets: one analysed
// frame of the detector, and the overlay with the notice drawn (the copy
// included; the text layout is kept between frames of one size).
//
// The detector's probe lines go to standard output with the results.
// Run: protect_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <cstring>

#include "protect/ProtectedContentDetector.h"
#include "protect/ProtectedContentOverlay.h"

namespace telvoria {
namespace {

FramePtr desktopWithVideo(int w, int h) {
    FramePtr f = Frame::create(w, h, PixelFormat::nv12VideoRange);
    const MutablePlaneView y = f->mutablePlane(0), uv = f->mutablePlane(1);
    for (int r = 0; r < y.height; ++r)
        for (int c = 0; c < y.width; ++c) {
            const bool video = c > w / 8 && c < w * 7 / 8 && r > h / 8 && r < h * 7 / 8;
            y.row(r)[c] = video ? 16 : uint8_t(60 + (c * 7 + r * 3) % 150);
        }
    for (int r = 0; r < uv.height; ++r)
        for (int c = 0; c < 2 * uv.width; ++c) {
            const bool video = c > w / 8 && c < w * 7 / 8 && 2 * r > h / 8 && 2 * r < h * 7 / 8;
            uv.row(r)[c] = video ? 128 : uint8_t(100 + c % 40);
        }
    return f;
}

// Every call analyses: time moves on by a full interval each frame.
void analysed(benchmark::State& state, int w, int h) {
    const FramePtr frame = desktopWithVideo(w, h);
    ProtectedContentDetector detector;
    MonoTime now{10s};
    for (auto _ : state) {
        benchmark::DoNotOptimize(detector.process(frame, 0, now));
        now += 400ms;
    }
}

void BM_Process_1080p(benchmark::State& state) { analysed(state, 1920, 1080); }
void BM_Process_2160p(benchmark::State& state) { analysed(state, 3840, 2160); }

// A frame between analyses: the cost paid by most frames.
void BM_Process_Skipped_1080p(benchmark::State& state) {
    const FramePtr frame = desktopWithVideo(1920, 1080);
    ProtectedContentDetector detector;
    MonoTime now{10s};
    detector.process(frame, 0, now);
    for (auto _ : state) benchmark::DoNotOptimize(detector.process(frame, 0, now += 1ns));
}

void applyWith(benchmark::State& state, bool active) {
    const FramePtr frame = desktopWithVideo(1920, 1080);
    ProtectedContentOverlay overlay;
    ProtectedContentDetector::Metrics metrics;
    metrics.active = active;
    for (auto _ : state) benchmark::DoNotOptimize(overlay.apply(frame, metrics));
}

void BM_Apply_Notice_1080p(benchmark::State& state) { applyWith(state, true); }
void BM_Apply_CopyOnly_1080p(benchmark::State& state) { applyWith(state, false); }

// The first active frame of a size: layout and drawing of the text and icon.
void BM_Apply_NoticeUncached_1080p(benchmark::State& state) {
    const FramePtr frame = desktopWithVideo(1920, 1080);
    ProtectedContentDetector::Metrics metrics;
    metrics.active = true;
    for (auto _ : state) {
        ProtectedContentOverlay overlay;
        benchmark::DoNotOptimize(overlay.apply(frame, metrics));
    }
}

BENCHMARK(BM_Process_1080p)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Process_2160p)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Process_Skipped_1080p)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Apply_Notice_1080p)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Apply_CopyOnly_1080p)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Apply_NoticeUncached_1080p)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace telvoria

BENCHMARK_MAIN();
