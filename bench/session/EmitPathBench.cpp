// The sender's whole frame path, in real time: a capture callback delivers a
// 1920x1080 NV12 frame every 1/fps s to the session's video pipeline (ingress
// copy, fitting, the real encoder), the emitter numbers and cuts the access
// unit, and the UDP transport sends the datagrams to a loopback socket. A
// frame's latency runs from the capture callback to the arrival of its last
// datagram on the loopback socket, where it has left the sender's hands.
//
// When the encoder cannot keep up, the pipeline encodes the newest capture
// and skips the ones that arrived meanwhile, so fewer frames are sent than
// captured. Reports, per content, the median, 99th percentile and worst
// latency, the frames sent, the CPU time of the whole process per frame, and the
// minor page faults per frame in steady state (the second half of the run).
//
// Run: emit_bench [--seconds S] [--fps N] [--size WxH] [--content text|motion|both]

#include <future>
#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/AsioQueues.h"
#include "core/Clock.h"
#include "encode/AvEncoderFactory.h"
#include "net/UdpTransport.h"
#include "protocol/TelvoriaProtocol.h"
#include "session/VideoEmitter.h"
#include "session/VideoPipeline.h"
#include "support/Measurements.h"
#include "support/SyntheticContent.h"

namespace telvoria {
namespace {

struct Options {
    double seconds = 10;
    int fps = 60;
    int width = 1920;
    int height = 1080;
    std::vector<bench::Content> contents{bench::Content::scrollingText, bench::Content::motion};
};

// Receives the VIDEO datagrams on a loopback port and notes, per frame, when
// its last fragment arrived and the capture time the first one carries.
class LoopbackSink {
public:
    explicit LoopbackSink(std::shared_ptr<const Clock> clock)
        : clock_(std::move(clock)), socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        socket_.set_option(asio::socket_base::receive_buffer_size(8 << 20));
        thread_ = std::thread([this] { run(); });
    }
    ~LoopbackSink() {
        stopping_ = true;
        std::error_code ignored;
        socket_.shutdown(asio::socket_base::shutdown_both, ignored);
        socket_.close(ignored);
        thread_.join();
    }
    uint16_t port() const { return socket_.local_endpoint().port(); }

    // Capture-to-last-datagram latency of each complete frame, in ms, by frame id.
    std::map<uint32_t, double> latencies() {
        std::lock_guard lock(mutex_);
        return latencyMs_;
    }

private:
    void run() {
        std::vector<uint8_t> buffer(2048);
        while (!stopping_) {
            std::error_code ec;
            const size_t n = socket_.receive(asio::buffer(buffer), 0, ec);
            if (ec) return;
            const uint64_t nowUs = wireMicros(clock_->now());
            const auto header = TelvoriaProtocol::readHeader(ByteView(buffer.data(), n));
            if (!header || header->type != uint8_t(TelvoriaProtocol::DatagramType::video)) continue;
            std::lock_guard lock(mutex_);
            if (header->fragmentIndex == 0) captureUs_[header->frameId] = header->timestampUs;
            if (header->fragmentIndex + 1 == header->fragmentCount) {
                const auto found = captureUs_.find(header->frameId);
                if (found != captureUs_.end()) {
                    latencyMs_[header->frameId] = double(nowUs - found->second) / 1000.0;
                    captureUs_.erase(found);
                }
            }
        }
    }

