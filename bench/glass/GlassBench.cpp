// Glass to glass: a change drawn on one private Xvfb display, mirrored by a
// real telvoria-send to a real telvoria-tv full screen on a second Xvfb
// display, is timed until the viewer's window shows it (its pixels polled
// from the second X server). Two changes:
//   small   a 64x64 square turned from dark to light or back;
//   page    the whole screen replaced by another page of text-like content
//           (one CopyArea), polled at a marker that differs between pages.
// Yardsticks of the same run: the sender's own change → last VIDEO datagram
// of the frame that carries it, at a loopback television the sender mirrors
// to at the same time; the viewer's decode time (its closing line); the
// viewer's CPU while the desktop plays a 30 frames/s animation, and while
// it is still. No sound server: the figures are the picture's.
//
// With --sync: sound against picture instead. The desktop and the viewer
// each get a private PulseAudio server; a click is played on the desktop
// every 500 ms while a square is flashed; the clicks are timed where they
// reach the desktop's speaker and the viewer's (both recorded from their
// sinks' monitors the same way, so the recorder's own delay cancels) and the
// flashes on both screens. The sound's delay less the picture's is how far
// the sound trails the picture at the viewer.
//
// Run: glass_bench [--changes N] [--size WxH] [--sync]
// GLASS_TRACE=1 also prints each change's time and the viewer's pixel as it
// changes, and keeps the programs' logs.

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "XvfbServer.h"
#include "support/ChildProcess.h"
#include "support/PulseAudioServer.h"
#include "support/Tone.h"
#include "support/Wav.h"
#include "../support/LoopbackTelevision.h"
#include "../support/Measurements.h"

