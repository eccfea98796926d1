// How soon a receiver switched on while the session streams can show a
// picture: the time from updateDestinations to the first frame the receiver
// decodes, in real time, with the session's own transports and encoder, a
// moving 1920x1080 picture captured at 30 frames/s, and receivers (the
// reference receiver's logic on loopback sockets) in this process.
//
// Two cases: a receiver switched off and on again (its transport is kept) and
// a receiver new to the run (a transport is opened for it). The yardstick,
// measured in the same run under the same load: one keyframe encode of the
// same picture by a second encoder from the same factory, from submission to
// its output.
//
// Run: destination_bench [--rounds N] [--size WxH]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ReceiverCore.h"
#include "core/AsioQueues.h"
#include "core/Log.h"
#include "encode/AvEncoderFactory.h"
#include "net/UdpTransport.h"
#include "session/StreamSession.h"
#include "support/Measurements.h"
#include "support/SyntheticContent.h"

namespace telvoria {
namespace {

struct Options {
    int rounds = 15;
    int width = 1920;
    int height = 1080;
};

// The reference receiver's logic on a loopback socket, on its own thread,
// noting when it decodes each frame.
class InProcessReceiver {
public:
    // Binds the given loopback address and port, where port 0 lets the kernel pick, then reads the
    // bound port back with getsockname, so port() is the real one in both cases. The reading
    // thread starts last, once fd_ and core_ are ready, since run() uses both at once.
    InProcessReceiver(const std::string& address, uint16_t port) : core_(receiver::ReceiverOptions{}) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        a.sin_port = htons(port);
        // bound_ records only whether bind succeeded; run() checks this through bound() before
        // using the receiver.
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // 8 << 20 is 8 MiB of receive buffer, so a burst of keyframe datagrams is queued in the
        // kernel instead of dropped while the thread is busy decoding.
        int big = 8 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        thread_ = std::thread([this] { run(); });
    }
    // run() rechecks stopping_ after each poll, whose timeout is 20 ms, so join waits for at most
    // about one poll plus the datagram in hand.
    ~InProcessReceiver() {
        stopping_ = true;
        thread_.join();
        ::close(fd_);
    }
    bool bound() const { return bound_; }
    uint16_t port() const { return port_; }