    std::shared_ptr<const Clock> clock_;
    asio::io_context io_;
    asio::ip::udp::socket socket_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::map<uint32_t, uint64_t> captureUs_;
    std::map<uint32_t, double> latencyMs_;
};

void runContent(const Options& options, bench::Content content) {
    auto clock = SystemClock::shared();
    auto queues = std::make_shared<AsioQueueFactory>();
    LoopbackSink sink(clock);

    auto transport = UdpTransport::create(0, *queues, clock);
    transport->connect("127.0.0.1", sink.port());
    while (!transport->isReady()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // Wired as a run wires them: pipeline → emitter → route → transport.
    struct Counter final : RunMailbox {
        std::atomic<int>& frames;
        explicit Counter(std::atomic<int>& f) : frames(f) {}
        void post(RunNoticeValue n) override {
            if (std::holds_alternative<RunNotice::FrameSent>(n)) frames++;
        }
    };
    std::atomic<int> framesSent{0};
    auto counter = std::make_shared<Counter>(framesSent);
    auto route = std::make_shared<SessionRouter>(std::vector<SessionRouter::TransportPtr>{transport},
                                                 std::set<std::string>{"127.0.0.1"});
    auto emitter = std::make_shared<VideoEmitter>(clock, queues->createQueue("bench.emit"));
    emitter->attach(route, counter);
    auto pipeline = std::make_shared<VideoPipeline>(clock, queues->createQueue("bench.state"),
                                                    std::make_shared<AvEncoderFactory>(clock),
                                                    VideoPipeline::Outputs{emitter, counter, nullptr});
    pipeline->prepareForStart(options.width, options.height, false, DisplayFitMode::fit, false);
    std::promise<std::optional<EncoderError>> created;
    pipeline->createEncoder([&](std::optional<EncoderError> error) { created.set_value(error); });
    if (auto error = created.get_future().get()) {
        std::fprintf(stderr, "emit_bench: no encoder: %s\n", error->message.c_str());
        return;
    }

    // A second of pictures painted beforehand, so painting costs nothing
    // during the run; the capture hands them out like its own buffers, forth
    // and back: running them in a loop would jump from the last picture to
    // the first once a second, a whole screen replaced rather than scrolled
    // or panned, which is another scene (change_bench measures it).
    std::vector<FramePtr> pictures;
    for (int i = 0; i < options.fps; ++i) {
        pictures.push_back(Frame::create(options.width, options.height, PixelFormat::nv12VideoRange));
        bench::paint(content, pictures.back(), i);
    }
    const std::vector<RectF> wholeFrame{RectF{0, 0, double(options.width), double(options.height)}};

    const int frameCount = std::max(1, int(options.seconds * options.fps));
    const int steadyFrom = frameCount / 2;
    const auto period = std::chrono::duration<double>(1.0 / options.fps);
    const auto start = std::chrono::steady_clock::now();
    long faultsAtSteady = 0;
    const double cpuAtStart = bench::cpuSeconds();
    for (int i = 0; i < frameCount; ++i) {
        if (i == steadyFrom) {
            faultsAtSteady = bench::minorFaults();
        }
        std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(period * i));
        const size_t turn = 2 * pictures.size() - 2;
        const size_t step = turn == 0 ? 0 : size_t(i) % turn;
        const size_t picture = step < pictures.size() ? step : turn - step;
        pipeline->frameCaptured(pictures[picture], MediaTime{i, options.fps}, wholeFrame);
    }
    // Let the last frames reach the socket: done when nothing was sent for 300 ms.
    for (int last = -1; framesSent.load() != last;) {
        last = framesSent.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    const double cpuAtEnd = bench::cpuSeconds();
    const long faultsAtEnd = bench::minorFaults();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::promise<void> tornDown;
    pipeline->teardown([&] { tornDown.set_value(); });
    tornDown.get_future().wait();
    transport->stop();

    std::vector<double> all;
    for (const auto& [id, ms] : sink.latencies()) {
        if (id > 30) all.push_back(ms);  // after the first keyframe and warm-up
    }
    std::sort(all.begin(), all.end());
    const int sent = framesSent.load();
    const int steadyFrames = std::max(1, sent - steadyFrom);
    std::printf(
        "emit/%s/%dx%d@%d: capture→last datagram median %.1f ms, p99 %.1f ms, max %.1f ms; "
        "%d of %d frames sent; CPU %.1f ms/frame; steady-state faults %.2f/frame\n",
        bench::contentName(content), options.width, options.height, options.fps, bench::percentile(all, 0.5), bench::percentile(all, 0.99),
        all.empty() ? 0.0 : all.back(), sent, frameCount, (cpuAtEnd - cpuAtStart) * 1000.0 / std::max(1, sent),
        double(faultsAtEnd - faultsAtSteady) / steadyFrames);
    std::fflush(stdout);
}

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!v) return false;
        if (a == "--seconds") {
            options.seconds = std::atof(v);
        } else if (a == "--fps") {
            options.fps = std::atoi(v);
        } else if (a == "--size") {
            if (std::sscanf(v, "%dx%d", &options.width, &options.height) != 2) return false;
        } else if (a == "--content") {
            const std::string c = v;
            if (c == "text") options.contents = {bench::Content::scrollingText};
            else if (c == "motion") options.contents = {bench::Content::motion};
            else if (c != "both") return false;
        } else {
            return false;
        }
        ++i;
    }
    return options.seconds > 0 && options.fps > 0 && options.fps <= 240 && options.width >= 64 && options.height >= 64 &&
           options.width <= 4096 && options.height <= 4096;
}

}  // namespace
}  // namespace telvoria

int main(int argc, char** argv) {
    telvoria::Options options;
    if (!telvoria::parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: emit_bench [--seconds S] [--fps N] [--size WxH] [--content text|motion|both]\n");
        return 2;
    }
    for (auto content : options.contents) telvoria::runContent(options, content);
    return 0;
}
