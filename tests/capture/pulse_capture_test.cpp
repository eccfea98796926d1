// The PulseAudio capture against a private daemon: a tone played into the
// default sink comes out in 10 ms buffers; the recording follows a new
// default output; a missing or vanished server costs one log line each and
// sound comes back on its own with the server.

#include <gtest/gtest.h>

#include <mutex>

#include "sound/pulse/PulseAudioCapture.h"
#include "core/AsioQueues.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/PulseAudioServer.h"
#include "support/Tone.h"
#include "support/Wav.h"

namespace telvoria {
namespace {

using namespace std::chrono_literals;
using test::PulseAudioServer;

// Collects what the capture delivers.
struct Recorder {
    // Guards all three fields below: the callback fills them on the capture's thread while the
    // test thread reads them.
    std::mutex mutex;
    std::vector<float> samples;
    std::vector<size_t> bufferFrames;
    size_t loudBuffers = 0;

    // Samples arrive interleaved in stereo, so count must be even and count / 2 is the frame
    // count; 960 samples make a 480-frame buffer. A buffer counts as loud when any sample exceeds
    // 0.3, which the 0.5-amplitude tone does and silence does not.
    SystemAudioCapturing::OnAudio callback() {
        return [this](const float* s, size_t count, MediaTime pts) {
            EXPECT_EQ(count % 2, 0u);
            EXPECT_TRUE(pts.isValid());
            std::lock_guard lock(mutex);
            samples.insert(samples.end(), s, s + count);
            bufferFrames.push_back(count / 2);
            float peak = 0;
            for (size_t i = 0; i < count; ++i) peak = std::max(peak, std::fabs(s[i]));
            if (peak > 0.3f) ++loudBuffers;
        };
    }
    size_t loud() {
        std::lock_guard lock(mutex);
        return loudBuffers;
    }
    // Lets a test count only what arrives after a switch or a restart.
    void clear() {
        std::lock_guard lock(mutex);
        samples.clear();
        bufferFrames.clear();
        loudBuffers = 0;
    }
};

// Polls every 10 ms until the deadline, then checks once more, so a condition that turns true at
// the very end still passes.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

// Members are built in declaration order: clients needs dir.path, and capture takes its retry
// queue from queues.
struct PulseCaptureFixture : ::testing::Test {
    test::TempDir dir{"pulse"};
    test::PulseClients clients{dir.path};
    test::LogCapture log;
    std::shared_ptr<AsioQueueFactory> queues = std::make_shared<AsioQueueFactory>();
    std::shared_ptr<PulseAudioCapture> capture =
        std::make_shared<PulseAudioCapture>(SystemClock::shared(), queues->createQueue("audio-retry"));
    Recorder recorder;
    std::string tonePath = (dir.path / "tone.wav").string();