    // Monotonic µs of the first frame decoded at or after `sinceUs`.
    std::optional<uint64_t> firstDecodedAfter(uint64_t sinceUs, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        std::optional<uint64_t> found;
        decoded_.wait_for(lock, timeout, [&] {
            auto it = std::lower_bound(decodedUs_.begin(), decodedUs_.end(), sinceUs);
            if (it != decodedUs_.end()) found = *it;
            return found.has_value();
        });
        return found;
    }

private:
    // Each received datagram goes to core_ with its sender as "host:port" and the arrival time,
    // and core_'s replies are sent back from the same socket. lastTickUs starts at 0, so the first
    // pass ticks at once; later passes tick every 100'000 µs (100 ms), whether or not anything
    // arrived.
    void run() {
        std::vector<uint8_t> buffer(65536);
        uint64_t lastTickUs = 0;
        int decodedFrames = 0;
        while (!stopping_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n > 0) {
                    const uint64_t nowUs = wireMicros(clock_.now());
                    char host[INET_ADDRSTRLEN] = {};
                    ::inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
                    send(core_.handle(ByteView(buffer.data(), size_t(n)), std::string(host) + ":" +
                                                                                 std::to_string(ntohs(from.sin_port)),
                                      nowUs));
                    // A new decode is detected by the decoder's count rising. It is stamped with
                    // the arrival time of the datagram that completed it. If one datagram raises
                    // the count by more than one, only one time is noted.
                    if (core_.video().decodedFrames() > decodedFrames) {
                        decodedFrames = core_.video().decodedFrames();
                        std::lock_guard lock(mutex_);
                        decodedUs_.push_back(nowUs);
                        decoded_.notify_all();
                    }
                }
            }
            const uint64_t nowUs = wireMicros(clock_.now());
            if (nowUs - lastTickUs >= 100'000) {
                lastTickUs = nowUs;
                send(core_.tick(nowUs));
            }
            core_.clearLog();
        }
    }
    // Each reply's destination has the form "host:port". It is split at the last colon, and the
    // part after it is parsed as the port.
    void send(const std::vector<receiver::Reply>& replies) {
        for (const auto& r : replies) {
            const auto colon = r.to.rfind(':');
            sockaddr_in to{};
            to.sin_family = AF_INET;
            ::inet_pton(AF_INET, r.to.substr(0, colon).c_str(), &to.sin_addr);
            to.sin_port = htons(uint16_t(std::stoi(r.to.substr(colon + 1))));
            ::sendto(fd_, r.bytes.data(), r.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
    }

    receiver::ReceiverCore core_;
    SystemClock clock_;
    int fd_ = -1;
    bool bound_ = false;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable decoded_;
    std::vector<uint64_t> decodedUs_;
};

// A screen and a capture whose frames the benchmark paints.
class FeedCapture final : public ScreenCapturing {
public:
    // The display id is ignored. The sink is stored under the mutex because onFrame runs on the
    // feeder thread, not the thread that calls start.
    std::optional<CaptureError> start(uint32_t, std::shared_ptr<ScreenCaptureSink> s) override {
        std::lock_guard lock(mutex);
        sink = std::move(s);
        started = true;
        return std::nullopt;
    }
    void stop() override { started = false; }
    // The sink is copied under the lock and called outside it, so the capture's mutex is not held
    // while the session handles the frame. Frames delivered before start have no sink and are
    // dropped.
    void onFrame(const FramePtr& frame, MediaTime pts, const std::vector<RectF>& changed) {
        std::shared_ptr<ScreenCaptureSink> s;
        {
            std::lock_guard lock(mutex);
            s = sink;
        }
        if (s) s->frameCaptured(frame, pts, changed);
    }
    std::atomic<bool> started{false};

private:
    std::mutex mutex;
    std::shared_ptr<ScreenCaptureSink> sink;
};

class FeedCaptureFactory final : public ScreenCaptureFactory {
public:
    // Each call replaces last and records the size asked for. The benchmark reads both after the
    // session is running, to size its picture and to reach the capture it feeds.
    std::shared_ptr<ScreenCapturing> make(int w, int h, bool) override {
        std::lock_guard lock(mutex);
        width = w;
        height = h;
        last = std::make_shared<FeedCapture>();
        return last;
    }
    std::mutex mutex;
    std::shared_ptr<FeedCapture> last;
    int width = 0, height = 0;
};

class FixedScreen final : public ScreenPicker {
public:
    FixedScreen(int w, int h) : w_(w), h_(h) {}
    std::variant<CaptureDisplay, CaptureError> mainDisplay() override { return CaptureDisplay{1, {w_, h_}}; }

private:
    int w_, h_;
};

struct Stats {
    double median, p90, max;
};
// v is taken by value, so the caller's samples stay unsorted. The maximum of an empty set is
// reported as 0.
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {bench::percentile(v, 0.5), bench::percentile(v, 0.9), v.empty() ? 0.0 : v.back()};
}

