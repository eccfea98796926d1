// Encoder latency (submit to delivered access unit) and throughput at the
// sender's sizes, per backend that works on this machine, on screen-like
// content (scrolling text) and on motion (a panning textured picture).
// Reports the median, 90th and 99th percentile per frame and the minor page
// faults per frame in steady state. Frames are submitted 1/60 s apart in
// simulated time, as the capture delivers them at most.
// DesktopEncodeBench.cpp adds desktop-like content, the former software
// path and the yardsticks.
//
// Run: encode_bench --benchmark_min_time=3

#include <benchmark/benchmark.h>
#include <algorithm>
#include <chrono>
#include <vector>

#include "DesktopEncodeBench.h"
#include "FrameClock.h"
#include "encode/VideoEncoder.h"
#include "support/Measurements.h"
#include "support/SyntheticContent.h"

namespace telvoria {
namespace {

using bench::Content;
using bench::paint;
using bench::cpuSeconds;
using bench::minorFaults;

void encodeLatency(benchmark::State& state, EncoderBackendChoice backend, CodecChoice codec, Content content) {
    const int w = int(state.range(0));
    const int h = int(state.range(1));
    const int bitrate = w >= 3840 ? 18'000'000 : 20'000'000;
    auto clock = std::make_shared<bench::FrameClock>();
    VideoEncoder encoder(w, h, LatencyMode::delay0, codec, backend, clock);
    if (auto error = encoder.start(bitrate, 0.5f)) {
        state.SkipWithError(error->message.c_str());
        return;
    }
    encoder.setQuality(0.5f);
    size_t bytes = 0;
    bool lastWasKeyframe = false;
    encoder.setOnEncoded([&](EncodedAccessUnit unit) {
        bytes += unit.annexB.size();
        lastWasKeyframe = unit.keyframe;
    });

    // Rotating frames, as the session's pool does.
    std::vector<FramePtr> frames;
    for (int i = 0; i < 4; ++i) frames.push_back(Frame::create(w, h, PixelFormat::nv12VideoRange));
    std::vector<double> latenciesMs;
    latenciesMs.reserve(4096);
    int i = 0;
    // Warm-up: the first keyframe and the codec's first allocations.
    for (; i < 30; ++i) {
        paint(content, frames[size_t(i) % frames.size()], i);
        clock->nextFrame();
        encoder.encode(frames[size_t(i) % frames.size()], MediaTime{i, 60}, i == 0, {});
    }
    bytes = 0;
    long faults = 0;
    long keyframeFaults = 0;
    double encodeSeconds = 0;
    double cpuTotal = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const FramePtr& frame = frames[size_t(i) % frames.size()];
        paint(content, frame, i);
        const long faultsBefore = minorFaults();
        const double cpuBefore = cpuSeconds();
        clock->nextFrame();
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        encoder.encode(frame, MediaTime{i, 60}, false, {});
        const auto t1 = std::chrono::steady_clock::now();
        state.PauseTiming();
        cpuTotal += cpuSeconds() - cpuBefore;
        // Keyframes are large enough for fresh mappings;
        // the steady-state figure is the one for the frames between them.
        (lastWasKeyframe ? keyframeFaults : faults) += minorFaults() - faultsBefore;
        encodeSeconds += std::chrono::duration<double>(t1 - t0).count();
        // Wall time: the encoder's own stamps follow the simulated clock.
        latenciesMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        ++i;
        state.ResumeTiming();
    }
    encoder.completeFrames();
    encoder.invalidate();
    std::sort(latenciesMs.begin(), latenciesMs.end());
    const double frameCount = double(latenciesMs.size());
    state.counters["median_ms"] = bench::percentile(latenciesMs, 0.5);
    state.counters["p90_ms"] = bench::percentile(latenciesMs, 0.9);
    state.counters["p99_ms"] = bench::percentile(latenciesMs, 0.99);
    state.counters["fps"] = encodeSeconds > 0 ? frameCount / encodeSeconds : 0;
    state.counters["Mbps@60"] = frameCount > 0 ? double(bytes) * 8 * 60 / frameCount / 1e6 : 0;
    // CPU time of all encoder threads per frame: what the frame costs on a
    // machine shared with other work, where wall-clock latency is noisy.
    state.counters["cpu_ms"] = frameCount > 0 ? cpuTotal * 1000 / frameCount : 0;
    state.counters["faults/frame"] = frameCount > 0 ? double(faults) / frameCount : 0;
    state.counters["keyframe_faults"] = double(keyframeFaults);
    state.SetLabel(encoder.backendName());
}

void registerAll() {
    struct Backend {
        const char* name;
        EncoderBackendChoice choice;
        CodecChoice codec;
    };
    const Backend backends[] = {{"libx264", EncoderBackendChoice::software, CodecChoice::h264},
                                {"libx265", EncoderBackendChoice::software, CodecChoice::hevc},
                                {"vaapi_h264", EncoderBackendChoice::vaapi, CodecChoice::h264},
                                {"nvenc_h264", EncoderBackendChoice::nvenc, CodecChoice::h264}};
    for (const Backend& b : backends) {
        // Only backends that open here; a missing GPU is not a benchmark error.
        if (b.choice != EncoderBackendChoice::software) {
            VideoEncoder probe(320, 240, LatencyMode::delay0, b.codec, b.choice);
            if (probe.start(1'000'000, 0.5f)) continue;
        }
        for (Content content : {Content::scrollingText, Content::motion}) {
            const std::string name = std::string("encode/") + b.name + "/" + bench::contentName(content);
            auto* bench = benchmark::RegisterBenchmark(name.c_str(), encodeLatency, b.choice, b.codec, content);
            bench->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond)->UseRealTime();
        }
    }
}

}  // namespace
}  // namespace telvoria

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    telvoria::registerAll();
    telvoria::bench::registerDesktopEncodeBenchmarks();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
