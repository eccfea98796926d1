// From a change drawn on a private Xvfb screen to the last video datagram of
// the frames that carry it at a loopback receiver: the whole path through a
// real telvoria-send (X server, capture, encoder, packetizer, socket). Two
// changes, each one X request:
//   window  a 400x300 window of text-like content moved by 24 pixels;
//   whole   the whole screen replaced by another busy picture (a CopyArea
//           from one of two prepared pixmaps).
// At 1920x1080 and at 3840x2160 (mirrored at 1920x1080), each beside
// yardsticks measured in the same run: a memcpy of a frame, the bare
// MIT-SHM read of the same area, the X server drawing the change (the
// request's round trip, no capture running) and libx264 alone coding the
// whole-screen change (the sender's own encoder session, the two pages in
// turn at the pace of the changes). Median, p90 and p99, and how many frames
// each change took.
//
// Run: change_bench [--changes N] [--sender PATH] [--sizes 1080|2160|both]

#include <netinet/in.h>
#include <spawn.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/shm.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "XvfbServer.h"
#include "encode/x264/X264Session.h"
#include "frame/BgraToNV12.h"
#include "protocol/MediaDatagrams.h"
#include "protocol/ControlMessages.h"
#include "support/Measurements.h"
#include "support/LoopbackTelevision.h"
#include "support/QuietChild.h"

extern char** environ;

namespace telvoria {
namespace {

namespace P = TelvoriaProtocol;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Spread {
    double median = 0, p90 = 0, p99 = 0;
    size_t count = 0;
};
Spread spreadOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {bench::percentile(v, 0.5), bench::percentile(v, 0.9), bench::percentile(v, 0.99), v.size()};
}
void printSpread(const std::string& what, const Spread& s, const char* unit) {
    std::printf("  %-52s median %7.2f %s  p90 %7.2f %s  p99 %7.2f %s  (n=%zu)\n", what.c_str(), s.median, unit, s.p90,
                unit, s.p99, unit, s.count);
}


// A television on a loopback address: answers HELLO, notes when each video
// datagram arrives and which frame it belongs to.
class LoopbackReceiver {
public:
    explicit LoopbackReceiver(const std::string& address)
        : television_(address, 9400, 16 << 20, 20'000,
                      [this](SteadyClock::time_point at, const P::Header& header, ByteView) { note(at, header); }) {}
    int videoFrames() const { return videoFrames_; }

    struct Arrivals {
        std::optional<SteadyClock::time_point> last;  // of the last video datagram
        std::set<uint32_t> frames;
    };
    // The video that arrives from now on, until `gap` passes without any
    // (or `limit` in all).
    Arrivals collect(SteadyClock::time_point since, std::chrono::milliseconds gap, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        Arrivals got;
        for (;;) {
            for (const auto& [at, frame] : log_) {
                if (at < since) continue;
                got.last = std::max(got.last.value_or(at), at);
                got.frames.insert(frame);
            }
            log_.clear();
            const auto now = SteadyClock::now();
            if (now - since > limit) return got;
            if (got.last && now - *got.last >= gap) return got;
            cv_.wait_for(lock, 2ms);
        }
    }
    void forget() {
        std::lock_guard lock(mutex_);
        log_.clear();
    }

private:
    // On the television's thread.
    void note(SteadyClock::time_point at, const P::Header& header) {
        if (header.type != uint8_t(P::DatagramType::video)) return;
        if (header.fragmentIndex == 0) ++videoFrames_;
        std::lock_guard lock(mutex_);
        log_.emplace_back(at, header.frameId);
        cv_.notify_all();
    }

