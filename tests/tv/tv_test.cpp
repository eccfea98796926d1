// telvoria-tv as a real process on its own Xvfb screen and PulseAudio
// server, fed by telvoria-send mirroring another Xvfb display (with its own
// sound server) or by a plain socket: the waiting screen in both languages,
// the sender's picture and pointer on the TV's screen, the notice over a
// quiet sender's last picture, a tone at its pitch and the sent volume out of
// the TV's speaker, discovery, bad input that leaves the window answering
// keys with memory bounded, and another sender taking the TV over. The TV
// listens on 127.0.0.81, an address no other test uses.

#include <gtest/gtest.h>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "WaitingScreen.h"
#include "capture/XPointerDriver.h"
#include "capture/XvfbServer.h"
#include "core/L10n.h"
#include "protocol/ControlMessages.h"
#include "support/ChildProcess.h"
#include "support/PulseAudioServer.h"
#include "support/Tone.h"
#include "support/UdpPeer.h"
#include "support/Wav.h"

using namespace telvoria;
using namespace telvoria::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace P = TelvoriaProtocol;

namespace {

// What a flood may add to the viewer's memory. The sanitizers keep freed
// blocks aside (quarantine, shadow and history), so under them the bound is
// the size of what they keep.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kFloodGrowthLimitKiB = 256 * 1024;
#else
constexpr long kFloodGrowthLimitKiB = 64 * 1024;
#endif

constexpr int kWidth = 1280, kHeight = 720;
const std::string kAddress = "127.0.0.81";
const std::string kName = "Salon TV";

// The root window of a display as luma, read from the X server.
std::vector<uint8_t> screenLuma(const std::string& display) {
    XPainter x(display);
    std::vector<uint8_t> luma(size_t(kWidth) * kHeight);
    for (int y0 = 0; y0 < kHeight; y0 += 64) {
        const int rows = std::min(64, kHeight - y0);
        auto cookie = xcb_get_image(x.connection(), XCB_IMAGE_FORMAT_Z_PIXMAP, x.root(), 0, int16_t(y0), kWidth,
                                    uint16_t(rows), ~0u);
        xcb_get_image_reply_t* reply = xcb_get_image_reply(x.connection(), cookie, nullptr);
        if (!reply) return {};
        const uint8_t* px = xcb_get_image_data(reply);
        for (int i = 0; i < kWidth * rows; ++i) {
            luma[size_t(y0) * kWidth + size_t(i)] = uint8_t((299 * px[i * 4 + 2] + 587 * px[i * 4 + 1] + 114 * px[i * 4]) / 1000);
        }
        std::free(reply);
    }
    return luma;
}

// PSNR of two luma pictures, leaving out a box (the pointer) when given.
double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, std::optional<std::pair<int, int>> skipAround = {}) {
    if (a.size() != b.size() || a.empty()) return 0.0;
    double sum = 0;
    size_t n = 0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            if (skipAround && std::abs(x - skipAround->first) < 48 && std::abs(y - skipAround->second) < 48) continue;
            const double d = double(a[size_t(y) * kWidth + x]) - b[size_t(y) * kWidth + x];
            sum += d * d;
            ++n;
        }
    }
    return sum == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * double(n) / sum);
}

// Pixels of a 32 x 32 box where the TV's screen clearly differs from the
// sender's: the pointer's lines (coding noise on a flat area stays far below).
int differenceAround(const std::vector<uint8_t>& tv, const std::vector<uint8_t>& sent, int cx, int cy) {
    int n = 0;
    for (int y = cy - 16; y < cy + 16; ++y)
        for (int x = cx - 16; x < cx + 16; ++x) n += std::abs(int(tv[size_t(y) * kWidth + x]) - sent[size_t(y) * kWidth + x]) > 64;
    return n;
}
constexpr int kPointerDrawn = 12, kPointerAbsent = 3;

std::vector<uint8_t> lumaOf(const tv::BgraImage& image) {
    std::vector<uint8_t> luma(size_t(image.width) * image.height);
    for (size_t i = 0; i < luma.size(); ++i) {
        const uint8_t* p = &image.bgra[i * 4];
        luma[i] = uint8_t((299 * p[2] + 587 * p[1] + 114 * p[0]) / 1000);
    }
    return luma;
}

