// One damaged frame through the main capture path: damage taken, the
// monitor read through MIT-SHM, converted (and scaled) to NV12. A 300x200
// change, and a change of the whole screen (the capture reads, converts and
// scales only the damaged part, so the two differ), at 1920x1080 and on a
// 3840x2160 desktop mirrored at 1920x1080. Times each
// frame and reports the median and the 99th percentile, the numbers that
// decide whether 60 frames a second fit.
//
// Run: capture_bench (needs Xvfb)

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "XvfbServer.h"
#include "capture/x11/ShmDamageSource.h"
#include "support/Measurements.h"

namespace telvoria {
namespace {

void captureOneFrame(benchmark::State& state, PixelSize output, PixelRect damage, PixelSize display = {1920, 1080}) {
    test::XvfbServer server(display.width, display.height);
    test::XPainter painter(server.display());
    auto opened = X11Connection::open(server.display());
    // The source belongs to the loop it is set up on; each frame is taken
    // and timed there. With no sink on the loop, its damage events go unread.
    auto loop = X11EventLoop::start("bench.capture", std::move(std::get<std::unique_ptr<X11Connection>>(opened)));
    const auto monitors = listMonitors(loop->connection());
    struct Count final : ScreenCaptureSink {
        size_t delivered = 0;
        void frameCaptured(const FramePtr&, MediaTime, const std::vector<RectF>&) override { ++delivered; }
        void captureFailed(const CaptureError&) override {}
    };
    auto count = std::make_shared<Count>();
    size_t& delivered = count->delivered;
    CaptureSinks sinks{count};
    auto made = ShmDamageSource::setUp(*loop, monitors, mainMonitor(monitors)->id, output, sinks);
    auto source = std::move(std::get<std::unique_ptr<CaptureSource>>(made));
    loop->sync([&] { source->capture(MonoTime{}); });  // the start frame sizes the buffers

    std::vector<double> samplesUs;
    uint32_t colour = 0;
    for (auto _ : state) {
        painter.fill(damage.x, damage.y, damage.width, damage.height, colour += 0x030507);
        painter.sync();
        CaptureResult result = CaptureResult::failed;
        double us = 0;
        loop->sync([&] {
            const auto start = std::chrono::steady_clock::now();
            result = source->capture(MonoTime{});
            us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        });
        if (result != CaptureResult::delivered) state.SkipWithError("no frame delivered");
        state.SetIterationTime(us / 1e6);
        samplesUs.push_back(us);
    }
    std::sort(samplesUs.begin(), samplesUs.end());
    if (!samplesUs.empty()) {
        state.counters["median_us"] = bench::percentile(samplesUs, 0.5);
        state.counters["p99_us"] = bench::percentile(samplesUs, 0.99);
    }
    state.counters["frames"] = double(delivered);
    source.reset();  // before the loop and the connection it holds
}

constexpr PixelRect kSmallChange{800, 400, 300, 200};
constexpr PixelRect kWholeScreen{0, 0, 1920, 1080};

void BM_DamagedFrame_1080pTo1080p(benchmark::State& state) { captureOneFrame(state, {1920, 1080}, kSmallChange); }
void BM_DamagedFrame_1080pTo720p(benchmark::State& state) { captureOneFrame(state, {1280, 720}, kSmallChange); }
void BM_WholeScreenChanged_1080pTo1080p(benchmark::State& state) {
    captureOneFrame(state, {1920, 1080}, kWholeScreen);
}
void BM_WholeScreenChanged_1080pTo720p(benchmark::State& state) { captureOneFrame(state, {1280, 720}, kWholeScreen); }

// A 4K desktop mirrored at 1920x1080: the damaged part is read and scaled
// alone, so a small change costs about what it costs at 1080p.
constexpr PixelRect kWhole4k{0, 0, 3840, 2160};
void BM_DamagedFrame_2160pTo1080p(benchmark::State& state) {
    captureOneFrame(state, {1920, 1080}, {1600, 800, 600, 400}, {3840, 2160});
}
void BM_WholeScreenChanged_2160pTo1080p(benchmark::State& state) {
    captureOneFrame(state, {1920, 1080}, kWhole4k, {3840, 2160});
}

BENCHMARK(BM_DamagedFrame_1080pTo1080p)->UseManualTime()->Iterations(500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DamagedFrame_1080pTo720p)->UseManualTime()->Iterations(500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeScreenChanged_1080pTo1080p)->UseManualTime()->Iterations(500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeScreenChanged_1080pTo720p)->UseManualTime()->Iterations(500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DamagedFrame_2160pTo1080p)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeScreenChanged_2160pTo1080p)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace telvoria

BENCHMARK_MAIN();
