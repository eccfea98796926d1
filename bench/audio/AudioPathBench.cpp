// The sender's audio path in real time, to a loopback socket:
//
//  synthetic: a 10 ms buffer of music-like sound handed to the audio path
//    every 10 ms, as the capture hands them over; the latency of each runs
//    from the call to the arrival of its datagram on the loopback socket.
//  pulse: a private PulseAudio daemon plays a 1 kHz tone into its null sink,
//    the PulseAudio capture records the sink's monitor and feeds the same
//    path. Reports the same latency and the delay the capture itself adds,
//    as the server reports it.
//
// CPU, in percent of one core over the run: the sender's side (the process
// without the loopback receiver's thread: the thread that hands buffers
// over, the encoder, the transport) and, within it, the thread that runs
// the audio path (the feeder, or the PulseAudio client's thread). The
// yardstick, measured in the same run: a thread that wakes every 10 ms and
// does nothing else, which is what waking up costs on this machine.
//
// Run: audio_path_bench [--seconds S] [--source synthetic|pulse|both]

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <pthread.h>
#include <time.h>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "sound/opus/OpusStreamEncoder.h"
#include "sound/pulse/PulseAudioCapture.h"
#include "core/AsioQueues.h"
#include "core/Clock.h"
#include "net/UdpTransport.h"
#include "protocol/TelvoriaProtocol.h"
#include "session/AudioPath.h"
#include "support/ChildProcess.h"
#include "support/Measurements.h"
#include "support/PulseAudioServer.h"
#include "support/Tone.h"
#include "support/Wav.h"

namespace telvoria {
namespace {

double threadCpuSeconds(pthread_t thread) {
    clockid_t clock;
    timespec ts{};
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0.0;
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// CPU spent by the whole process, by the loopback receiver, and by one thread.
struct CpuSample {
    double process = 0, receiver = 0, pathThread = 0;
};

// Receives AUDIO datagrams and notes when each frame id arrived.
class LoopbackSink {
public:
    explicit LoopbackSink(std::shared_ptr<const Clock> clock)
        : clock_(std::move(clock)), socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        thread_ = std::thread([this] { run(); });
    }
    ~LoopbackSink() {
        std::error_code ignored;
        socket_.shutdown(asio::socket_base::shutdown_both, ignored);
        socket_.close(ignored);
        thread_.join();
    }
    uint16_t port() const { return socket_.local_endpoint().port(); }
    double cpuSeconds() { return threadCpuSeconds(thread_.native_handle()); }
    std::map<uint32_t, uint64_t> arrivals() {
        std::lock_guard lock(mutex_);
        return arrivalUs_;
    }

private:
    void run() {
        std::vector<uint8_t> buffer(2048);
        for (;;) {
            std::error_code ec;
            const size_t n = socket_.receive(asio::buffer(buffer), 0, ec);
            if (ec) return;
            const uint64_t nowUs = wireMicros(clock_->now());
            const auto header = TelvoriaProtocol::readHeader(ByteView(buffer.data(), n));
            if (!header || header->type != uint8_t(TelvoriaProtocol::DatagramType::audio)) continue;
            std::lock_guard lock(mutex_);
            arrivalUs_[header->frameId] = nowUs;
        }
    }

    std::shared_ptr<const Clock> clock_;
    asio::io_context io_;
    asio::ip::udp::socket socket_;
    std::thread thread_;
    std::mutex mutex_;
    std::map<uint32_t, uint64_t> arrivalUs_;
};

// The path wired to a real transport, noting when each buffer was handed over.
struct Rig {
    std::shared_ptr<const Clock> clock = SystemClock::shared();
    std::shared_ptr<AsioQueueFactory> queues = std::make_shared<AsioQueueFactory>();
    LoopbackSink sink{clock};
    std::shared_ptr<UdpTransport> transport = UdpTransport::create(0, *queues, clock);
    struct SoundOn final : SoundSwitch {
        bool soundEnabled() const override { return true; }
    };
    std::shared_ptr<SessionRouter> route = std::make_shared<SessionRouter>(
        std::vector<SessionRouter::TransportPtr>{transport}, std::set<std::string>{"127.0.0.1"});
    AudioPath path{clock, std::make_shared<SoundOn>()};
    std::mutex mutex;
    std::map<uint32_t, uint64_t> handedUs;  // first frame id a buffer can produce -> when it was handed over