void pressKey(const std::string& display, uint8_t keycode) {
    XPainter x(display);
    xcb_test_fake_input(x.connection(), XCB_KEY_PRESS, keycode, XCB_CURRENT_TIME, x.root(), 0, 0, 0);
    xcb_test_fake_input(x.connection(), XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, x.root(), 0, 0, 0);
    std::free(xcb_get_input_focus_reply(x.connection(), xcb_get_input_focus(x.connection()), nullptr));
}
constexpr uint8_t kKeyQ = 24;  // Xvfb's default keyboard map

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// The TV's own screen and speaker; the TV runs with the environment set here.
struct TvFixture : ::testing::Test {
    TempDir dir{"tv"};
    XvfbServer tvScreen{kWidth, kHeight};
    fs::path tvSound = dir.path / "tv-sound";
    std::unique_ptr<ChildProcess> tv;

    void startTv(const char* language, std::unique_ptr<PulseAudioServer>* speaker = nullptr) {
        fs::create_directories(tvSound);
        PulseClients clients(tvSound);
        if (speaker) *speaker = std::make_unique<PulseAudioServer>(tvSound);
        ScopedEnvVar display("DISPLAY", tvScreen.display().c_str());
        ScopedEnvVar lang("LANGUAGE", language);
        tv = std::make_unique<ChildProcess>(
            TELVORIA_TV_PATH,
            std::vector<std::string>{"--bind", kAddress + ":9400", "--name", kName, "--summary-json",
                                     (dir.path / "summary.json").string()},
            (dir.path / ("tv-" + std::string(language) + ".log")).string());
        ASSERT_TRUE(tv->waitForOutput("receiver: listening on")) << tv->output();
    }
    nlohmann::json stopTv() {
        tv->signal(SIGTERM);
        EXPECT_EQ(tv->wait(), 0) << tv->output();
        std::ifstream in(dir.path / "summary.json");
        return nlohmann::json::parse(in, nullptr, false);
    }
};

}  // namespace

TEST_F(TvFixture, TheWaitingScreenShowsTheNameAndAddressInTheLocalesLanguage) {
    const auto english = lumaOf(tv::paintWaitingScreen(kWidth, kHeight, kName, kAddress,
                                                       L10n::tr("tv_waiting", L10n::Language::english)));
    const auto french = lumaOf(tv::paintWaitingScreen(kWidth, kHeight, kName, kAddress,
                                                      L10n::tr("tv_waiting", L10n::Language::french)));
    ASSERT_LT(psnr(english, french), 35.0) << "the two languages look different";
    for (auto [language, expected] : {std::pair{"en", &english}, std::pair{"fr", &french}}) {
        SCOPED_TRACE(language);
        startTv(language);
        EXPECT_TRUE(waitUntil([&] { return psnr(screenLuma(tvScreen.display()), *expected) > 40.0; }, 10s))
            << "screen against the waiting screen: " << psnr(screenLuma(tvScreen.display()), *expected) << " dB";
        stopTv();
    }
}