// The session is started on the main loop and fed a 30 frames/s picture. Each round then times two
// switch-ons and one yardstick encode under that load. After the rounds the session is stopped,
// the figures are printed, and the loop is shut down.
int run(const Options& options, std::FILE* out) {
    auto clock = SystemClock::shared();
    auto mainLoop = std::make_shared<AsioMainLoop>();
    std::thread mainThread([&] { mainLoop->run(); });
    auto onMain = [&](const Task& t) { mainLoop->sync(t); };

    // steady takes a kernel-chosen port and toggled takes the same port on another loopback
    // address. That one port becomes env.receiverPort, which the session uses for every host.
    InProcessReceiver steady("127.0.0.61", 0);
    InProcessReceiver toggled("127.0.0.62", steady.port());
    if (!steady.bound() || !toggled.bound()) {
        std::fprintf(stderr, "destination_bench: cannot bind 127.0.0.61/62\n");
        return 1;
    }
    auto captures = std::make_shared<FeedCaptureFactory>();
    SessionEnvironment env;
    env.clock = clock;
    env.mainQueue = mainLoop;
    env.queues = std::make_shared<AsioQueueFactory>();
    env.transports = std::make_shared<UdpTransportFactory>(9400, env.queues, clock);
    env.settings = std::make_shared<SettingsStore>("/nonexistent/telvoria-bench/settings.json");
    auto encoders = std::make_shared<AvEncoderFactory>(clock);
    env.encoders = encoders;
    env.screens = std::make_shared<FixedScreen>(options.width, options.height);
    env.captures = captures;
    env.receiverPort = steady.port();
    auto session = StreamSession::create(env);

    // start is posted to the main loop, and this thread then polls isRunning every 5 ms, because
    // the capture factory's size and last capture are read only after that.
    onMain([&] { session->start({"127.0.0.61", "127.0.0.62"}, options.width, options.height, RunSource::screen, DisplayFitMode::fit); });
    while (!session->state().isRunning.get()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // The picture: motion content at 30 frames/s, painted on this thread.
    std::atomic<bool> feeding{true};
    // The picture has the size the session asked the capture factory for, which need not be
    // options.width by options.height.
    FramePtr picture = Frame::create(captures->width, captures->height, PixelFormat::nv12VideoRange);
    std::mutex pictureMutex;
    std::thread feeder([&] {
        auto capture = captures->last;
        for (int i = 0; feeding; ++i) {
            // The deadline is taken before painting, so painting and delivery fall inside the
            // 33'333 µs period, about 30 frames/s, unless they take longer than it.
            const auto next = std::chrono::steady_clock::now() + std::chrono::microseconds(33'333);
            {
                std::lock_guard lock(pictureMutex);
                bench::paint(bench::Content::motion, picture, i);
                capture->onFrame(picture, MediaTime{i, 30}, {RectF{0, 0, double(picture->width()), double(picture->height())}});
            }
            std::this_thread::sleep_until(next);
        }
    });
    // Up to 10 s for toggled to decode anything confirms that the stream reaches the receivers
    // before any timing starts.
    if (!toggled.firstDecodedAfter(0, std::chrono::seconds(10))) {
        std::fprintf(stderr, "destination_bench: nothing decoded\n");
        return 1;
    }

    // The yardstick's encoder: same factory, size and bitrate as the session's.
    auto made = encoders->create(options.width, options.height, VideoPipeline::bitrateForWidth(options.width),
                                 VideoPipeline::kNormalQuality);
    if (std::holds_alternative<EncoderError>(made)) {
        std::fprintf(stderr, "destination_bench: no yardstick encoder\n");
        return 1;
    }
    auto yardstick = std::get<std::shared_ptr<VideoEncoding>>(made);
    // pending hands one promise at a time from encodeOnceMs to the encoder's callback. The
    // callback fulfils it once and clears it, so any further output before the next request is
    // ignored.
    std::promise<uint64_t>* pending = nullptr;
    std::mutex pendingMutex;
    yardstick->setOnEncoded([&](EncodedAccessUnit) {
        std::lock_guard lock(pendingMutex);
        if (pending) pending->set_value(wireMicros(clock->now()));
        pending = nullptr;
    });
    FramePtr still = Frame::create(options.width, options.height, PixelFormat::nv12VideoRange);
    // Painting with index 1000 + i gives a picture unlike the feeder's recent frames. t0 is taken
    // just before encode, with the keyframe flag set, and the result is the wait for output in ms:
    // 23'400 µs gives 23.4 ms.
    auto encodeOnceMs = [&](int i) {
        bench::paint(bench::Content::motion, still, 1000 + i);
        std::promise<uint64_t> done;
        {
            std::lock_guard lock(pendingMutex);
            pending = &done;
        }
        auto output = done.get_future();
        const uint64_t t0 = wireMicros(clock->now());
        yardstick->encode(still, MediaTime{i, 30}, true, {fromWireMicros(t0), {}});
        yardstick->completeFrames();
        return double(output.get() - t0) / 1000.0;
    };
    // The first encode's figure is dropped, so one-time setup cost stays out of encodeMs.
    encodeOnceMs(-1);  // warm-up

    std::vector<double> reuseMs, newSocketMs, encodeMs;
    int missed = 0;
    // t0 is taken before updateDestinations, and firstDecodedAfter(t0) ignores decodes noted
    // earlier. A receiver with nothing decoded within 3 s counts as missed instead of adding a
    // sample.
    auto switchOn = [&](std::vector<std::string> hosts, InProcessReceiver& receiver, std::vector<double>& into) {
        const uint64_t t0 = wireMicros(clock->now());
        onMain([&] { session->updateDestinations(hosts); });
        if (auto t = receiver.firstDecodedAfter(t0, std::chrono::seconds(3))) {
            into.push_back(double(*t - t0) / 1000.0);
        } else {
            ++missed;
        }
    };
    for (int round = 0; round < options.rounds; ++round) {
        // Off, long enough for the forced-keyframe spacing to pass, then on again.
        onMain([&] { session->updateDestinations({"127.0.0.61"}); });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        switchOn({"127.0.0.61", "127.0.0.62"}, toggled, reuseMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));

        InProcessReceiver fresh("127.0.0." + std::to_string(70 + round), steady.port());
        switchOn({"127.0.0.61", "127.0.0.62", "127.0.0." + std::to_string(70 + round)}, fresh, newSocketMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        onMain([&] { session->updateDestinations({"127.0.0.61", "127.0.0.62"}); });
        // The yardstick encode runs while the session is still streaming to both receivers, so it
        // is measured under the same load as the switch-ons.
        encodeMs.push_back(encodeOnceMs(round));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    // Feeding stops before the session stops, so no frame is delivered to a stopping session.
    feeding = false;
    feeder.join();
    std::promise<void> stopped;
    onMain([&] {
        session->setOnStopFinished([&] { stopped.set_value(); });
        session->stop(StopReason::user());
    });
    // The stop completes only through the onStopFinished callback, so this thread blocks on its
    // promise until then.
    stopped.get_future().wait();
    yardstick->completeFrames();
    yardstick->invalidate();

    const auto d = yardstick->description();
    const Stats reuse = stats(reuseMs), fresh = stats(newSocketMs), enc = stats(encodeMs);
    std::fprintf(out, "destination_bench: %dx%d motion at 30 fps, encoder %s %s, %d rounds, %d missed\n", options.width,
                options.height, d.codec.c_str(), d.summary.c_str(), options.rounds, missed);
    std::fprintf(out, "%-44s %8s %8s %8s\n", "", "median", "p90", "max");
    std::fprintf(out, "%-44s %8.1f %8.1f %8.1f ms\n", "switched on again -> first decoded frame", reuse.median, reuse.p90, reuse.max);
    std::fprintf(out, "%-44s %8.1f %8.1f %8.1f ms\n", "new to the run -> first decoded frame", fresh.median, fresh.p90, fresh.max);
    std::fprintf(out, "%-44s %8.1f %8.1f %8.1f ms\n", "yardstick: one keyframe encode", enc.median, enc.p90, enc.max);
    // Subtracting one keyframe encode from each median leaves what a switch-on costs beyond
    // encoding, which is compared against the 100 ms goal.
    std::fprintf(out, "median minus one encode: switched on again %.1f ms, new to the run %.1f ms (goal: <= 100 ms)\n",
                reuse.median - enc.median, fresh.median - enc.median);
    std::fflush(out);
    // The session is released before the loop quits and its thread is joined. The receivers go
    // when this function returns, after all of that.
    session.reset();
    mainLoop->quit();
    mainThread.join();
    // Any missed switch-on makes the exit status 1, even though the figures are printed.
    return missed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace telvoria

// --rounds below 1, or not a number (atoi gives 0), becomes 1. A --size value that does not scan
// as WxH falls through to the usage message.
int main(int argc, char** argv) {
    telvoria::Options options;
    // The session's diagnostic lines would bury the figures: they go to
    // /dev/null while it runs, and the figures to the real standard output.
    std::fflush(stdout);
    // stdout is flushed and duplicated before fd 1 is pointed at /dev/null, so the figures still
    // reach the real standard output through realStdout. That redirect happens only after the
    // arguments are parsed, and only when /dev/null opened.
    const int realStdout = ::dup(1);
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) {
            options.rounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--size" && i + 1 < argc && std::sscanf(argv[i + 1], "%dx%d", &options.width, &options.height) == 2) {
            ++i;
        } else {
            std::fprintf(stderr, "usage: destination_bench [--rounds N] [--size WxH]\n");
            return 2;
        }
    }
    if (devNull >= 0) ::dup2(devNull, 1);
    // If fdopen fails, the figures go to stderr instead.
    std::FILE* figures = ::fdopen(realStdout, "w");
    return telvoria::run(options, figures ? figures : stderr);
}