namespace telvoria {
namespace {

namespace P = TelvoriaProtocol;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double msBetween(SteadyClock::time_point a, SteadyClock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

void printSpread(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("  %-48s median %6.1f ms  p90 %6.1f ms  p99 %6.1f ms  (n=%zu)\n", what, bench::percentile(v, 0.5),
                bench::percentile(v, 0.9), bench::percentile(v, 0.99), v.size());
}

// Luma of one pixel of a display's root window.
class PixelProbe {
public:
    explicit PixelProbe(const std::string& display) : x_(display) {}
    int luma(int x, int y) {
        auto* reply = xcb_get_image_reply(
            x_.connection(), xcb_get_image(x_.connection(), XCB_IMAGE_FORMAT_Z_PIXMAP, x_.root(), int16_t(x), int16_t(y), 1, 1, ~0u),
            nullptr);
        if (!reply) return -1;
        const uint8_t* p = xcb_get_image_data(reply);
        const int l = (299 * p[2] + 587 * p[1] + 114 * p[0]) / 1000;
        std::free(reply);
        return l;
    }
    // Polls until the pixel is light (or dark); the time it was seen, or none after 2 s.
    std::optional<SteadyClock::time_point> waitFor(int x, int y, bool light) {
        const auto start = SteadyClock::now(), deadline = start + 2s;
        int shown = -2;
        while (SteadyClock::now() < deadline) {
            const int l = luma(x, y);
            if (trace_ && l != shown) std::printf("    %.1f ms: luma %d\n", msBetween(start, SteadyClock::now()), shown = l);
            if (light ? l > 160 : (l >= 0 && l < 96)) return SteadyClock::now();
            // Leaves the X server and the cores to the programs measured.
            std::this_thread::sleep_for(200us);
        }
        return std::nullopt;
    }

private:
    test::XPainter x_;
    const bool trace_ = std::getenv("GLASS_TRACE") != nullptr;
};

// Frame completion times at the loopback television: when the last datagram
// of each frame arrived, and when its first one did.
class FrameArrivals {
public:
    void note(SteadyClock::time_point at, const P::Header& h) {
        if (h.type != uint8_t(P::DatagramType::video)) return;
        std::lock_guard lock(mutex_);
        auto& f = frames_[h.frameId];
        if (f.received == 0) f.first = at;
        f.last = at;
        f.count = h.fragmentCount;
        ++f.received;
    }
    // The first frame begun after t0 and complete: its last datagram.
    std::optional<SteadyClock::time_point> completedAfter(SteadyClock::time_point t0) {
        std::lock_guard lock(mutex_);
        std::optional<SteadyClock::time_point> best;
        for (const auto& [id, f] : frames_) {
            if (f.first < t0 || f.received < f.count) continue;
            if (!best || f.first < *best) best = f.first, bestLast_ = f.last;
        }
        return best ? std::optional(bestLast_) : std::nullopt;
    }

private:
    struct Frame {
        SteadyClock::time_point first, last;
        size_t received = 0, count = 0;
    };
    std::mutex mutex_;
    std::map<uint32_t, Frame> frames_;
    SteadyClock::time_point bestLast_;
};

double cpuSecondsOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto close = text.rfind(')');
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state … cmajflt
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// Text-like pages: light background, dark glyph-sized marks; a marker square
// at (mx, my) that is light on page 0 and dark on page 1.
std::vector<uint8_t> page(int w, int h, int index, int mx, int my) {
    std::vector<uint8_t> px(size_t(w) * h * 4, 0xF0);
    std::mt19937 rng(unsigned(index + 1));
    for (int y = 20; y + 14 < h; y += 22) {
        for (int x = 20; x + 10 < w; x += 9 + int(rng() % 6)) {
            if (rng() % 7 == 0) continue;
            for (int yy = y; yy < y + 12; ++yy)
                for (int xx = x; xx < x + 6; ++xx)
                    if (rng() % 3) std::memset(&px[(size_t(yy) * w + xx) * 4], 0x20, 3);
        }
    }
    for (int yy = my - 40; yy < my + 40; ++yy)
        for (int xx = mx - 40; xx < mx + 40; ++xx) std::memset(&px[(size_t(yy) * w + xx) * 4], index ? 0x10 : 0xF0, 3);
    return px;
}

// Times of the clicks heard on a sound server's default sink: a recorder
// (parec) reads its monitor in 5 ms pieces, each sample timed by when its
// piece arrived.
class ClickListener {
public:
    explicit ClickListener(const std::string& server) {
        const std::string command = "exec parec -s " + server + " -d " + test::PulseAudioServer::kSink +
                                    ".monitor --format=float32le --rate=48000 --channels=2 --latency-msec=5 2>/dev/null";
        pipe_ = ::popen(command.c_str(), "r");
        thread_ = std::thread([this] { run(); });
    }
    ~ClickListener() {
        stopping_ = true;
        if (pipe_) ::pclose(pipe_);  // ends the recorder; the read returns
        thread_.join();
    }
    std::vector<SteadyClock::time_point> clicks() {
        std::lock_guard lock(mutex_);
        return clicks_;
    }

private:
    void run() {
        std::vector<float> piece(240 * 2);
        uint64_t quietFrames = 0;
        while (!stopping_ && pipe_) {
            const size_t got = std::fread(piece.data(), sizeof(float) * 2, 240, pipe_);
            if (got == 0) break;
            const auto arrived = SteadyClock::now();
            for (size_t i = 0; i < got; ++i) {
                const bool loud = std::fabs(piece[2 * i]) > 0.1f;
                if (loud && quietFrames > 4800) {
                    std::lock_guard lock(mutex_);
                    clicks_.push_back(arrived - std::chrono::microseconds((got - i) * 1'000'000 / 48000));
                }
                quietFrames = loud ? 0 : quietFrames + 1;
            }
        }
    }
    FILE* pipe_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<SteadyClock::time_point> clicks_;
};

// For each time in `from`, the delay to the first time in `to` within
// (0, 400 ms] after it.
std::vector<double> delays(const std::vector<SteadyClock::time_point>& from, const std::vector<SteadyClock::time_point>& to) {
    std::vector<double> out;
    for (const auto& f : from) {
        for (const auto& t : to) {
            const double ms = msBetween(f, t);
            if (ms > 0 && ms <= 400) {
                out.push_back(ms);
                break;
            }
        }
    }
    return out;
}

int syncRun(int width, int height) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("telvoria-glass-sync-" + std::to_string(::getpid()));
    fs::create_directories(dir / "desktop-sound");
    fs::create_directories(dir / "viewer-sound");
    test::PulseAudioServer desktopSound(dir / "desktop-sound"), viewerSound(dir / "viewer-sound");
    if (!desktopSound.ready() || !viewerSound.ready()) {
        std::fprintf(stderr, "glass_bench: no PulseAudio servers\n");
        return 1;
    }
    test::XvfbServer desktop(width, height), viewer(width, height);
    test::XPainter painter(desktop.display());
    painter.fill(0, 0, width, height, 0x404850);
    painter.sync();
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    ::setenv("PULSE_SERVER", viewerSound.address().c_str(), 1);
    ::setenv("DISPLAY", viewer.display().c_str(), 1);
    test::ChildProcess tv(TELVORIA_TV_PATH, {"--bind", "127.0.0.91:9400", "--name", "Glass"}, (dir / "tv.log").string());
    if (!tv.waitForOutput("receiver: listening on")) return 1;
    ::setenv("PULSE_SERVER", desktopSound.address().c_str(), 1);
    ::setenv("DISPLAY", desktop.display().c_str(), 1);
    // A 5 ms click every 500 ms, for a minute.
    test::Wav clicks;
    clicks.samples.assign(size_t(48000) * 60 * 2, 0.0f);
    for (size_t at = 0; at + 240 < 48000 * 60; at += 24000) {
        const auto burst = test::stereoTone(1000, 0.8, 240);
        std::copy(burst.begin(), burst.end(), clicks.samples.begin() + ptrdiff_t(at * 2));
    }
    test::writeWav((dir / "clicks.wav").string(), clicks);
    test::ChildProcess sender(TELVORIA_SEND_PATH, {"127.0.0.91"}, (dir / "send.log").string());
    PixelProbe probe(viewer.display());
    const int sx = width * 3 / 4, sy = height / 4;
    if (!tv.waitForOutput("receiver: decoded 1 frame", 30s)) return 1;
    std::this_thread::sleep_for(1s);
    ClickListener atDesktop(desktopSound.address()), atViewer(viewerSound.address());
    test::ChildProcess player("/usr/bin/paplay", {(dir / "clicks.wav").string()});
    std::vector<double> pictureMs;
    for (int i = 0; i < 40; ++i) {
        const bool light = i % 2 == 0;
        const auto t0 = SteadyClock::now();
        painter.fill(sx - 32, sy - 32, 64, 64, light ? 0xF0F0F0 : 0x101010);
        painter.sync();
        if (auto seen = probe.waitFor(sx, sy, light)) pictureMs.push_back(msBetween(t0, *seen));
        std::this_thread::sleep_until(t0 + 250ms);
    }
    auto soundMs = delays(atDesktop.clicks(), atViewer.clicks());
    std::printf("glass_bench --sync: %dx%d, telvoria-send → telvoria-tv, sound through PulseAudio on both sides\n", width, height);
    printSpread("picture: desktop → viewer's screen", pictureMs);
    printSpread("sound: desktop's speaker → viewer's speaker", soundMs);
    std::sort(pictureMs.begin(), pictureMs.end());
    std::sort(soundMs.begin(), soundMs.end());
    std::printf("  sound trails the picture by %.1f ms (medians; goal within -45..+125 ms, aim ±20 ms)\n",
                bench::percentile(soundMs, 0.5) - bench::percentile(pictureMs, 0.5));
    sender.signal(SIGINT);
    sender.wait();
    tv.signal(SIGTERM);
    tv.wait();
    const std::string log = tv.output();
    if (const auto at = log.find("tv: decoded"); at != std::string::npos)
        std::printf("  viewer: %s\n", log.substr(at, log.find('\n', at) - at).c_str());
    fs::remove_all(dir);
    return 0;
}

}  // namespace
}  // namespace telvoria