TEST_F(TvFixture, TheSendersPictureAndPointerShowAndQSaysGoodbye) {
    startTv("en");
    XvfbServer desktop(kWidth, kHeight);
    XPainter painter(desktop.display());
    painter.fill(0, 0, kWidth, kHeight, 0x3060A0);
    painter.fill(100, 100, 500, 300, 0xF0E0C0);
    painter.fill(700, 350, 400, 250, 0x20A040);
    painter.sync();
    XPointerDriver pointer(desktop.display());
    pointer.moveTo(300, 500);

    const fs::path sendSound = dir.path / "send-sound";  // never started: no sound in this run
    PulseClients clients(sendSound);
    ScopedEnvVar display("DISPLAY", desktop.display().c_str());
    ScopedEnvVar config("XDG_CONFIG_HOME", dir.path.c_str());
    ChildProcess sender(TELVORIA_SEND_PATH, {"--fit", "fit", kAddress}, (dir.path / "send.log").string());
    const auto sent = screenLuma(desktop.display());

    std::vector<uint8_t> shown;
    EXPECT_TRUE(waitUntil([&] {
        shown = screenLuma(tvScreen.display());
        return psnr(shown, sent, std::pair{300, 500}) >= 35.0;
    }, 30s)) << psnr(shown, sent, std::pair{300, 500}) << " dB\n" << tv->output();
    EXPECT_TRUE(waitUntil([&] { return differenceAround(screenLuma(tvScreen.display()), sent, 300, 500) >= kPointerDrawn; }, 5s))
        << "the pointer drawn where it is on the sender's screen";
    EXPECT_LE(differenceAround(screenLuma(tvScreen.display()), sent, 900, 200), kPointerAbsent);

    pointer.moveTo(900, 200);
    EXPECT_TRUE(waitUntil([&] {
        const auto now = screenLuma(tvScreen.display());
        return differenceAround(now, sent, 900, 200) >= kPointerDrawn && differenceAround(now, sent, 300, 500) <= kPointerAbsent;
    }, 5s)) << "the pointer follows, without a new picture";

    // A sender that goes quiet: its last picture stays, a notice comes in the
    // bottom right corner, and leaves when it speaks again.
    auto noticeShown = [&] {
        const auto now = screenLuma(tvScreen.display());
        int changed = 0;
        for (int y = kHeight * 3 / 4; y < kHeight; ++y)
            for (int x = kWidth / 2; x < kWidth; ++x) changed += std::abs(int(now[size_t(y) * kWidth + x]) - sent[size_t(y) * kWidth + x]) > 64;
        return changed > 200;
    };
    EXPECT_FALSE(noticeShown());
    sender.signal(SIGSTOP);
    EXPECT_TRUE(waitUntil(noticeShown, 10s)) << "the quiet notice";
    EXPECT_GE(psnr(screenLuma(tvScreen.display()), sent, std::pair{900, 200}), 25.0) << "over the last picture";
    sender.signal(SIGCONT);
    EXPECT_TRUE(waitUntil([&] { return !noticeShown(); }, 10s));

    pressKey(tvScreen.display(), kKeyQ);
    EXPECT_EQ(tv->wait(10s), 0) << tv->output();
    EXPECT_EQ(sender.wait(10s), 0) << "the sender stops on the TV's GOODBYE\n" << sender.output();
}

