// Packetizer costs next to a memcpy of the same bytes, run in the same process
// so the yardstick sees the same machine load. Compare the medians:
//   telvoria_packetizers_bench --benchmark_filter=Keyframe
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "protocol/CursorPacketizer.h"
#include "protocol/VideoPacketizer.h"

namespace telvoria {
namespace {

// Each benchmark runs 15 times; with ReportAggregatesOnly, only the aggregates (such as the
// median) are printed.
constexpr int kRepetitions = 15;

Bytes randomBytes(size_t size) {
    Bytes b(size);
    // A fixed seed makes every run and every repetition work on identical bytes.
    std::mt19937 rng(7);
    for (auto& v : b) v = uint8_t(rng());
    return b;
}

void memcpyYardstick(benchmark::State& state, size_t size) {
    const Bytes src = randomBytes(size);
    Bytes dst(size);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), size);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

// 1 << 20 = 1,048,576 bytes, the size of the keyframe payload.
constexpr size_t kKeyframeSize = 1 << 20;

void BM_Keyframe1MB_Packetize(benchmark::State& state) {
    const Bytes frame = randomBytes(kKeyframeSize);
    // Sixteen identical dirty rectangles go into the frame's metadata, so the cost includes
    // carrying them.
    const std::vector<DirtyRect> rects(16, DirtyRect{10, 20, 300, 200});
    for (auto _ : state) {
        auto datagrams = VideoPacketizer::packets(
            frame, {.frameId = 1, .width = 1920, .height = 1080, .isKeyframe = true, .hasConfig = true, .dirtyRects = rects});
        benchmark::DoNotOptimize(datagrams.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kKeyframeSize));
}
void BM_Keyframe1MB_Memcpy(benchmark::State& state) { memcpyYardstick(state, kKeyframeSize); }
// Each yardstick is registered just before its case, so the two run back to back under the same
// load.
BENCHMARK(BM_Keyframe1MB_Memcpy)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_Keyframe1MB_Packetize)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

// Scattered damage on a 1080p frame, as a busy desktop reports it.
std::vector<RectF> scatteredRects(size_t count) {
    std::mt19937 rng(11);
    std::vector<RectF> rects;
    for (size_t i = 0; i < count; ++i) {
        // x falls in 0.25..1799.25 and y in 0.5..999.5. Widths are 1..120 and heights 1.75..80.75,
        // so the merge works on fractional coordinates.
        rects.push_back({double(rng() % 1800) + 0.25, double(rng() % 1000) + 0.5, double(1 + rng() % 120),
                         double(1 + rng() % 80) + 0.75});
    }
    return rects;
}

void BM_Merge64To16_Merge(benchmark::State& state) {
    const auto rects = scatteredRects(64);
    for (auto _ : state) {
        // The 64 rectangles are passed with a limit of 16; the result is kept live so the call is
        // not optimised away.
        auto merged = mergeDirtyRects(rects, 16);
        benchmark::DoNotOptimize(merged.data());
    }
}
// The yardstick copies the same 64·sizeof(RectF) bytes that the merge reads.
void BM_Merge64To16_Memcpy(benchmark::State& state) { memcpyYardstick(state, 64 * sizeof(RectF)); }
BENCHMARK(BM_Merge64To16_Memcpy)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_Merge64To16_Merge)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

// 64x64 pixels at 4 bytes each (BGRA) gives 16,384 bytes.
constexpr size_t kPointerSize = 64 * 64 * 4;

void BM_Pointer64x64_ShapePackets(benchmark::State& state) {
    const Bytes bgra = randomBytes(kPointerSize);
    for (auto _ : state) {
        // Shape id 5 and the 64x64 size describe the image; the random BGRA bytes are split into
        // datagrams on every iteration.
        auto datagrams = CursorPacketizer::shapePackets({.shapeId = 5, .width = 64, .height = 64}, bgra);
        benchmark::DoNotOptimize(datagrams.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPointerSize));
}
void BM_Pointer64x64_Memcpy(benchmark::State& state) { memcpyYardstick(state, kPointerSize); }
BENCHMARK(BM_Pointer64x64_Memcpy)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_Pointer64x64_ShapePackets)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace telvoria

// Supplies main, which parses flags such as --benchmark_filter=Keyframe.
BENCHMARK_MAIN();