int main(int argc, char** argv) {
    using namespace telvoria;
    int changes = 40, width = 1920, height = 1080;
    bool sync = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--sync")) sync = true;
        if (i + 1 < argc && !std::strcmp(argv[i], "--changes")) changes = std::atoi(argv[i + 1]);
        if (i + 1 < argc && !std::strcmp(argv[i], "--size")) std::sscanf(argv[i + 1], "%dx%d", &width, &height);
    }
    if (sync) return syncRun(width, height);
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("telvoria-glass-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    test::XvfbServer desktop(width, height), viewer(width, height);
    test::XPainter painter(desktop.display());
    painter.fill(0, 0, width, height, 0x404850);
    painter.sync();
    ::setenv("PULSE_SERVER", ("unix:" + (dir / "none").string()).c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);

    ::setenv("DISPLAY", viewer.display().c_str(), 1);
    test::ChildProcess tv(TELVORIA_TV_PATH, {"--bind", "127.0.0.91:9400", "--name", "Glass"}, (dir / "tv.log").string());
    if (!tv.waitForOutput("receiver: listening on")) {
        std::fprintf(stderr, "glass_bench: telvoria-tv did not start:\n%s\n", tv.output().c_str());
        return 1;
    }
    FrameArrivals arrivals;
    bench::LoopbackTelevision yardstick("127.0.0.92", 9400, 16 << 20, 20'000,
                                        [&](SteadyClock::time_point at, const P::Header& h, ByteView) { arrivals.note(at, h); });
    ::setenv("DISPLAY", desktop.display().c_str(), 1);
    test::ChildProcess sender(TELVORIA_SEND_PATH, {"--no-sound", "127.0.0.91", "127.0.0.92"}, (dir / "send.log").string());

    PixelProbe probe(viewer.display());
    const int sx = width * 3 / 4, sy = height / 4;
    painter.fill(sx - 32, sy - 32, 64, 64, 0x101010);
    painter.sync();
    if (!tv.waitForOutput("receiver: decoded 1 frame", 30s) || !probe.waitFor(sx, sy, false)) {
        std::fprintf(stderr, "glass_bench: no picture on the viewer\n%s\n", tv.output().c_str());
        return 1;
    }
    std::this_thread::sleep_for(1s);  // past the start's keyframes

    std::printf("glass_bench: %dx%d, telvoria-send → telvoria-tv (software decode), %d changes each\n", width, height, changes);
    std::vector<double> smallGlass, smallSender;
    for (int i = 0; i < changes; ++i) {
        const bool light = i % 2 == 0;
        const auto t0 = SteadyClock::now();
        if (std::getenv("GLASS_TRACE")) std::printf("  change at %lld us\n", (long long)std::chrono::duration_cast<std::chrono::microseconds>(t0.time_since_epoch()).count());
        painter.fill(sx - 32, sy - 32, 64, 64, light ? 0xF0F0F0 : 0x101010);
        painter.sync();
        if (auto seen = probe.waitFor(sx, sy, light)) smallGlass.push_back(msBetween(t0, *seen));
        std::this_thread::sleep_for(120ms);
        if (auto last = arrivals.completedAfter(t0)) smallSender.push_back(msBetween(t0, *last));
    }
    printSpread("small change, glass to glass", smallGlass);
    printSpread("  yardstick: sender change → last datagram", smallSender);

    // Two prepared pages, swapped by one CopyArea.
    xcb_connection_t* c = painter.connection();
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const int mx = width / 2, my = height / 2;
    xcb_pixmap_t pages[2];
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, painter.root(), 0, nullptr);
    for (int i = 0; i < 2; ++i) {
        pages[i] = xcb_generate_id(c);
        xcb_create_pixmap(c, screen->root_depth, pages[i], painter.root(), uint16_t(width), uint16_t(height));
        const auto px = page(width, height, i, mx, my);
        for (int y = 0; y < height; y += 32) {
            const int rows = std::min(32, height - y);
            xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pages[i], gc, uint16_t(width), uint16_t(rows), 0, int16_t(y), 0,
                          screen->root_depth, uint32_t(size_t(width) * rows * 4), &px[size_t(y) * width * 4]);
        }
    }
    painter.sync();
    std::vector<double> pageGlass, pageSender;
    for (int i = 0; i < changes; ++i) {
        const auto t0 = SteadyClock::now();
        xcb_copy_area(c, pages[i % 2], painter.root(), gc, 0, 0, 0, 0, uint16_t(width), uint16_t(height));
        painter.sync();
        if (auto seen = probe.waitFor(mx + 25, my + 25, i % 2 == 0)) pageGlass.push_back(msBetween(t0, *seen));
        std::this_thread::sleep_for(200ms);
        if (auto last = arrivals.completedAfter(t0)) pageSender.push_back(msBetween(t0, *last));
    }
    printSpread("text page replaced, glass to glass", pageGlass);
    printSpread("  yardstick: sender change → last datagram", pageSender);

    // The viewer's CPU: 10 s of a 30 frames/s animation (a bar sweeping a
    // 640x360 area), then 10 s still.
    auto cpuOver = [&](bool animate) {
        const double before = cpuSecondsOf(tv.pid());
        const auto start = SteadyClock::now();
        for (int f = 0; SteadyClock::now() - start < 10s; ++f) {
            if (animate) {
                painter.fill(200, 200, 640, 360, 0x203040 + uint32_t(f % 8) * 0x101010);
                painter.fill(200 + (f * 16) % 600, 200, 40, 360, 0xE0C020);
                painter.sync();
            }
            std::this_thread::sleep_until(start + std::chrono::microseconds(33'333) * (f + 1));
        }
        return 100.0 * (cpuSecondsOf(tv.pid()) - before) / 10.0;
    };
    const double video = cpuOver(true);
    std::this_thread::sleep_for(2s);  // the sender's refinement of the last picture
    const double still = cpuOver(false);
    std::printf("  viewer CPU: %.1f %% of a core at 30 frames/s, %.1f %% still\n", video, still);

    sender.signal(SIGINT);
    sender.wait();
    tv.signal(SIGTERM);
    tv.wait();
    const std::string log = tv.output();
    for (const char* line : {"tv: decode time", "tv: decoded", "renderer"}) {
        const auto at = log.find(line);
        if (at != std::string::npos) std::printf("  viewer: %s\n", log.substr(at, log.find('\n', at) - at).c_str());
    }
    if (!std::getenv("GLASS_TRACE")) fs::remove_all(dir);
    else std::printf("  kept %s\n", dir.c_str());
    return 0;
}