    std::atomic<int> videoFrames_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::pair<SteadyClock::time_point, uint32_t>> log_;
    // Last: its thread stops before the members it writes go.
    bench::LoopbackTelevision television_;
};

// Text-like content: dark glyph strokes on light lines, a different page per
// seed, in X11 byte order.
std::vector<uint8_t> textPage(int width, int height, unsigned seed) {
    std::vector<uint8_t> pixels(size_t(width) * size_t(height) * 4, 0xf4);
    std::mt19937 random(seed);
    for (int line = 4; line + 14 < height; line += 18) {
        int x = 8 + int(random() % 16);
        while (x + 10 < width) {
            const int word = 2 + int(random() % 9);
            for (int g = 0; g < word && x + 8 < width; ++g, x += 8) {
                const int strokes = 2 + int(random() % 4);
                for (int s = 0; s < strokes; ++s) {
                    const int sx = x + int(random() % 6), sy = line + int(random() % 12);
                    const int sw = 1 + int(random() % 3), sh = 1 + int(random() % (line + 14 - sy));
                    const uint8_t ink = uint8_t(random() % 80);
                    for (int y = sy; y < sy + sh && y < height; ++y)
                        for (int xx = sx; xx < sx + sw && xx < width; ++xx)
                            std::memset(&pixels[(size_t(y) * size_t(width) + size_t(xx)) * 4], ink, 3);
                }
            }
            x += 8 + int(random() % 8);
        }
    }
    return pixels;
}

// The X side of the scenes: a window of text moved by one request, and the
// whole screen replaced by one CopyArea.
class Scenes {
public:
    Scenes(test::XPainter& painter, int width, int height) : painter_(painter), width_(width), height_(height) {
        xcb_connection_t* c = painter_.connection();
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        const uint32_t grey = 0x3a3a3a;
        xcb_change_window_attributes(c, painter_.root(), XCB_CW_BACK_PIXEL, &grey);
        for (int i = 0; i < 2; ++i) {
            pages_[i] = xcb_generate_id(c);
            xcb_create_pixmap(c, screen->root_depth, pages_[i], painter_.root(), uint16_t(width), uint16_t(height));
            upload(pages_[i], textPage(width, height, unsigned(i + 1)), width, height);
        }
        window_ = painter_.openWindow(kWindowX, kWindowY, kWindowW, kWindowH);
        const xcb_pixmap_t content = xcb_generate_id(c);
        xcb_create_pixmap(c, screen->root_depth, content, painter_.root(), kWindowW, kWindowH);
        upload(content, textPage(kWindowW, kWindowH, 7), kWindowW, kWindowH);
        const uint32_t background = content;
        xcb_change_window_attributes(c, window_, XCB_CW_BACK_PIXMAP, &background);
        xcb_clear_area(c, 0, window_, 0, 0, 0, 0);
        xcb_free_pixmap(c, content);
        gc_ = xcb_generate_id(c);
        xcb_create_gc(c, gc_, painter_.root(), 0, nullptr);
        painter_.sync();
    }

    static constexpr int kWindowX = 600, kWindowY = 300, kWindowW = 400, kWindowH = 300, kStep = 24;

    // Sent at once, not waited for.
    void moveWindow(int i) {
        const uint32_t at[] = {uint32_t(kWindowX + (i % 2) * kStep), uint32_t(kWindowY + (i % 2) * kStep)};
        xcb_configure_window(painter_.connection(), window_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, at);
        xcb_flush(painter_.connection());
    }
    void replaceScreen(int i) {
        xcb_copy_area(painter_.connection(), pages_[i % 2], painter_.root(), gc_, 0, 0, 0, 0, uint16_t(width_),
                      uint16_t(height_));
        xcb_flush(painter_.connection());
    }
    // The scene's change drawn and waited for: the X server's own time.
    void drawAndWait(bool window, int i) {
        window ? moveWindow(i) : replaceScreen(i);
        painter_.sync();
    }
    void clearScreen() {
        xcb_clear_area(painter_.connection(), 0, painter_.root(), 0, 0, 0, 0);
        painter_.sync();
    }

private:
    void upload(xcb_drawable_t target, const std::vector<uint8_t>& pixels, int width, int height) {
        xcb_connection_t* c = painter_.connection();
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        const xcb_gcontext_t gc = xcb_generate_id(c);
        xcb_create_gc(c, gc, target, 0, nullptr);
        for (int y = 0; y < height; y += 32) {
            const int rows = std::min(32, height - y);
            xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, target, gc, uint16_t(width), uint16_t(rows), 0, int16_t(y), 0,
                          screen->root_depth, uint32_t(size_t(width) * size_t(rows) * 4),
                          &pixels[size_t(y) * size_t(width) * 4]);
        }
        xcb_free_gc(c, gc);
        painter_.sync();
    }

