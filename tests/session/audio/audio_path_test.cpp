// The audio path with the real Opus encoder: datagram numbering and stamps,
// the reset flag, the sound switch read per buffer, the peak and the log.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sound/opus/OpusStreamEncoder.h"
#include "core/SimulatedTime.h"
#include "protocol/TelvoriaProtocol.h"
#include "session/AudioPath.h"
#include "session/support/FakeTransport.h"
#include "support/LogCapture.h"
#include "support/Tone.h"

namespace telvoria {
namespace {

namespace P = TelvoriaProtocol;

// What handleAudio reads back from each audio datagram.
struct AudioDatagram {
    uint32_t frameId;
    uint64_t timestampUs;
    bool reset;
    size_t opusBytes;
};

// Members are built in declaration order, so sim, the observer and route exist before path is
// constructed from them.
struct AudioPathFixture : ::testing::Test {
    std::shared_ptr<SimulatedTime> sim = SimulatedTime::create();
    std::vector<AudioDatagram> sent;
    // Each peak is paired with the clock time at which AudioPath measured it.
    std::vector<std::pair<float, MonoTime>> peaks;
    bool soundOn = true;
    test::LogCapture log;
    // The sound setting and the peaks, as the session and the protected-content test see them.
    struct Observer final : SoundSwitch, SoundPeaks {
        AudioPathFixture& f;
        explicit Observer(AudioPathFixture& fixture) : f(fixture) {}
        bool soundEnabled() const override { return f.soundOn; }
        void noteAudioPeak(float peak, MonoTime measured) override { f.peaks.emplace_back(peak, measured); }
    };
    std::shared_ptr<Observer> observer = std::make_shared<Observer>(*this);
    std::shared_ptr<test::FakeTransport> receiverA = std::make_shared<test::FakeTransport>("127.0.0.2");
    // Two receivers are routed, which is why the log reports hosts=2, but only receiverA's
    // datagrams are inspected.
    std::shared_ptr<SessionRouter> route = std::make_shared<SessionRouter>(
        std::vector<SessionRouter::TransportPtr>{receiverA, std::make_shared<test::FakeTransport>("127.0.0.3")},
        std::set<std::string>{"127.0.0.2", "127.0.0.3"});
    AudioPath path{sim, observer};

    // A run with sound off: buffers are measured, nothing is encoded.
    void SetUp() override { setEncoder(nullptr); }

