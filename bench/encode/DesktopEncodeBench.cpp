// The software H.264 encoder on desktop-like content at 1920x1080, before and
// after, beside its yardsticks, all in the same run:
// - desktop/<scene>/x264: libx264 through its own API with our quantizer
//   controller (X264Session), what the sender now runs;
// - desktop/<scene>/encoder: the same behind the sender's whole encoder
//   (Annex B assembly, SPS rewrite, timing), to show what the wrapper adds;
// - desktop/<scene>/avcodec-crf: libx264 through libavcodec with the former
//   settings (rate factor 26 with a one-second VBV, diamond search, an IDR
//   every 60 frames), the sender before this change;
// - desktop/<scene>/memcpy: one copy of the frame, the floor of any work on it.
// Frames are submitted 1/60 s apart in simulated time, so rate control sees
// a 60 frames/s stream whatever the machine's speed.
//
// quality/<scene> encodes 120 frames once before (rate factor 26) and once per
// quantizer after, with no bitrate in the way, decodes them, and reports luma
// PSNR at equal bytes: the after curve is interpolated (in log bytes) at the
// before's bytes a frame.

#include "DesktopEncodeBench.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "DesktopScenes.h"
#include "FrameClock.h"
#include "PictureDecoder.h"
#include "encode/avcodec/AvCodecSession.h"
#include "encode/x264/QpController.h"
#include "encode/VideoEncoder.h"
#include "encode/x264/X264Session.h"
#include "support/Measurements.h"

namespace telvoria::bench {

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kBitrate = 20'000'000;
constexpr int kWarmupFrames = 30;
constexpr int kQualityFrames = 120;

enum class Path { x264, encoder, avcodecCrf, memcpy };

const char* pathName(Path path) {
    switch (path) {
        case Path::x264: return "x264";
        case Path::encoder: return "encoder";
        case Path::avcodecCrf: return "avcodec-crf";
        case Path::memcpy: return "memcpy";
    }
    return "?";
}

const DesktopScenes& scenes() {
    static const DesktopScenes shared(kWidth, kHeight);
    return shared;
}

// Quality runs compare coding at equal bytes: the rates stay out of the way.
constexpr int kUnlimitedBitrate = 400'000'000;

RateSettings rates(int bitrate, float quality) { return {bitrate, bitrate, quality, 1.0}; }

std::unique_ptr<CodecSession> openSession(Path path, int bitrate, float quality) {
    CodecSessionConfig config;
    config.width = kWidth;
    config.height = kHeight;
    config.codec = CodecChoice::h264;
    config.rates = rates(bitrate, quality);
    if (path == Path::avcodecCrf) {
        config.backend = EncoderBackend::libx264Avcodec;
        auto opened = AvCodecSession::open(config);
        if (auto* session = std::get_if<std::unique_ptr<AvCodecSession>>(&opened)) return std::move(*session);
        return nullptr;
    }
    auto opened = X264Session::open(config);
    if (auto* session = std::get_if<std::unique_ptr<X264Session>>(&opened)) return std::move(*session);
    return nullptr;
}

// One frame through a path; returns its bytes and whether it was a keyframe.
struct Coded {
    size_t bytes = 0;
    bool keyframe = false;
};

class PathRunner {
public:
    PathRunner(Path path, int bitrate, float quality) : path_(path) {
        if (path == Path::encoder) {
            encoder_ = std::make_unique<VideoEncoder>(kWidth, kHeight, LatencyMode::delay0, CodecChoice::h264,
                                                      EncoderBackendChoice::software, clock_);
            if (!encoder_->start(bitrate, quality)) encoder_->setQuality(quality);
            encoder_->setOnEncoded([this](EncodedAccessUnit unit) {
                last_.bytes = unit.annexB.size();
                last_.keyframe = unit.keyframe;
            });
        } else if (path == Path::memcpy) {
            copy_ = Frame::create(kWidth, kHeight, PixelFormat::nv12VideoRange);
        } else {
            session_ = openSession(path, bitrate, quality);
        }
    }