    test::XPainter& painter_;
    int width_, height_;
    xcb_pixmap_t pages_[2] = {0, 0};
    xcb_window_t window_ = 0;
    xcb_gcontext_t gc_ = 0;
};

// The bare MIT-SHM read of an area of the root, as the capture does it.
Spread shmReadMs(const std::string& display, int x, int y, int width, int height, int reads) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const int id = ::shmget(IPC_PRIVATE, size_t(width) * size_t(height) * 4, IPC_CREAT | 0600);
    void* memory = ::shmat(id, nullptr, 0);
    const xcb_shm_seg_t seg = xcb_generate_id(c);
    xcb_shm_attach(c, seg, uint32_t(id), 0);
    std::vector<double> ms;
    for (int i = 0; i < reads; ++i) {
        const auto t0 = SteadyClock::now();
        std::free(xcb_shm_get_image_reply(c,
                                          xcb_shm_get_image(c, root, int16_t(x), int16_t(y), uint16_t(width),
                                                            uint16_t(height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0),
                                          nullptr));
        ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
    }
    xcb_shm_detach(c, seg);
    xcb_disconnect(c);
    ::shmdt(memory);
    ::shmctl(id, IPC_RMID, nullptr);
    return spreadOf(ms);
}

// libx264 alone on the whole-screen scene: its two pages in turn, converted
// to the 1920x1080 picture as the capture does, coded by the sender's own
// encoder session 80 ms apart, as the changes come.
Spread x264AloneMs(int width, int height, int frames) {
    BgraToNV12 converter;
    FramePtr pages[2];
    for (int i = 0; i < 2; ++i) {
        const std::vector<uint8_t> bgra = textPage(width, height, unsigned(i + 1));
        FramePtr none;
        pages[i] = converter.convert({bgra.data(), width, height, width * 4}, 1920, 1080, none);
    }
    CodecSessionConfig config;
    config.width = 1920;
    config.height = 1080;
    config.codec = CodecChoice::h264;
    config.rates = {20'000'000, 20'000'000, 0.5f, 1.0};
    auto opened = X264Session::open(config);
    auto* session = std::get_if<std::unique_ptr<X264Session>>(&opened);
    if (!session || !pages[0] || !pages[1]) return {};
    std::vector<double> ms;
    for (int i = 0; i < frames + 10; ++i) {
        const auto t0 = SteadyClock::now();
        (*session)->send(pages[i % 2], {i, i == 0, MonoTime(1s + i * 80ms), 1.0f});
        (*session)->receive([](ByteView, bool, int64_t) {});
        // The first frames find the quantizer the steady stream settles on.
        if (i >= 10) ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
    }
    return spreadOf(ms);
}

Spread memcpyMs(size_t bytes, int copies) {
    std::vector<uint8_t> from(bytes, 1), to(bytes, 2);
    std::vector<double> ms;
    for (int i = 0; i < copies; ++i) {
        from[size_t(i) % bytes] = uint8_t(i);
        const auto t0 = SteadyClock::now();
        std::memcpy(to.data(), from.data(), bytes);
        ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
        if (to[size_t(i) % bytes] != uint8_t(i)) std::abort();
    }
    return spreadOf(ms);
}

struct Options {
    int changes = 150;
    std::string sender = TELVORIA_SEND_PATH;
    bool size1080 = true;
    bool size2160 = true;
};