    Rig() {
        transport->connect("127.0.0.1", sink.port());
        while (!transport->isReady()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        path.attach(OpusStreamEncoder::create(), route, nullptr);
    }
    ~Rig() { transport->stop(); }

    void hand(const float* samples, size_t count) {
        const uint64_t nowUs = wireMicros(clock->now());
        {
            std::lock_guard lock(mutex);
            handedUs[uint32_t(path.packetsSent() + 1)] = nowUs;
        }
        path.soundCaptured(samples, count);
    }

    // Call-to-arrival latencies in ms, after a one-second warm-up.
    std::vector<double> latenciesMs() {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto arrivals = sink.arrivals();
        std::lock_guard lock(mutex);
        std::vector<double> out;
        for (const auto& [id, at] : arrivals) {
            auto handed = handedUs.find(id);
            if (id > 100 && handed != handedUs.end() && at >= handed->second)
                out.push_back(double(at - handed->second) / 1000.0);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

void report(const char* name, std::vector<double> ms, const CpuSample& from, const CpuSample& to, double seconds) {
    const double sender = (to.process - from.process) - (to.receiver - from.receiver);
    std::printf("audio/%s: buffer→datagram on the socket median %.3f ms, p99 %.3f ms, max %.3f ms (%zu packets); "
                "CPU sender side %.2f %%, audio-path thread %.2f %% of one core\n",
                name, bench::percentile(ms, 0.5), bench::percentile(ms, 0.99), ms.empty() ? 0.0 : ms.back(), ms.size(),
                100.0 * sender / seconds, 100.0 * (to.pathThread - from.pathThread) / seconds);
    std::fflush(stdout);
}

void runWakeYardstick(double seconds) {
    const int wakes = int(seconds * 100);
    const auto start = std::chrono::steady_clock::now();
    const double from = threadCpuSeconds(pthread_self());
    for (int i = 0; i < wakes; ++i) std::this_thread::sleep_until(start + std::chrono::milliseconds(10) * i);
    const double cpu = threadCpuSeconds(pthread_self()) - from;
    std::printf("audio/yardstick: a thread waking every 10 ms to do nothing: %.2f %% of one core (%.1f us a wake)\n",
                100.0 * cpu / seconds, cpu / wakes * 1e6);
    std::fflush(stdout);
}

void runSynthetic(double seconds) {
    Rig rig;
    std::vector<float> sound(48000 * 2);
    for (size_t i = 0; i < 48000; ++i) {
        const double t = double(i) / 48000.0;
        sound[2 * i] = sound[2 * i + 1] =
            float(0.3 * std::sin(2 * std::numbers::pi * 440 * t) + 0.2 * std::sin(2 * std::numbers::pi * 1760 * t));
    }
    const int buffers = int(seconds * 100);
    const auto start = std::chrono::steady_clock::now();
    auto sample = [&] { return CpuSample{bench::cpuSeconds(), rig.sink.cpuSeconds(), threadCpuSeconds(pthread_self())}; };
    const CpuSample from = sample();
    for (int i = 0; i < buffers; ++i) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(10) * i);
        rig.hand(sound.data() + size_t(i % 100) * 960, 960);
    }
    const CpuSample to = sample();
    report("synthetic", rig.latenciesMs(), from, to, seconds);
}

void runPulse(double seconds) {
    test::TempDir dir("audio-bench");
    test::PulseClients clients(dir.path);
    test::PulseAudioServer server(dir.path);
    if (!server.ready()) {
        std::printf("audio/pulse: no private PulseAudio daemon could be started — skipped\n");
        return;
    }
    test::Wav tone;
    tone.samples = test::stereoTone(1000, 0.5, size_t((seconds + 4) * 48000));
    const std::string tonePath = (dir.path / "tone.wav").string();
    test::writeWav(tonePath, tone);
    test::ChildProcess player("/usr/bin/paplay", {tonePath});

    Rig rig;
    auto retry = rig.queues->createQueue("bench.audio.retry");
    auto capture = std::make_shared<PulseAudioCapture>(rig.clock, retry);
    std::mutex mutex;
    std::vector<double> captureDelayMs;
    std::vector<double> bufferFrames;
    std::atomic<bool> measuring{false};
    std::atomic<bool> haveThread{false};
    pthread_t captureThread{};
    capture->start([&](const float* samples, size_t count, MediaTime) {
        if (!haveThread) {
            captureThread = pthread_self();
            haveThread = true;
        }
        rig.hand(samples, count);
        if (!measuring) return;
        std::lock_guard lock(mutex);
        bufferFrames.push_back(double(count / 2));
        if (auto delay = capture->captureDelay()) captureDelayMs.push_back(millis(*delay));
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));  // connected, tone playing, encoder warm
    if (!haveThread) {
        std::printf("audio/pulse: no sound arrived — skipped\n");
        return;
    }
    auto sample = [&] { return CpuSample{bench::cpuSeconds(), rig.sink.cpuSeconds(), threadCpuSeconds(captureThread)}; };
    measuring = true;
    const CpuSample from = sample();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const CpuSample to = sample();
    measuring = false;
    capture->stop();
    report("pulse", rig.latenciesMs(), from, to, seconds);
    std::lock_guard lock(mutex);
    std::sort(captureDelayMs.begin(), captureDelayMs.end());
    std::sort(bufferFrames.begin(), bufferFrames.end());
    std::printf("audio/pulse: capture's own delay as the server reports it median %.1f ms, p99 %.1f ms, max %.1f ms, "
                "min %.1f ms; buffers %zu, median %.0f frames\n",
                bench::percentile(captureDelayMs, 0.5), bench::percentile(captureDelayMs, 0.99),
                captureDelayMs.empty() ? 0.0 : captureDelayMs.back(), captureDelayMs.empty() ? 0.0 : captureDelayMs.front(),
                bufferFrames.size(), bench::percentile(bufferFrames, 0.5));
    std::fflush(stdout);
}

}  // namespace
}  // namespace telvoria

int main(int argc, char** argv) {
    double seconds = 10;
    std::string source = "both";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--seconds") {
            seconds = std::atof(argv[i + 1]);
        } else if (a == "--source") {
            source = argv[i + 1];
        } else {
            std::fprintf(stderr, "usage: audio_path_bench [--seconds S] [--source synthetic|pulse|both]\n");
            return 2;
        }
    }
    if (seconds <= 0 || (argc % 2) == 0) {
        std::fprintf(stderr, "usage: audio_path_bench [--seconds S] [--source synthetic|pulse|both]\n");
        return 2;
    }
    telvoria::runWakeYardstick(std::min(seconds, 5.0));
    if (source == "synthetic" || source == "both") telvoria::runSynthetic(seconds);
    if (source == "pulse" || source == "both") telvoria::runPulse(seconds);
    return 0;
}