    bool ok() const { return path_ == Path::memcpy || encoder_ || session_; }

    // The sink sees the access unit while it is valid.
    template <typename Sink>
    Coded run(const FramePtr& frame, int index, bool keyframe, Sink&& sink) {
        clock_->nextFrame();
        last_ = {};
        switch (path_) {
            case Path::memcpy:
                for (int p = 0; p < 2; ++p) {
                    const PlaneView from = frame->plane(p);
                    std::memcpy(copy_->mutablePlane(p).data, from.data, size_t(from.bytesPerRow) * size_t(from.height));
                }
                break;
            case Path::encoder:
                encoder_->setOnEncoded([this, &sink](EncodedAccessUnit unit) {
                    last_ = {unit.annexB.size(), unit.keyframe};
                    sink(ByteView(unit.annexB.data(), unit.annexB.size()));
                });
                encoder_->encode(frame, MediaTime{index, 60}, keyframe, {});
                break;
            case Path::x264:
            case Path::avcodecCrf:
                session_->send(frame, {index, keyframe, clock_->now()});
                session_->receive([&](ByteView unit, bool key, int64_t) {
                    last_ = {unit.size(), key};
                    sink(unit);
                });
                break;
        }
        return last_;
    }

private:
    Path path_;
    std::shared_ptr<FrameClock> clock_ = std::make_shared<FrameClock>();
    std::unique_ptr<VideoEncoder> encoder_;
    std::unique_ptr<CodecSession> session_;
    FramePtr copy_;
    Coded last_;
};

void desktopLatency(benchmark::State& state, Scene scene, Path path) {
    PathRunner runner(path, kBitrate, 0.5f);
    if (!runner.ok()) {
        state.SkipWithError("the encoder did not open");
        return;
    }
    auto ignore = [](ByteView) {};
    std::vector<FramePtr> frames;
    for (int i = 0; i < 4; ++i) frames.push_back(Frame::create(kWidth, kHeight, PixelFormat::nv12VideoRange));
    int i = 0;
    for (; i < kWarmupFrames; ++i) {
        scenes().paint(scene, frames[size_t(i) % frames.size()], i);
        runner.run(frames[size_t(i) % frames.size()], i, i == 0, ignore);
    }
    std::vector<double> latenciesMs;
    size_t bytes = 0;
    int keyframes = 0;
    double cpuTotal = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const FramePtr& frame = frames[size_t(i) % frames.size()];
        scenes().paint(scene, frame, i);
        const double cpuBefore = cpuSeconds();
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        const Coded coded = runner.run(frame, i, false, ignore);
        const auto t1 = std::chrono::steady_clock::now();
        state.PauseTiming();
        cpuTotal += cpuSeconds() - cpuBefore;
        latenciesMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        bytes += coded.bytes;
        keyframes += coded.keyframe ? 1 : 0;
        ++i;
        state.ResumeTiming();
    }
    std::sort(latenciesMs.begin(), latenciesMs.end());
    const double n = double(std::max<size_t>(latenciesMs.size(), 1));
    state.counters["median_ms"] = percentile(latenciesMs, 0.5);
    state.counters["p90_ms"] = percentile(latenciesMs, 0.9);
    state.counters["p99_ms"] = percentile(latenciesMs, 0.99);
    state.counters["cpu_ms"] = cpuTotal * 1000 / n;
    state.counters["kB/frame"] = double(bytes) / 1000 / n;
    state.counters["idr"] = keyframes;
}

struct Point {
    double kBPerFrame = 0;
    double psnrDb = 0;
};

