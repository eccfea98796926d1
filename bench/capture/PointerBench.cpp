// The pointer path on a private Xvfb, each figure beside yardsticks measured
// in the same run:
//   - yardsticks: a bare QueryPointer round trip (wall and CPU), an XTest
//     move waited for, and a UDP datagram from one thread to another on
//     loopback;
//   - the tracker's CPU (whole process: tracker, timers, transport; the
//     datagrams go to a port nobody reads) with the pointer still, and with
//     the pointer moved 1000 times a second by another process, per thread;
//   - from an XTest move to the CURSOR_POSITION datagram at a loopback
//     receiver: the tracker and a transport in this process, then the real
//     telvoria-send mirroring the screen, still and with a moving scene.
//
// Run: pointer_bench [--seconds S] [--moves N] [--no-sender]

#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "XPointerDriver.h"
#include "XvfbServer.h"
#include "pointer/x11/X11PointerTrackerFactory.h"
#include "core/AsioQueues.h"
#include "protocol/MediaDatagrams.h"
#include "net/UdpTransport.h"
#include "protocol/ControlMessages.h"
#include "support/Measurements.h"
#include "support/LoopbackTelevision.h"
#include "support/QuietChild.h"

extern char** environ;

namespace telvoria {
namespace {

namespace P = TelvoriaProtocol;
using SteadyClock = std::chrono::steady_clock;

// Defaults used when main sees no flag: 10 s CPU windows, 400 measured moves, and the two
// telvoria-send phases enabled.
struct Options {
    double seconds = 10;
    int moves = 400;
    bool sender = true;
};

// Microseconds elapsed since t on the steady clock, as a double so sub-microsecond parts survive.
double usSince(SteadyClock::time_point t) {
    return std::chrono::duration<double, std::micro>(SteadyClock::now() - t).count();
}

struct Spread {
    double median = 0, p99 = 0, max = 0;
    size_t count = 0;
};
// Takes the vector by value so sorting leaves the caller's samples alone; after the sort the last
// element is the maximum, and an empty input gives max 0 and count 0.
Spread spreadOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {bench::percentile(v, 0.5), bench::percentile(v, 0.99), v.empty() ? 0.0 : v.back(), v.size()};
}


// A receiver on a loopback address: answers HELLO like a television, notes
// when a CURSOR_POSITION at an awaited place arrives, counts VIDEO frames.
class LoopbackReceiver {
public:
    // Every datagram the television takes in is handed to note together with the time it arrived.
    LoopbackReceiver(const std::string& address, uint16_t port)
        : television_(address, port, 8 << 20, 50'000,
                      [this](SteadyClock::time_point at, const P::Header& header, ByteView bytes) {
                          note(at, header, bytes);
                      }) {}
    // Callers that pass port 0 address their datagrams to the port this returns.
    uint16_t port() const { return television_.port(); }

    // Must be called before the send or move it waits for: it also clears the previous arrival, so
    // an earlier match cannot satisfy the next waitArrival.
    void await(int x, int y) {
        std::lock_guard lock(mutex_);
        awaited_ = {x, y};
        arrived_.reset();
    }
    // When the awaited position arrived, or nothing within the timeout.
    std::optional<SteadyClock::time_point> waitArrival(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        // The predicate covers an arrival that landed before the wait began, and it guards against
        // spurious wakeups; on timeout the still-empty optional is returned.
        cv_.wait_for(lock, timeout, [&] { return arrived_.has_value(); });
        return arrived_;
    }
    int positions() const { return positions_; }
    int videoFrames() const { return videoFrames_; }

private:
    // On the television's thread.
    void note(SteadyClock::time_point at, const P::Header& header, ByteView bytes) {
        // Only datagrams at least 40 bytes long are read; x and y are copied out of fixed offsets
        // with memcpy, so the buffer's alignment does not matter, and every position is counted
        // whether awaited or not.
        if (header.type == uint8_t(P::DatagramType::cursorPosition) && bytes.size() >= 40) {
            ++positions_;
            int32_t x, y;
            std::memcpy(&x, bytes.data() + 24, 4);
            std::memcpy(&y, bytes.data() + 28, 4);
            std::lock_guard lock(mutex_);
            // Only the first matching arrival after await is recorded, so a repeated position
            // keeps the earliest time.
            if (awaited_ && awaited_->first == x && awaited_->second == y && !arrived_) {
                arrived_ = at;
                cv_.notify_all();
            }
        } else if (header.type == uint8_t(P::DatagramType::video) && header.fragmentIndex == 0) {
            ++videoFrames_;
        }
    }