TEST_F(TvFixture, AToneFromTheSendersDesktopPlaysAtItsPitchAndTheSentVolume) {
    std::unique_ptr<PulseAudioServer> speaker;
    startTv("en", &speaker);
    ASSERT_TRUE(speaker && speaker->ready());
    XvfbServer desktop(kWidth, kHeight);
    const fs::path sendSound = dir.path / "send-sound";
    fs::create_directories(sendSound);
    PulseClients clients(sendSound);
    PulseAudioServer desktopSound(sendSound);
    ASSERT_TRUE(desktopSound.ready());
    Wav tone;
    tone.samples = stereoTone(1000, 0.5, 48000 * 30);
    writeWav((dir.path / "tone.wav").string(), tone);
    ChildProcess player("/usr/bin/paplay", {(dir.path / "tone.wav").string()});
    ScopedEnvVar display("DISPLAY", desktop.display().c_str());
    ScopedEnvVar config("XDG_CONFIG_HOME", dir.path.c_str());
    ChildProcess sender(TELVORIA_SEND_PATH, {"--volume", "50", kAddress}, (dir.path / "send.log").string());
    ASSERT_TRUE(tv->waitForOutput("receiver: SET_VOLUME", 30s)) << tv->output();

    // What the TV's speaker plays, as raw stereo floats from its monitor.
    const std::string heard = (dir.path / "heard.raw").string();
    ChildProcess recorder("/usr/bin/parec", {"-s", speaker->address(), "-d", std::string(PulseAudioServer::kSink) + ".monitor",
                                             "--format=float32le", "--rate=48000", "--channels=2", "--latency-msec=20"},
                          heard);
    // Three seconds of sound: 48000 × 2 channels × 4 bytes a second.
    EXPECT_TRUE(waitUntil([&] { return fs::exists(heard) && fs::file_size(heard) > 3 * 384000; }, 20s));
    recorder.signal(SIGINT);
    recorder.wait();
    sender.signal(SIGINT);
    sender.wait();
    stopTv();

    std::ifstream in(heard, std::ios::binary);
    std::vector<float> samples(fs::file_size(heard) / sizeof(float));
    in.read(reinterpret_cast<char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
    const auto left = channel(samples);
    ASSERT_GT(left.size(), 48000u * 3);
    const std::vector<float> last2s(left.end() - 96000, left.end());
    EXPECT_NEAR(dominantFrequency(last2s), 1000.0, 10.0);
    // Half the played level: the sender asked for gain 50.
    EXPECT_NEAR(rms(last2s.data(), last2s.size()), 0.5 / std::sqrt(2.0) * 0.5, 0.03);
}

TEST_F(TvFixture, ScansFindItBadInputLeavesItAnsweringWithMemoryBoundedAndANewcomerTakesItOver) {
    startTv("en");
    UdpPeer peer("127.0.0.82");
    ASSERT_TRUE(peer.sendTo(kAddress, 9400, P::buildDiscover(1)));
    auto announce = peer.receive();
    ASSERT_TRUE(announce);
    EXPECT_EQ(P::parseAnnounce(*announce)->name, kName);

    ASSERT_TRUE(peer.sendTo(kAddress, 9400, P::buildHello(1)));
    ASSERT_TRUE(peer.receive()) << "greeted as a sender";
    const long before = residentKiB(tv->pid());
    // The protocol fuzz corpus, text that is not UTF-8, then a flood of junk
    // and of video fragments that never complete, each in a frame of its own.
    for (const auto& entry : fs::directory_iterator(fs::path(TELVORIA_SOURCE_DIR) / "fuzz/protocol/corpus")) {
        std::ifstream in(entry.path(), std::ios::binary);
        peer.sendTo(kAddress, 9400, Bytes(std::istreambuf_iterator<char>(in), {}));
    }
    peer.sendTo(kAddress, 9400, P::buildWelcome("\xC3\x28\xFF", 1));
    peer.sendTo(kAddress, 9400, P::buildUpdateRequired("\xED\xA0\x80", "\xFE", 1));
    std::mt19937 rng(7);
    for (int i = 0; i < 30000; ++i) {
        Bytes junk(size_t(rng() % 1400 + 1));
        for (auto& b : junk) b = uint8_t(rng());
        if (i % 2 && junk.size() >= P::kHeaderSize) {
            auto hello = P::buildHello(1);  // a valid header of another type, then junk
            std::copy(hello.begin(), hello.begin() + P::kHeaderSize, junk.begin());
            junk[5] = uint8_t(1 + i % 6);
        }
        peer.sendTo(kAddress, 9400, junk);
    }
    ASSERT_TRUE(peer.sendTo(kAddress, 9400, P::buildDiscover(2)));
    bool answered = false;
    while (auto reply = peer.receive(5s)) {
        if (P::parseAnnounce(*reply)) {
            answered = true;
            break;
        }
    }
    EXPECT_TRUE(answered) << "still answering after the flood";
    const long after = residentKiB(tv->pid());
    EXPECT_LT(after - before, kFloodGrowthLimitKiB) << before << " KiB → " << after << " KiB";

    // Another sender takes the TV over; the one it had is told so.
    auto heard = [](UdpPeer& at, P::ControlSubtype subtype) {
        while (auto reply = at.receive(2s)) {
            if (auto m = P::acceptFromReceiver(*reply); m && m->subtype == subtype) return true;
        }
        return false;
    };
    UdpPeer newcomer("127.0.0.83");
    ASSERT_TRUE(newcomer.sendTo(kAddress, 9400, P::buildHello(1)));
    EXPECT_TRUE(heard(peer, P::ControlSubtype::preempted));

    pressKey(tvScreen.display(), kKeyQ);
    EXPECT_EQ(tv->wait(10s), 0) << "the window still takes keys\n" << tv->output();
    EXPECT_TRUE(heard(newcomer, P::ControlSubtype::goodbye)) << "the sender showing is told the TV left";
    std::ifstream in(dir.path / "summary.json");
    const auto summary = nlohmann::json::parse(in, nullptr, false);
    EXPECT_EQ(summary["welcome"]["appVersion"], "\xEF\xBF\xBD(\xEF\xBF\xBD");
}