    void setEncoder(std::shared_ptr<AudioEncoding> encoder) { path.attach(std::move(encoder), route, observer); }
    // Hands the buffer over, then checks and keeps what reached the first receiver.
    void feed(const std::vector<float>& samples) { handleAudio(samples.data(), samples.size()); }
    void handleAudio(const float* samples, size_t count) {
        path.soundCaptured(samples, count);
        // Bytes 24 to 27 come before the Opus data, and byte 27 is the reset flag. opusBytes is
        // whatever follows byte 27.
        for (const Datagram& d : receiverA->sent()) {
            auto header = P::readHeader(d.view());
            ASSERT_TRUE(header);
            ASSERT_EQ(header->type, uint8_t(P::DatagramType::audio));
            ASSERT_EQ(header->fragmentCount, 1);
            const auto bytes = d.view();
            ASSERT_GT(bytes.size(), 28u);
            EXPECT_EQ(bytes[24], 1);
            EXPECT_EQ(bytes[25], 2);   // channels
            EXPECT_EQ(bytes[26], 10);  // ms per packet
            sent.push_back({header->frameId, header->timestampUs, bytes[27] == 1, bytes.size() - 28});
        }
        // Clearing keeps the next call from reading the same datagrams twice.
        receiverA->clearSent();
    }
};

TEST_F(AudioPathFixture, TwentyMillisecondsMakeTwoNumberedDatagramsWithOneTimestamp) {
    setEncoder(OpusStreamEncoder::create());
    // 960 frames are 20 ms at 48 kHz: two 10 ms packets, both stamped with the time this buffer
    // was handed over.
    feed(test::stereoTone(1000, 0.5, 960));
    sim->advance(20ms);
    feed(test::stereoTone(1000, 0.5, 960, 960));
    ASSERT_EQ(sent.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(sent[i].frameId, i + 1);
    EXPECT_EQ(sent[0].timestampUs, sent[1].timestampUs);
    EXPECT_EQ(sent[2].timestampUs, sent[1].timestampUs + 20'000);
    // Only the first packet from an encoder carries the reset flag.
    EXPECT_TRUE(sent[0].reset);
    EXPECT_FALSE(sent[1].reset || sent[2].reset || sent[3].reset);
}

TEST_F(AudioPathFixture, ANewEncoderResetsTheDecoderWhileFrameIdsCountOn) {
    const auto tone = test::stereoTone(1000, 0.5, 480);
    setEncoder(OpusStreamEncoder::create());
    feed(tone);
    // While detached nothing is sent, so the next encoder's packet is numbered 2.
    setEncoder(nullptr);  // stop
    feed(tone);
    setEncoder(OpusStreamEncoder::create());  // next run
    feed(tone);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].frameId, 2u);
    EXPECT_TRUE(sent[1].reset);
}

TEST_F(AudioPathFixture, SoundSwitchedOffStillMeasuresAndResumesWithoutReset) {
    setEncoder(OpusStreamEncoder::create());
    feed(test::stereoTone(1000, 0.5, 480));
    // The switch is read for each buffer; this one is measured but not encoded.
    soundOn = false;
    sim->advance(10ms);
    feed(test::stereoTone(1000, 0.25, 480));
    EXPECT_EQ(sent.size(), 1u);
    ASSERT_EQ(peaks.size(), 2u);
    EXPECT_NEAR(peaks[1].first, 0.25f, 1e-3f);
    // The peak carries the simulated time of its buffer, 10 ms after the first.
    EXPECT_EQ(peaks[1].second, sim->now());
    soundOn = true;
    feed(test::stereoTone(1000, 0.5, 480));
    ASSERT_EQ(sent.size(), 2u);
    // The same encoder continues, so there is no reset and numbering resumes at 2.
    EXPECT_FALSE(sent[1].reset);
    EXPECT_EQ(sent[1].frameId, 2u);
}

TEST_F(AudioPathFixture, WithoutEncoderOnlyThePeakIsTaken) {
    // SetUp attached no encoder.
    feed(test::stereoTone(1000, 0.75, 480));
    EXPECT_TRUE(sent.empty());
    ASSERT_EQ(peaks.size(), 1u);
    EXPECT_NEAR(peaks[0].first, 0.75f, 1e-3f);
}

TEST_F(AudioPathFixture, PeakOfABuffer) {
    struct Case {
        std::vector<float> samples;
        float peak;
    };
    const std::vector<Case> cases = {
        {{}, 0.0f}, {{0.1f, -0.7f, 0.3f}, 0.7f}, {{1.5f, -0.2f}, 1.5f}, {{std::nanf(""), -0.4f}, 0.4f},
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(AudioPath::peakOf(c.samples.data(), c.samples.size()), c.peak);
    // A null buffer with a nonzero count still reports a peak of 0.
    handleAudio(nullptr, 960);
    EXPECT_EQ(peaks.back().first, 0.0f);
}

TEST_F(AudioPathFixture, LogsTheFirstDatagramAndEvery200th) {
    setEncoder(OpusStreamEncoder::create());
    const auto second = test::stereoTone(1000, 0.5, 48000);
    // Each 48 000-frame second makes 100 datagrams of 10 ms.
    for (int i = 0; i < 4; ++i) feed(second);  // 400 datagrams
    ASSERT_EQ(sent.size(), 400u);
    const auto lines = log.lines();
    std::vector<std::string> emits;
    for (const auto& l : lines)
        if (l.rfind("Telvoria audio emit", 0) == 0) emits.push_back(l);
    // Only datagrams 1, 200 and 400 are logged.
    ASSERT_EQ(emits.size(), 3u);
    EXPECT_EQ(emits[0], "Telvoria audio emit n=1 frameId=1 opusBytes=" + std::to_string(sent[0].opusBytes) + " hosts=2");
    EXPECT_EQ(emits[1].rfind("Telvoria audio emit n=200 frameId=200 opusBytes=", 0), 0u);
    EXPECT_EQ(emits[2].rfind("Telvoria audio emit n=400 frameId=400 ", 0), 0u);
}

// The capture's thread hands buffers over while the session's start and
// stop tasks swap the encoder: every datagram keeps its own consecutive
// number and each new encoder starts with a reset.
TEST(AudioPathThreads, EncoderChangesWhileBuffersFlow) {
    std::vector<std::pair<uint32_t, bool>> sent;
    struct SoundOn final : SoundSwitch {
        bool soundEnabled() const override { return true; }
    };
    auto receiver = std::make_shared<test::FakeTransport>("127.0.0.2");
    auto route = std::make_shared<SessionRouter>(std::vector<SessionRouter::TransportPtr>{receiver},
                                                 std::set<std::string>{"127.0.0.2"});
    AudioPath path{SystemClock::shared(), std::make_shared<SoundOn>()};
    auto setEncoder = [&](std::shared_ptr<AudioEncoding> encoder) { path.attach(std::move(encoder), route, nullptr); };
    setEncoder(OpusStreamEncoder::create());
    std::atomic<bool> done{false};
    // The capture thread hands over 10 ms buffers without pause until done is set.
    std::thread capture([&] {
        const auto tone = test::stereoTone(440, 0.5, 480);
        while (!done) path.soundCaptured(tone.data(), tone.size());
    });
    auto sentCount = [&] { return receiver->sent().size(); };
    // Each encoder is kept until it has produced a packet.
    auto waitForPacket = [&](size_t before) {
        while (sentCount() == before) std::this_thread::sleep_for(std::chrono::microseconds(200));
    };
    // Waits for the first encoder's first packet before any swap.
    waitForPacket(0);
    // Even runs attach a new encoder and odd runs detach it. That makes ten new encoders after the
    // first, eleven in all, so eleven resets are expected.
    for (int run = 0; run < 20; ++run) {
        setEncoder(run % 2 ? nullptr : OpusStreamEncoder::create());
        // Whatever is sent from here on comes from the encoder just set.
        if (run % 2 == 0) waitForPacket(sentCount());
    }
    done = true;
    capture.join();
    // Byte 27 of each datagram is its reset flag.
    for (const Datagram& d : receiver->sent()) sent.emplace_back(P::readHeader(d.view())->frameId, d.view()[27] == 1);
    ASSERT_FALSE(sent.empty());
    // Numbers run 1, 2, 3, … with no gap or repeat across all the swaps.
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].first, i + 1);
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const auto& s) { return s.second; }), 11) << "one reset per encoder";
}

}  // namespace
}  // namespace telvoria
