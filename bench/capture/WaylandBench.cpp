// The Wayland capture on a private headless GNOME desktop, through a real
// telvoria-send mirroring to a loopback television:
//   latency  a 200x150 rectangle changed by the test client → the last video
//            datagram of the frame carrying it. mutter records a second
//            share of the same screen one after the other (in software,
//            40 ms later here), so another share's hand-over is no yardstick
//            for the sender's: the sender's part is measured in its two
//            halves instead, PipeWire's hand-over → the frame out of the
//            capture (on a share of this process, the same code), and the
//            frame taken by the video pipeline → its last datagram (the
//            sender's own stamp in the datagram header).
//   cpu      a 300x200 rectangle moving at 30 pictures a second for 10 s:
//            the sender's CPU per delivered frame, the compositor's apart;
//            then the same scene on Xvfb through the X11 capture (the X
//            server's CPU apart).
//   still    the Wayland screen left alone for 10 s: the sender's CPU.
//
// Run: wayland_bench [--changes N]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "XvfbServer.h"
#include "WaylandPainter.h"
#include "capture/portal/PortalScreenCast.h"
#include "support/LoopbackTelevision.h"
#include "support/Measurements.h"
#include "support/WaylandDesktop.h"

extern char** environ;

namespace telvoria {
namespace {

namespace P = TelvoriaProtocol;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kToken = "5a7c9e1b-3d2f-4b6a-8c0e-9f1d2b3c4a5e";
constexpr const char* kAddress = "127.0.0.31";

// CPU seconds a process has used (user + system), from /proc.
double processCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// A child of this process by its command name; -1 when there is none.
pid_t childNamed(const std::string& program) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const size_t open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        if (text.substr(open + 1, close - open - 1) != program) continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        long parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid()) return pid_t(std::stol(name));
    }
    return -1;
}

// Counts video frames and notes when each frame's last datagram arrived.
class Television {
public:
    Television()
        : tv_(kAddress, 9400, 16 << 20, 20'000, [this](SteadyClock::time_point at, const P::Header& h, ByteView) {
              if (h.type != uint8_t(P::DatagramType::video)) return;
              std::lock_guard lock(mutex_);
              if (h.fragmentIndex + 1 == h.fragmentCount) {
                  ++frames_;
                  lastFrameEnd_ = at;
                  lastStampUs_ = h.timestampUs;
              }
          }) {}
    int frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::optional<SteadyClock::time_point> lastFrameEnd() const {
        std::lock_guard lock(mutex_);
        return lastFrameEnd_;
    }
    // The sender's stamp on the last frame: when its video pipeline took it
    // from the capture (monotonic microseconds).
    uint64_t lastStampUs() const {
        std::lock_guard lock(mutex_);
        return lastStampUs_;
    }

private:
    mutable std::mutex mutex_;
    int frames_ = 0;
    std::optional<SteadyClock::time_point> lastFrameEnd_;
    uint64_t lastStampUs_ = 0;
    bench::LoopbackTelevision tv_;
};

