// One 10 ms frame through the sender's sound encoder, beside the same frame
// through libopus called bare with the same settings (the yardstick: what
// the codec itself costs) and a plain copy of the frame. The audio path
// without the socket (peak, encode, datagram) is measured too.

#include <benchmark/benchmark.h>
#include <opus.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "sound/opus/OpusCtl.h"
#include "sound/opus/OpusStreamEncoder.h"
#include "session/AudioPath.h"

namespace telvoria {
namespace {

constexpr int kFrameValues = OpusStreamEncoder::kFrameValues;

// One second of music-like stereo sound: a chord with a little noise, the
// two channels slightly different.
const std::vector<float>& musicLike() {
    static const std::vector<float> samples = [] {
        std::vector<float> s(48000 * 2);
        uint32_t noise = 12345;
        for (size_t i = 0; i < 48000; ++i) {
            const double t = double(i) / 48000.0;
            double v = 0.25 * std::sin(2 * std::numbers::pi * 220 * t) + 0.15 * std::sin(2 * std::numbers::pi * 330 * t) +
                       0.1 * std::sin(2 * std::numbers::pi * 1760 * t);
            noise = noise * 1664525u + 1013904223u;
            v += 0.02 * (double(noise >> 8) / double(1u << 24) - 0.5);
            s[2 * i] = float(v);
            s[2 * i + 1] = float(0.9 * v);
        }
        return s;
    }();
    return samples;
}

struct NullSink final : AudioPacketSink {
    size_t bytes = 0;
    void onAudioPacket(ByteView packet, bool) override { bytes += packet.size(); }
};

void OpusStreamEncoder10ms(benchmark::State& state) {
    auto encoder = OpusStreamEncoder::create();
    NullSink sink;
    const auto& samples = musicLike();
    size_t at = 0;
    for (auto _ : state) {
        encoder->encode(samples.data() + at, kFrameValues, sink);
        at = (at + kFrameValues) % samples.size();
    }
    state.counters["bytes/frame"] = benchmark::Counter(double(sink.bytes) / double(state.iterations()));
}
BENCHMARK(OpusStreamEncoder10ms)->Unit(benchmark::kMicrosecond);

void LibopusBare10ms(benchmark::State& state) {
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
    telvoria_opus_encoder_ctl_int(encoder, OPUS_SET_BITRATE_REQUEST, OpusStreamEncoder::kBitrateBps);
    telvoria_opus_encoder_ctl_int(encoder, OPUS_SET_COMPLEXITY_REQUEST, OpusStreamEncoder::kComplexity);
    telvoria_opus_encoder_ctl_int(encoder, OPUS_SET_SIGNAL_REQUEST, OPUS_SIGNAL_MUSIC);
    std::vector<int16_t> pcm(musicLike().size());
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = OpusStreamEncoder::toInt16(musicLike()[i]);
    std::vector<uint8_t> out(4000);
    size_t at = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(opus_encode(encoder, pcm.data() + at, 480, out.data(), 4000));
        at = (at + kFrameValues) % pcm.size();
    }
    opus_encoder_destroy(encoder);
}
BENCHMARK(LibopusBare10ms)->Unit(benchmark::kMicrosecond);

void MemcpyFrame(benchmark::State& state) {
    std::vector<float> out(kFrameValues);
    const auto& samples = musicLike();
    size_t at = 0;
    for (auto _ : state) {
        std::memcpy(out.data(), samples.data() + at, kFrameValues * sizeof(float));
        benchmark::ClobberMemory();
        at = (at + kFrameValues) % samples.size();
    }
}
BENCHMARK(MemcpyFrame)->Unit(benchmark::kMicrosecond);

void AudioPathWithoutSocket10ms(benchmark::State& state) {
    // A route with no transport: the datagrams are made, not sent.
    struct SoundOn final : SoundSwitch {
        bool soundEnabled() const override { return true; }
    };
    auto route = std::make_shared<SessionRouter>(std::vector<SessionRouter::TransportPtr>{}, std::set<std::string>{});
    AudioPath path(SystemClock::shared(), std::make_shared<SoundOn>());
    path.attach(OpusStreamEncoder::create(), route, nullptr);
    const auto& samples = musicLike();
    size_t at = 0;
    for (auto _ : state) {
        path.soundCaptured(samples.data() + at, kFrameValues);
        at = (at + kFrameValues) % samples.size();
    }
    benchmark::DoNotOptimize(path.packetsSent());
}
BENCHMARK(AudioPathWithoutSocket10ms)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace telvoria

BENCHMARK_MAIN();