    std::atomic<int> positions_{0};
    std::atomic<int> videoFrames_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
    // awaited_ and arrived_ are shared with the television's thread and touched only under mutex_;
    // the two counters are atomics instead.
    std::optional<std::pair<int, int>> awaited_;
    std::optional<SteadyClock::time_point> arrived_;
    // Last: its thread stops before the members it writes go.
    bench::LoopbackTelevision television_;
};

// The unit defaults to microseconds; the move-latency phases pass "ms".
void printSpread(const char* what, const Spread& s, const char* unit = "µs") {
    std::printf("  %-58s median %8.1f %s  p99 %8.1f %s  max %8.1f %s  (n=%zu)\n", what, s.median, unit, s.p99, unit,
                s.max, unit, s.count);
}

void yardsticks(const std::string& display) {
    test::XPointerDriver x(display);
    xcb_connection_t* c = x.connection();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    std::vector<double> trips;
    const double cpu0 = bench::cpuSeconds();
    // Process CPU is read once around all 3000 round trips and then averaged: 0.3 s used across
    // them would print 100 µs a trip.
    for (int i = 0; i < 3000; ++i) {
        const auto t = SteadyClock::now();
        std::free(xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr));
        trips.push_back(usSince(t));
    }
    const double cpuPerTripUs = (bench::cpuSeconds() - cpu0) * 1e6 / 3000;
    std::vector<double> moves;
    // moveTo cycles x through 100..399; each sample includes the wait that moveTo performs.
    for (int i = 0; i < 500; ++i) {
        const auto t = SteadyClock::now();
        x.moveTo(100 + i % 300, 100);
        moves.push_back(usSince(t));
    }
    LoopbackReceiver sink("127.0.0.1", 0);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(sink.port());
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    std::vector<double> udp;
    for (int i = 0; i < 500; ++i) {
        // Each datagram carries x = i and y = -1 and is awaited at exactly that place, so a late
        // copy of an earlier one cannot match; a datagram that has not arrived within 200 ms is
        // simply left out of n.
        const auto d = MediaDatagrams::cursorPosition({i, -1, 1, true, 0});
        sink.await(i, -1);
        const auto t = SteadyClock::now();
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        if (auto at = sink.waitArrival(std::chrono::milliseconds(200)))
            udp.push_back(std::chrono::duration<double, std::micro>(*at - t).count());
        // The 1 ms pause keeps consecutive datagrams from queueing behind one another.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(fd);
    std::printf("yardsticks\n");
    printSpread("QueryPointer round trip", spreadOf(trips));
    std::printf("  %-58s %8.1f µs\n", "QueryPointer round trip, CPU of this process", cpuPerTripUs);
    printSpread("XTest move + GetInputFocus round trip", spreadOf(moves));
    printSpread("UDP datagram thread to thread on loopback", spreadOf(udp));
}

// Tracked owns its sink, and the sink holds a reference back to it; positions is atomic because
// the sink runs on the tracker's queue while the main thread reads the count.
struct Tracked {
    // Sends each position through the transport, on the tracker's queue.
    struct Sink final : PointerSink {
        Tracked& t;
        explicit Sink(Tracked& tracked) : t(tracked) {}
        void pointerMoved(const PointerPosition& s) override {
            // Each position goes out with its own time stamp from the tracker, converted by
            // wireMicros.
            t.transport->send(MediaDatagrams::cursorPosition({s.x, s.y, s.shapeId, s.visible, wireMicros(s.time)}));
            t.positions++;
        }
        void pointerShapeChanged(const PointerShape&) override {}
    };
    std::shared_ptr<PointerTracking> tracker;
    std::shared_ptr<UdpTransport> transport;
    std::shared_ptr<Sink> sink;
    std::atomic<int> positions{0};
};

// The tracker sending each position through a transport, as the session does.
std::unique_ptr<Tracked> startTracker(const std::string& display, AsioQueueFactory& queues, uint16_t port) {
    auto t = std::make_unique<Tracked>();
    auto clock = SystemClock::shared();
    t->transport = UdpTransport::create(0, queues, clock);
    t->transport->connect("127.0.0.1", port);
    X11PointerTrackerFactory factory(display, clock);
    t->tracker = factory.make(computeLayout({1920, 1080}, {1920, 1080}, DisplayFitMode::fit).layout, std::nullopt);
    if (!t->tracker) return nullptr;
    t->sink = std::make_shared<Tracked::Sink>(*t);
    t->tracker->start(t->sink);
    return t;
}

// CPU seconds of each thread of this process, by thread name (from the
// scheduler's nanosecond accounting).
std::map<std::string, double> threadCpuSeconds() {
    std::map<std::string, double> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        std::ifstream schedstat(task.path() / "schedstat");
        double runNs = 0;
        if (schedstat >> runNs) out[name] += runNs / 1e9;
    }
    return out;
}