void runSize(const Options& options, int width, int height, const std::string& address) {
    std::printf("\n%dx%d screen mirrored at 1920x1080 (sender %s)\n", width, height, options.sender.c_str());
    test::XvfbServer server(width, height);
    test::XPainter painter(server.display());
    Scenes scenes(painter, width, height);
    scenes.clearScreen();

    printSpread("yardstick: memcpy of a 1920x1080 NV12 frame", memcpyMs(size_t(1920) * 1080 * 3 / 2, 200), "ms");
    printSpread("yardstick: memcpy of the screen in BGRA",
                memcpyMs(size_t(width) * size_t(height) * 4, 50), "ms");
    printSpread("yardstick: bare MIT-SHM read of the window's area",
                shmReadMs(server.display(), Scenes::kWindowX, Scenes::kWindowY, Scenes::kWindowW + Scenes::kStep,
                          Scenes::kWindowH + Scenes::kStep, 200),
                "ms");
    printSpread("yardstick: bare MIT-SHM read of the whole screen", shmReadMs(server.display(), 0, 0, width, height, 50),
                "ms");

    for (const bool window : {true, false}) {
        std::vector<double> ms;
        for (int i = 0; i < 50; ++i) {
            const auto t0 = SteadyClock::now();
            scenes.drawAndWait(window, i + 1);
            ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
        }
        printSpread(std::string("yardstick: the X server drawing ") + (window ? "the window move" : "the whole screen"),
                    spreadOf(ms), "ms");
    }
    scenes.clearScreen();
    printSpread("yardstick: libx264 alone on the whole-screen change", x264AloneMs(width, height, 100), "ms");

    const auto dir = std::filesystem::temp_directory_path() / ("telvoria-change-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    LoopbackReceiver sink(address);
    const int seconds = options.changes * 2 / 5 + 20;
    bench::QuietChild sender({options.sender, "--no-sound", "--duration", std::to_string(seconds), address},
                 {"DISPLAY=" + server.display(), "XDG_CONFIG_HOME=" + dir.string()});
    for (int i = 0; i < 1000 && sink.videoFrames() == 0; ++i) std::this_thread::sleep_for(10ms);
    if (sink.videoFrames() == 0) {
        std::printf("  telvoria-send sent no video\n");
        return;
    }
    std::this_thread::sleep_for(2s);  // past the start keyframes

    std::mt19937 jitter(42);
    for (const char* scene : {"window", "whole"}) {
        std::vector<double> ms;
        std::vector<double> framesPer;
        int lost = 0;
        const bool window = std::string(scene) == "window";
        for (int i = 0; i < options.changes; ++i) {
            sink.forget();
            const auto t0 = SteadyClock::now();
            window ? scenes.moveWindow(i + 1) : scenes.replaceScreen(i);
            const auto got = sink.collect(t0, 25ms, 400ms);
            if (!got.last) {
                ++lost;
            } else {
                ms.push_back(std::chrono::duration<double, std::milli>(*got.last - t0).count());
                framesPer.push_back(double(got.frames.size()));
            }
            // Changes a little under ten a second, off the capture's 1/60 s
            // grid, never long enough apart for the still-screen passes.
            std::this_thread::sleep_until(t0 + 70ms + std::chrono::milliseconds(jitter() % 17));
        }
        printSpread(std::string(window ? "a window moved" : "the whole busy screen replaced") +
                        ": change → last datagram",
                    spreadOf(ms), "ms");
        const Spread frames = spreadOf(framesPer);
        std::printf("  %-52s median %7.1f        p90 %7.1f\n", "  frames per change", frames.median, frames.p90);
        if (lost) std::printf("  (%d changes never arrived)\n", lost);
        if (!window) scenes.clearScreen();
        std::this_thread::sleep_for(500ms);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace telvoria

int main(int argc, char** argv) {
    using namespace telvoria;
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--changes" && i + 1 < argc) {
            options.changes = std::max(10, std::atoi(argv[++i]));
        } else if (a == "--sender" && i + 1 < argc) {
            options.sender = argv[++i];
        } else if (a == "--sizes" && i + 1 < argc) {
            const std::string v = argv[++i];
            options.size1080 = v != "2160";
            options.size2160 = v != "1080";
        } else {
            std::fprintf(stderr, "usage: change_bench [--changes N] [--sender PATH] [--sizes 1080|2160|both]\n");
            return 2;
        }
    }
    if (options.size1080) runSize(options, 1920, 1080, "127.0.4.2");
    if (options.size2160) runSize(options, 3840, 2160, "127.0.4.3");
    return 0;
}