// telvoria-send as a child, its output thrown away.
class Sender {
public:
    explicit Sender(std::vector<std::string> args) {
        args.insert(args.begin(), TELVORIA_SEND_PATH);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Sender() {
        ::kill(pid_, SIGINT);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

double ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A consumer of the screen that only notes when PipeWire hands it a picture.
struct HandOver final : ScreenCaptureSink {
    std::mutex mutex;
    std::optional<SteadyClock::time_point> last;
    std::vector<double> captureMs;  // hand-over → frame out of the capture
    int frames = 0;
    void frameCaptured(const FramePtr&, MediaTime pts, const std::vector<RectF>&) override {
        // The capture stamps a picture when PipeWire hands it over, before
        // comparing and converting it.
        const auto now = SteadyClock::now();
        std::lock_guard lock(mutex);
        last = SteadyClock::time_point(std::chrono::microseconds(pts.value));
        captureMs.push_back(ms(now - *last));
        ++frames;
    }
    void captureFailed(const CaptureError&) override {}
    int count() {
        std::lock_guard lock(mutex);
        return frames;
    }
};

void printSpread(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("  %-56s median %6.2f ms  p90 %6.2f ms  (n=%zu)\n", what, bench::percentile(v, 0.5),
                bench::percentile(v, 0.9), v.size());
}

template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    while (!pred()) {
        if (SteadyClock::now() > deadline) return false;
        std::this_thread::sleep_for(200us);
    }
    return true;
}

// The moving scene: a rectangle crossing the screen at 30 pictures a second.
template <class Paint>
int moveRectangle(Paint paint, int width, std::chrono::seconds duration) {
    const auto start = SteadyClock::now();
    int pictures = 0;
    for (auto next = start; SteadyClock::now() - start < duration; next += 33333us) {
        const int x = (pictures * 17) % (width - 300);
        paint(x, pictures);
        ++pictures;
        std::this_thread::sleep_until(next + 33333us);
    }
    return pictures;
}

int run(int changes) {
    const auto missing = test::WaylandDesktop::missingPrograms();
    if (!missing.empty()) {
        std::printf("wayland_bench: the desktop cannot start here (missing %s)\n", missing.front().c_str());
        return 1;
    }
    const auto dir = std::filesystem::temp_directory_path() / ("telvoria-wayland-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "telvoria");
    std::ofstream(dir / "telvoria" / "settings.json") << "{\"telvoria.portalRestoreToken\": \"" << kToken << "\"}";
    const int width = 1920, height = 1080;
    constexpr uint32_t kBackground = 0x336699;
    {
        test::WaylandDesktop desktop(width, height);
        test::WaylandPainter painter(desktop.waylandDisplay());
        painter.show(std::vector<uint32_t>(size_t(width) * height, kBackground));
        desktop.grantScreenShare(kToken);
        const pid_t mutter = childNamed("mutter");

        auto settings = std::make_shared<SettingsStore>(dir / "yardstick.json");
        settings->set(kPortalRestoreTokenKey, kToken);
        auto yardstick = std::make_shared<PortalScreenCast>(settings, SystemClock::shared());
        auto handOver = std::make_shared<HandOver>();
        if (auto error = yardstick->attach(0, {width, height}, handOver)) {
            std::printf("wayland_bench: no share: %s\n", error->message.c_str());
            return 1;
        }
        Television tv;
        ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
        ::setenv("PULSE_SERVER", ("unix:" + (dir / "no-sound").string()).c_str(), 1);
        Sender sender({"--fit", "fit", "--capture", "portal", kAddress});
        if (!waitFor([&] { return tv.frames() >= 1; }, 15s)) {
            std::printf("wayland_bench: the sender sent no frame\n");
            return 1;
        }
        std::this_thread::sleep_for(1s);  // past the start's keyframes

        std::vector<double> whole, pipeline;
        {
            std::lock_guard lock(handOver->mutex);
            handOver->captureMs.clear();
        }
        for (int i = 0; i < changes; ++i) {
            const int tvBefore = tv.frames(), handBefore = handOver->count();
            const auto drawn = SteadyClock::now();
            painter.fill(800 + (i % 4) * 8, 400, 200, 150, i % 2 ? 0xf0f0f0 : 0x202020);
            if (!waitFor([&] { return tv.frames() > tvBefore && handOver->count() > handBefore; }, 2s)) continue;
            const auto end = *tv.lastFrameEnd();
            pipeline.push_back(ms(end - SteadyClock::time_point(std::chrono::microseconds(tv.lastStampUs()))));
            whole.push_back(ms(end - drawn));
            std::this_thread::sleep_for(60ms);
        }
        std::printf("latency, 200x150 change, 1080p screen mirrored at 1080p\n");
        printSpread("client commit -> last VIDEO datagram (whole path)", whole);
        {
            std::lock_guard lock(handOver->mutex);
            printSpread("PipeWire hand-over -> frame out of the capture", handOver->captureMs);
        }
        printSpread("frame taken from the capture -> last datagram (encode, emit)", pipeline);

        yardstick->detach();  // the compositor records the sender's share alone from here

        // The moving scene.
        const int framesBefore = tv.frames();
        const double senderBefore = processCpuSeconds(sender.pid()), mutterBefore = processCpuSeconds(mutter);
        int lastX = -1;
        const int pictures = moveRectangle(
            [&](int x, int) {
                if (lastX >= 0) painter.fill(lastX, 500, 300, 200, kBackground);
                painter.fill(x, 500, 300, 200, 0xe0c040);
                lastX = x;
            },
            width, 10s);
        std::this_thread::sleep_for(200ms);
        const int delivered = tv.frames() - framesBefore;
        const double senderCpu = processCpuSeconds(sender.pid()) - senderBefore;
        const double mutterCpu = processCpuSeconds(mutter) - mutterBefore;
        std::printf("moving 300x200 rectangle, 10 s, %d pictures drawn\n", pictures);
        std::printf("  portal: %d frames delivered, sender %.2f ms CPU a frame (%.1f %% of a core); mutter %.1f %% of a core\n",
                    delivered, 1000.0 * senderCpu / std::max(1, delivered), 10.0 * senderCpu, 10.0 * mutterCpu);

        // The still screen.
        std::this_thread::sleep_for(2s);
        const double stillBefore = processCpuSeconds(sender.pid());
        const int stillFrames = tv.frames();
        std::this_thread::sleep_for(10s);
        std::printf("still screen, 10 s: sender %.2f %% of a core, %d frames sent (keepalive keyframes)\n",
                    10.0 * (processCpuSeconds(sender.pid()) - stillBefore), tv.frames() - stillFrames);
    }
    {
        test::XvfbServer xvfb(width, height);
        test::XPainter painter(xvfb.display());
        painter.fill(0, 0, width, height, kBackground);
        painter.sync();
        const pid_t xserver = childNamed("Xvfb");
        Television tv;
        ::setenv("DISPLAY", xvfb.display().c_str(), 1);
        Sender sender({"--fit", "fit", "--capture", "x11", kAddress});
        if (!waitFor([&] { return tv.frames() >= 1; }, 15s)) return 1;
        std::this_thread::sleep_for(1s);
        const int framesBefore = tv.frames();
        const double senderBefore = processCpuSeconds(sender.pid()), xBefore = processCpuSeconds(xserver);
        int lastX = -1;
        moveRectangle(
            [&](int x, int) {
                if (lastX >= 0) painter.fill(lastX, 500, 300, 200, kBackground);
                painter.fill(x, 500, 300, 200, 0xe0c040);
                painter.sync();
                lastX = x;
            },
            width, 10s);
        std::this_thread::sleep_for(200ms);
        const int delivered = tv.frames() - framesBefore;
        const double senderCpu = processCpuSeconds(sender.pid()) - senderBefore;
        std::printf("  x11:    %d frames delivered, sender %.2f ms CPU a frame (%.1f %% of a core); Xvfb %.1f %% of a core\n",
                    delivered, 1000.0 * senderCpu / std::max(1, delivered), 10.0 * senderCpu,
                    10.0 * (processCpuSeconds(xserver) - xBefore));
    }
    std::filesystem::remove_all(dir);
    return 0;
}

}  // namespace
}  // namespace telvoria

int main(int argc, char** argv) {
    int changes = 60;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--changes") changes = std::max(1, std::atoi(argv[i + 1]));
    return telvoria::run(changes);
}