// A port that takes the datagrams and is never read: the receiving side
// costs this process nothing.
class SilentPort {
public:
    SilentPort() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~SilentPort() { ::close(fd_); }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A yardstick running beside the tracker: a thread that wakes as often as
// the tracker's two timers (ten and four times a second) and does nothing.
class BareWakes {
public:
    // The thread name lets trackerCpu pick this thread's CPU out of the per-thread accounting.
    BareWakes() {
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "yardstick.wake");
            // The tracker's timers: a tick every 100 ms and one every 250 ms.
            auto nextShape = SteadyClock::now() + std::chrono::milliseconds(100);
            // The two deadlines start at 100 ms and 250 ms, and the loop always sleeps until the
            // earlier one, the 100 ms one on a tie. In one second that is ten plus four wakes, for
            // example at 100, 200, 250, 300, 400, 500 (twice), and so on.
            auto nextKeepalive = nextShape + std::chrono::milliseconds(150);
            while (!stopping_) {
                const bool shape = nextShape <= nextKeepalive;
                std::this_thread::sleep_until(shape ? nextShape : nextKeepalive);
                (shape ? nextShape : nextKeepalive) += std::chrono::milliseconds(shape ? 100 : 250);
            }
        });
    }
    // stopping_ is checked only between sleeps, so join waits for the current sleep to end, at
    // most about 100 ms.
    ~BareWakes() {
        stopping_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// With rateHz 0 the idle yardstick runs beside the tracker. Otherwise this binary is started again
// as a mover child for seconds + 3, which outlasts the 1 s settle and the measured window, and
// whose CPU stays out of this process's figures.
void trackerCpu(const std::string& display, const std::string& self, const Options& options, int rateHz) {
    AsioQueueFactory queues;
    SilentPort sink;
    auto tracked = startTracker(display, queues, sink.port());
    if (!tracked) return;
    std::optional<BareWakes> yardstick;
    if (rateHz == 0) yardstick.emplace();
    std::unique_ptr<bench::QuietChild> mover;
    if (rateHz > 0) {
        mover = std::make_unique<bench::QuietChild>(std::vector<std::string>{self, "--mover", display, std::to_string(rateHz),
                                                                 std::to_string(options.seconds + 3)});
    }
    // A one-second settle keeps start-up work out of the snapshots.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int positions0 = tracked->positions;
    const auto threads0 = threadCpuSeconds();
    const double cpu0 = bench::cpuSeconds();
    const auto t0 = SteadyClock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
    const double cpu = bench::cpuSeconds() - cpu0;
    const double wall = usSince(t0) / 1e6;
    const auto threads1 = threadCpuSeconds();
    const int positions = tracked->positions - positions0;
    // The yardstick is stopped only after the second snapshot, so its wakes span the whole window.
    yardstick.reset();
    tracked->tracker->stop();
    tracked->transport->stop();
    std::printf("tracker CPU, pointer %s (%.0f s)\n", rateHz ? "moved 1000 times a second" : "still", wall);
    double yardstickCpu = 0;
    // The yardstick's share is its CPU between the two snapshots, counted from zero if it had no
    // entry at the first one.
    for (const auto& [name, seconds] : threads1) {
        const auto before = threads0.find(name);
        if (name == "yardstick.wake") yardstickCpu = seconds - (before == threads0.end() ? 0.0 : before->second);
    }
    // The process CPU minus the yardstick thread's own use; in the moving case that share is 0.
    const double trackerCpu = cpu - yardstickCpu;
    std::printf("  %-58s %8.3f %% of a core\n", "tracker: whole process (tracker, timers, transport)",
                100.0 * trackerCpu / wall);
    if (rateHz == 0) {
        std::printf("  %-58s %8.3f %% of a core\n", "yardstick: a thread waking 14 times a second, idle",
                    100.0 * yardstickCpu / wall);
    }
    // CPU per position is the tracker figure divided by the positions counted in the window, for
    // example 0.05 s over 1000 positions gives 50 µs; it is 0 when no position arrived.
    std::printf("  %-58s %8.1f /s, %6.1f µs CPU each\n", "positions", positions / wall,
                positions ? trackerCpu * 1e6 / positions : 0.0);
    // Every thread that used any CPU is listed, the yardstick included.
    for (const auto& [name, seconds] : threads1) {
        const auto before = threads0.find(name);
        const double used = seconds - (before == threads0.end() ? 0.0 : before->second);
        if (used > 0) std::printf("    thread %-16s %8.3f %% of a core\n", name.c_str(), 100.0 * used / wall);
    }
}

// The targets are fixed: x = 200 + (i·37) mod 1500 and y = 100 + (i·53) mod 800, so i = 1 gives
// (237, 153). Since 37 shares no factor with 1500, x does not repeat within 1500 moves. The pauses
// come from a generator seeded with 7, so every run uses the same 3–10 ms schedule.
Spread measureMoves(test::XPointerDriver& driver, LoopbackReceiver& sink, int moves, int* lost) {
    std::mt19937 random(7);
    std::vector<double> latencies;
    *lost = 0;
    for (int i = 0; i < moves; ++i) {
        const int x = 200 + (i * 37) % 1500;
        const int y = 100 + (i * 53) % 800;
        // await comes before the move so that a fast arrival cannot be missed.
        sink.await(x, y);
        const auto t = SteadyClock::now();
        driver.moveToNoWait(x, y);
        if (auto at = sink.waitArrival(std::chrono::milliseconds(500))) {
            latencies.push_back(std::chrono::duration<double, std::milli>(*at - t).count());
        } else {
            // A move with no matching position within 500 ms counts as lost and adds no sample.
            ++*lost;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3 + random() % 8));
    }
    return spreadOf(latencies);
}