Point measureQuality(Scene scene, Path path, float quality) {
    PathRunner runner(path, kUnlimitedBitrate, quality);
    PictureDecoder decoder;
    FramePtr frame = Frame::create(kWidth, kHeight, PixelFormat::nv12VideoRange);
    size_t bytes = 0;
    double errorSum = 0;
    int pictures = 0;
    for (int i = 0; i < kQualityFrames; ++i) {
        scenes().paint(scene, frame, i);
        runner.run(frame, i, i == 0, [&](ByteView unit) {
            bytes += unit.size();
            const double error = decoder.decodeAndCompare(unit, frame);
            if (error >= 0) {
                errorSum += error;
                ++pictures;
            }
        });
    }
    // PSNR of the clip's mean error: a few perfect pictures do not hide a bad one.
    return {double(bytes) / 1000 / kQualityFrames, pictures > 0 ? PictureDecoder::psnr(errorSum / pictures) : 0};
}

// The after curve's PSNR at `kB` a frame, linear in log bytes between the two
// nearest points. Beyond the curve's ends it is the end's PSNR: a point with
// fewer bytes than `kB` understates what `kB` would buy, never overstates it.
double psnrAt(std::vector<Point> curve, double kB) {
    std::sort(curve.begin(), curve.end(), [](const Point& a, const Point& b) { return a.kBPerFrame < b.kBPerFrame; });
    if (kB <= curve.front().kBPerFrame) return curve.front().psnrDb;
    if (kB >= curve.back().kBPerFrame) return curve.back().psnrDb;
    size_t upper = 1;
    while (upper + 1 < curve.size() && curve[upper].kBPerFrame < kB) ++upper;
    const Point& a = curve[upper - 1];
    const Point& b = curve[upper];
    const double span = std::log(b.kBPerFrame) - std::log(a.kBPerFrame);
    if (span <= 0) return a.psnrDb;
    const double t = (std::log(kB) - std::log(a.kBPerFrame)) / span;
    return a.psnrDb + t * (b.psnrDb - a.psnrDb);
}

void qualityAtEqualBytes(benchmark::State& state, Scene scene) {
    for (auto _ : state) {
        const Point before = measureQuality(scene, Path::avcodecCrf, 0.5f);
        std::vector<Point> after;
        Point atDefault;
        for (int qp : {10, 13, 16, 19, 22, 25, 28, 31, 34}) {
            const float quality = float(36 - qp) / 28.0f;
            after.push_back(measureQuality(scene, Path::x264, quality));
            if (qp == QpController::qpForQuality(0.5f)) atDefault = after.back();
        }
        state.counters["before_kB"] = before.kBPerFrame;
        state.counters["before_dB"] = before.psnrDb;
        state.counters["after_kB"] = atDefault.kBPerFrame;
        state.counters["after_dB"] = atDefault.psnrDb;
        state.counters["after_dB@before_kB"] = psnrAt(after, before.kBPerFrame);
        std::string curve;
        for (const Point& p : after) curve += " " + std::to_string(p.kBPerFrame).substr(0, 6) + "kB:" + std::to_string(p.psnrDb).substr(0, 5) + "dB";
        state.SetLabel("after qp10..34:" + curve);
    }
}

}  // namespace

void registerDesktopEncodeBenchmarks() {
    for (Scene scene : {Scene::scrollingText, Scene::windowDrag, Scene::typing, Scene::video}) {
        for (Path path : {Path::x264, Path::encoder, Path::avcodecCrf, Path::memcpy}) {
            const std::string name = std::string("desktop/") + sceneName(scene) + "/" + pathName(path);
            benchmark::RegisterBenchmark(name.c_str(), desktopLatency, scene, path)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
    for (Scene scene : {Scene::scrollingText, Scene::windowDrag, Scene::typing, Scene::video}) {
        const std::string name = std::string("quality/") + sceneName(scene);
        benchmark::RegisterBenchmark(name.c_str(), qualityAtEqualBytes, scene)
            ->Iterations(1)
            ->Unit(benchmark::kSecond);
    }
}

}  // namespace telvoria::bench
