// Encoder latency (submit to delivered access unit) and throughput at the
// sender's sizes, per backend that works on this machine, on screen-like
// content (scrolling text) and on motion (a panning textured picture).
// Reports the median and 99th percentile per frame and the minor page
// faults per frame in steady state.
//
// Run: encode_bench --benchmark_min_time=3

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <vector>

#include "encode/H264Encoder.h"

namespace telvoria {
namespace {

enum class Content { scrollingText, motion };

// Draws frame i of the content into `frame` (outside the timed region).
void paint(Content content, const FramePtr& frame, int i) {
    MutablePlaneView y = frame->mutablePlane(0);
    MutablePlaneView uv = frame->mutablePlane(1);
    if (content == Content::scrollingText) {
        // A page of 1-pixel text strokes scrolling up 3 rows a frame, with a
        // static side bar: most of the picture moves by whole rows.
        for (int row = 0; row < y.height; ++row) {
            const int r = row + 3 * i;
            uint8_t* out = y.row(row);
            for (int x = 0; x < y.width; ++x) {
                if (x < y.width / 8) {
                    out[x] = 60;
                    continue;
                }
                const int inLine = r % 18;
                const uint32_t glyph = uint32_t((r / 18) * 131 + x / 9) * 2246822519u;
                const bool stroke = inLine < 12 && ((glyph >> ((inLine * 9 + x % 9) % 29)) & 1) && (x % 9) < 7;
                out[x] = stroke ? 30 : 230;
            }
        }
        for (int row = 0; row < uv.height; ++row) std::memset(uv.row(row), 128, size_t(uv.width) * 2);
        return;
    }
    // Motion: a textured picture panning diagonally, 5 px a frame, with fine
    // detail that the encoder has to track.
    const int dx = 5 * i;
    const int dy = 2 * i;
    for (int row = 0; row < y.height; ++row) {
        uint8_t* out = y.row(row);
        const int yy = row + dy;
        for (int x = 0; x < y.width; ++x) {
            const int xx = x + dx;
            const int v = 128 + int(60 * std::sin(xx * 0.013) * std::cos(yy * 0.021)) + ((xx * 7 ^ yy * 13) & 31) - 16;
            out[x] = uint8_t(std::clamp(v, 16, 235));
        }
    }
    for (int row = 0; row < uv.height; ++row) {
        uint8_t* out = uv.row(row);
        for (int x = 0; x < uv.width; ++x) {
            out[2 * x] = uint8_t(128 + ((x + dx / 2) / 40 % 2 ? 20 : -20));
            out[2 * x + 1] = uint8_t(128 + ((row + dy / 2) / 30 % 2 ? 15 : -15));
        }
    }
}

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

void encodeLatency(benchmark::State& state, EncoderBackendChoice backend, VTCodecChoice codec, Content content) {
    const int w = int(state.range(0));
    const int h = int(state.range(1));
    const int bitrate = w >= 3840 ? 18'000'000 : 20'000'000;
    H264Encoder encoder(w, h, VTEncodeMode::delay0, codec, backend);
    if (auto error = encoder.start(bitrate, 0.5f)) {
        state.SkipWithError(error->description().c_str());
        return;
    }
    encoder.setQuality(0.5f);
    size_t bytes = 0;
    int64_t latencyUs = 0;
    bool lastWasKeyframe = false;
    encoder.setOnEncoded([&](EncodedAccessUnit unit) {
        bytes += unit.annexB.size();
        lastWasKeyframe = unit.keyframe;
        latencyUs = int64_t(unit.encodeUs - unit.submitUs);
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
        encoder.encode(frames[size_t(i) % frames.size()], MediaTime{i, 60}, i == 0, std::nullopt);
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
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        encoder.encode(frame, MediaTime{i, 60}, false, std::nullopt);
        const auto t1 = std::chrono::steady_clock::now();
        state.PauseTiming();
        cpuTotal += cpuSeconds() - cpuBefore;
        // Keyframes (every 60th frame) are large enough for fresh mappings;
        // the steady-state figure is the one for the frames between them.
        (lastWasKeyframe ? keyframeFaults : faults) += minorFaults() - faultsBefore;
        encodeSeconds += std::chrono::duration<double>(t1 - t0).count();
        latenciesMs.push_back(double(latencyUs) / 1000.0);
        ++i;
        state.ResumeTiming();
    }
    encoder.completeFrames();
    encoder.invalidate();
    std::sort(latenciesMs.begin(), latenciesMs.end());
    const auto percentile = [&](double p) {
        return latenciesMs.empty() ? 0.0 : latenciesMs[std::min(latenciesMs.size() - 1, size_t(p * double(latenciesMs.size())))];
    };
    const double frameCount = double(latenciesMs.size());
    state.counters["median_ms"] = percentile(0.5);
    state.counters["p99_ms"] = percentile(0.99);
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
        VTCodecChoice codec;
    };
    const Backend backends[] = {{"libx264", EncoderBackendChoice::software, VTCodecChoice::h264},
                                {"libx265", EncoderBackendChoice::software, VTCodecChoice::hevc},
                                {"vaapi_h264", EncoderBackendChoice::vaapi, VTCodecChoice::h264},
                                {"nvenc_h264", EncoderBackendChoice::nvenc, VTCodecChoice::h264}};
    for (const Backend& b : backends) {
        // Only backends that open here; a missing GPU is not a benchmark error.
        if (b.choice != EncoderBackendChoice::software) {
            H264Encoder probe(320, 240, VTEncodeMode::delay0, b.codec, b.choice);
            if (probe.start(1'000'000, 0.5f)) continue;
        }
        for (Content content : {Content::scrollingText, Content::motion}) {
            const std::string name = std::string("encode/") + b.name + "/" +
                                     (content == Content::scrollingText ? "scrollingText" : "motion");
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
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