void latencyInProcess(const std::string& display, const Options& options) {
    AsioQueueFactory queues;
    LoopbackReceiver sink("127.0.0.1", 0);
    auto tracked = startTracker(display, queues, sink.port());
    if (!tracked) return;
    test::XPointerDriver driver(display);
    // The half second lets the tracker start up before the first move.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int lost = 0;
    const Spread s = measureMoves(driver, sink, options.moves, &lost);
    tracked->tracker->stop();
    tracked->transport->stop();
    std::printf("XTest move → CURSOR_POSITION at a loopback receiver\n");
    printSpread("tracker + transport in this process, nothing else running", s, "ms");
    if (lost) std::printf("  (%d moves never arrived)\n", lost);
}

void latencyThroughSender(const std::string& display, const Options& options, bool moving) {
    // A per-pid directory serves as the sender's XDG_CONFIG_HOME and is removed at the end.
    const auto dir = std::filesystem::temp_directory_path() / ("telvoria-pointer-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The receiver sits on a fixed address and port, and the sender is handed only the address.
    LoopbackReceiver sink("127.0.0.6", 9400);
    // The scene runs at 60 fps for the moving case and at 0 for the still one.
    bench::QuietChild scene({TELVORIA_XDEMO_PATH, "--display", display, "--fps", moving ? "60" : "0"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The run lasts moves/60 + 15 seconds, for example 400/60 + 15 = 21 s with the default, enough
    // for the start-up waits plus the moves and their 3–10 ms pauses.
    bench::QuietChild sender({TELVORIA_SEND_PATH, "--duration", std::to_string(options.moves / 60 + 15), "127.0.0.6"},
                 {"DISPLAY=" + display, "XDG_CONFIG_HOME=" + dir.string()});
    // Waits up to 500 × 10 ms = 5 s for the sender's first position before the fixed two seconds.
    for (int i = 0; i < 500 && sink.positions() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::seconds(2));  // past the first keyframes
    test::XPointerDriver driver(display);
    const int frames0 = sink.videoFrames();
    const auto t0 = SteadyClock::now();
    int lost = 0;
    const Spread s = measureMoves(driver, sink, options.moves, &lost);
    // The frame rate counts only frames that arrived during the measured moves.
    const double fps = (sink.videoFrames() - frames0) / (usSince(t0) / 1e6);
    printSpread(moving ? "telvoria-send mirroring a moving scene" : "telvoria-send mirroring a still screen", s, "ms");
    std::printf("  %-58s %8.1f frames/s\n", "video received meanwhile", fps);
    if (lost) std::printf("  (%d moves never arrived)\n", lost);
    std::filesystem::remove_all(dir);
}

// Moves the pointer `rate` times a second for `seconds`, from its own process.
int runMover(const std::string& display, int rate, double seconds) {
    test::XPointerDriver driver(display);
    const auto start = SteadyClock::now();
    // Each wake is scheduled from start, at period × (i + 1), so a late iteration does not push
    // back the ones after it; rate 1000 gives 1 ms apart.
    const auto period = std::chrono::duration<double>(1.0 / rate);
    for (long i = 0; usSince(start) < seconds * 1e6; ++i) {
        // x cycles through 100..499 and y through 300..306, so consecutive moves change the
        // position.
        driver.moveToNoWait(100 + int(i % 400), 300 + int(i % 7));
        std::this_thread::sleep_until(start + std::chrono::duration_cast<SteadyClock::duration>(period * double(i + 1)));
    }
    return 0;
}

}  // namespace
}  // namespace telvoria

int main(int argc, char** argv) {
    using namespace telvoria;
    // The child mode is recognised only in the exact five-argument form that trackerCpu spawns.
    if (argc == 5 && std::string(argv[1]) == "--mover") return runMover(argv[2], std::atoi(argv[3]), std::atof(argv[4]));
    Options options;
    // Any unknown flag, or a flag missing its value, prints the usage and exits with 2.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            options.seconds = std::atof(argv[++i]);
        } else if (a == "--moves" && i + 1 < argc) {
            options.moves = std::atoi(argv[++i]);
        } else if (a == "--no-sender") {
            options.sender = false;
        } else {
            std::fprintf(stderr, "usage: pointer_bench [--seconds S] [--moves N] [--no-sender]\n");
            return 2;
        }
    }
    // One Xvfb serves every phase; self is this binary's resolved path, used to spawn the mover
    // child.
    test::XvfbServer server(1920, 1080);
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    yardsticks(server.display());
    // The phases run one after another, each building and tearing down its own tracker or sender.
    trackerCpu(server.display(), self, options, 0);
    trackerCpu(server.display(), self, options, 1000);
    latencyInProcess(server.display(), options);
    if (options.sender) {
        latencyThroughSender(server.display(), options, false);
        latencyThroughSender(server.display(), options, true);
    }
    return 0;
}