    // 48000 * 4 is four seconds at 48 kHz, long enough for the two seconds of loud buffers the
    // first test waits for.
    void SetUp() override {
        test::Wav tone;
        tone.samples = test::stereoTone(1000, 0.5, 48000 * 4);
        test::writeWav(tonePath, tone);
    }
    // Also runs after a failed ASSERT, so the capture is stopped on every path.
    void TearDown() override { capture->stop(); }
    // Without a device, paplay plays to the default sink; the caller owns the process.
    std::unique_ptr<test::ChildProcess> play(const std::string& device = "") {
        std::vector<std::string> args;
        if (!device.empty()) args.push_back("--device=" + device);
        args.push_back(tonePath);
        return std::make_unique<test::ChildProcess>("/usr/bin/paplay", args);
    }
};

TEST_F(PulseCaptureFixture, RecordsTheToneInTenMillisecondBuffers) {
    PulseAudioServer server(dir.path);
    ASSERT_TRUE(server.ready());
    capture->start(recorder.callback());
    // Waiting for the monitor source first keeps the tone's start from playing before anything
    // records.
    ASSERT_TRUE(waitFor([&] { return capture->sourceName() == "telvoria_test.monitor"; }));
    auto player = play();
    // 200 loud buffers at 10 ms each.
    ASSERT_TRUE(waitFor([&] { return recorder.loud() >= 200; })) << "two seconds of the tone";
    capture->stop();
    // The ON line must appear once for a single server connection.
    EXPECT_EQ(log.count("Telvoria capture audio ON sampleRate=48000 channels=2 source=telvoria_test.monitor"), 1u);
    EXPECT_TRUE(log.contains("Telvoria audio cap buffers=1 frames="));

    std::lock_guard lock(recorder.mutex);
    auto frames = recorder.bufferFrames;
    std::sort(frames.begin(), frames.end());
    // The median tolerates a few odd-sized buffers: 480 frames / 48000 Hz = 10 ms.
    EXPECT_EQ(frames[frames.size() / 2], 480u) << "the median buffer is 10 ms";
    // The last second of what was recorded is the tone, at the level it was played.
    const auto left = test::channel(recorder.samples);
    ASSERT_GT(left.size(), 48000u);
    const std::vector<float> lastSecond(left.end() - 48000, left.end());
    EXPECT_NEAR(test::dominantFrequency(lastSecond), 1000.0, 10.0);
    // The RMS of a sine of amplitude 0.5 is 0.5 / √2 ≈ 0.354.
    EXPECT_NEAR(test::rms(lastSecond.data(), lastSecond.size()), 0.5 / std::sqrt(2.0), 0.01);
    ASSERT_TRUE(capture->captureDelay());
    EXPECT_LT(*capture->captureDelay(), 100ms);
}

TEST_F(PulseCaptureFixture, FollowsANewDefaultOutput) {
    PulseAudioServer server(dir.path);
    ASSERT_TRUE(server.ready());
    // A second sink to move the default to.
    ASSERT_TRUE(server.addNullSink("telvoria_other"));
    capture->start(recorder.callback());
    ASSERT_TRUE(waitFor([&] { return capture->sourceName() == "telvoria_test.monitor"; }));
    ASSERT_TRUE(server.setDefaultSink("telvoria_other"));
    ASSERT_TRUE(waitFor([&] { return capture->sourceName() == "telvoria_other.monitor"; }));
    EXPECT_TRUE(waitFor([&] { return log.contains("Telvoria audio: now recording telvoria_other.monitor"); }));
    // Drops the buffers recorded before the switch, so the count below is only what the new sink
    // delivers.
    recorder.clear();
    auto player = play("telvoria_other");
    EXPECT_TRUE(waitFor([&] { return recorder.loud() >= 50; })) << "the tone played on the new default output";
    capture->stop();
}

// The capture starts with no server running at all.
TEST_F(PulseCaptureFixture, WaitsForTheServerAndComesBackWithIt) {
    capture->start(recorder.callback());
    ASSERT_TRUE(waitFor([&] { return log.contains("Telvoria audio WARN: no sound server ("); }));
    // Retries during this pause must not add warnings.
    std::this_thread::sleep_for(1500ms);  // a retry or two, each silent
    EXPECT_EQ(log.count("Telvoria audio WARN"), 1u);

    auto server = std::make_unique<PulseAudioServer>(dir.path);
    ASSERT_TRUE(server->ready());
    ASSERT_TRUE(waitFor([&] { return !capture->sourceName().empty(); })) << "found without a restart";
    {
        auto player = play();
        ASSERT_TRUE(waitFor([&] { return recorder.loud() >= 50; }));
    }

    server->kill();
    ASSERT_TRUE(waitFor([&] { return log.contains("Telvoria audio WARN: sound server lost ("); }));
    // The source name empties once the server is gone.
    EXPECT_TRUE(capture->sourceName().empty());
    server = std::make_unique<PulseAudioServer>(dir.path);
    ASSERT_TRUE(server->ready());
    ASSERT_TRUE(waitFor([&] { return !capture->sourceName().empty(); }));
    recorder.clear();
    auto player = play();
    EXPECT_TRUE(waitFor([&] { return recorder.loud() >= 50; }));
    // One warning for the absent server, one for the lost one.
    EXPECT_EQ(log.count("Telvoria audio WARN"), 2u) << "one line per outage";
    // One ON line for each server the capture connected to.
    EXPECT_EQ(log.count("Telvoria capture audio ON"), 2u);
    capture->stop();
}

TEST_F(PulseCaptureFixture, StopBeforeStartAndTwiceIsHarmless) {
    capture->stop();
    capture->start(recorder.callback());
    capture->stop();
    capture->stop();
    SUCCEED();
}

}  // namespace
}  // namespace telvoria
