// The reference receiver's sound: decoding in frame-id order, the loss and
// lateness counts, the reset flag, the WAV it writes with its own volume,
// and how it answers SET_VOLUME.

#include <gtest/gtest.h>

#include <filesystem>

#include "AudioSink.h"
#include "ReceiverCore.h"
#include "sound/opus/OpusStreamEncoder.h"
#include "protocol/MediaDatagrams.h"
#include "protocol/ControlMessages.h"
#include "support/Tone.h"
#include "support/Wav.h"

namespace telvoria::receiver {
namespace {

namespace P = TelvoriaProtocol;

// 10 ms AUDIO datagrams of a 1 kHz tone at amplitude 0.5, numbered from 1.
std::vector<Bytes> tonePackets(int count) {
    // The encoder hands each Opus packet to the local sink, which numbers datagrams 1, 2, 3 by how
    // many it already holds and stamps each with 1000 µs. Pushing them at 2000 µs therefore gives
    // a 1 ms send-to-receive time. count × 480 frames at 48 kHz make count packets of 10 ms.
    auto encoder = OpusStreamEncoder::create();
    struct Sink final : AudioPacketSink {
        std::vector<Bytes> datagrams;
        void onAudioPacket(ByteView opus, bool reset) override {
            auto d = MediaDatagrams::audio({uint32_t(datagrams.size() + 1), 1000, reset, opus});
            datagrams.push_back(d->toBytes());
        }
    } sink;
    const auto tone = test::stereoTone(1000, 0.5, size_t(count) * 480);
    encoder->encode(tone.data(), ptrdiff_t(tone.size()), sink);
    return sink.datagrams;
}

// The file name carries the process id, so parallel test processes do not share a file. The
// destructor deletes it when each loop iteration ends.
struct WavFile {
    std::string path = (std::filesystem::temp_directory_path() /
                        ("telvoria-receiver-" + std::to_string(::getpid()) + ".wav")).string();
    ~WavFile() { std::filesystem::remove(path); }
};

TEST(AudioSink, CountsLostAndLatePacketsAndConcealsShortGaps) {
    const auto packets = tonePackets(10);
    AudioSink sink("");
    // Indices 0, 1, 2, 5, 4, 6, 6, 9 are frame ids 1, 2, 3, 6, 5, 7, 7, 10. That gives a gap of
    // two before 6, a gap of two before 10, one frame behind the newest and one repeat, so four
    // missing 10 ms frames are concealed.
    for (int i : {0, 1, 2, 5, 4, 6, 6, 9}) sink.push(packets[size_t(i)], 2000);
    sink.push(Bytes{1, 2, 3}, 2000);
    const auto s = sink.summary();
    EXPECT_EQ(s["packets"], 6);  // 1, 2, 3, 6, 7, 10
    EXPECT_EQ(s["lost"], 4);     // 4 and 5 before 6; 8 and 9 before 10
    EXPECT_EQ(s["gaps"], 2);
    EXPECT_EQ(s["maxGapPackets"], 2);
    EXPECT_EQ(s["concealedFrames"], 4);
    EXPECT_EQ(s["late"], 2);     // 5 after 6, and 7 twice
    EXPECT_EQ(s["malformed"], 1);
    EXPECT_EQ(s["resets"], 1);
    EXPECT_EQ(s["lastFrameId"], 10);
    // Every packet was stamped 1000 µs and pushed at 2000 µs, so each sample, and the median, is 1
    // ms.
    EXPECT_DOUBLE_EQ(s["sendToReceiveMsMedian"].get<double>(), 1.0);
}

TEST(AudioSink, WritesWhatItHeardAtItsOwnVolume) {
    struct Case {
        uint8_t gain;
        bool muted;
        double rms;
    };
    const auto packets = tonePackets(100);
    // A half-amplitude sine has RMS 0.5/√2 ≈ 0.354. Gain 50 halves it to 0.177, and muting writes
    // silence whatever the gain.
    for (const Case& c : {Case{100, false, 0.354}, Case{50, false, 0.177}, Case{80, true, 0.0}}) {
        SCOPED_TRACE(int(c.gain));
        WavFile file;
        {
            AudioSink sink(file.path);
            sink.setVolume(c.gain, c.muted);
            for (const auto& p : packets) sink.push(p, 2000);
            // 100 packets of 10 ms make one second of audio.
            EXPECT_DOUBLE_EQ(sink.summary()["wavSeconds"].get<double>(), 1.0);
        }
        auto wav = test::readWav(file.path);
        ASSERT_TRUE(wav);
        EXPECT_EQ(wav->sampleRate, 48000);
        EXPECT_EQ(wav->channels, 2);
        const auto left = test::channel(wav->samples);
        ASSERT_EQ(left.size(), 48000u);
        // Skips the first 4800 samples (0.1 s) so that the decoder's start-up does not weigh on
        // the RMS.
        const std::vector<float> settled(left.begin() + 4800, left.end());
        EXPECT_NEAR(test::rms(settled.data(), settled.size()), c.rms, 0.01);
        // Silence has no dominant frequency, so the pitch is checked only when sound was written.
        if (!c.muted) {
            EXPECT_NEAR(test::dominantFrequency(settled), 1000.0, 10.0);
        }
    }
}

// How the receiver answers SET_VOLUME with each of its volume options.
TEST(ReceiverCore, AnswersSetVolumeAsItsOptionsSay) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<int> ackGains;  // per SET_VOLUME of gain 60, -1 for no answer
    };
    // Each case sends three SET_VOLUME messages asking for gain 60, muted. With --ack-gain the
    // receiver answers a fixed gain instead, and with --drop-set-volume 1 only the first goes
    // unanswered.
    const std::vector<Case> cases = {
        {"acknowledges what it is asked", {}, {60, 60, 60}},
        {"settles on another gain", {"--ack-gain", "40"}, {40, 40, 40}},
        {"never answers", {"--no-volume-ack"}, {-1, -1, -1}},
        {"the first one is lost", {"--drop-set-volume", "1"}, {-1, 60, 60}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parseReceiverOptions(c.args);
        ASSERT_TRUE(std::holds_alternative<ReceiverOptions>(parsed));
        ReceiverCore core(std::get<ReceiverOptions>(parsed));
        for (int expected : c.ackGains) {
            const auto replies = core.handle(P::buildSetVolume(60, true, 1), "127.0.0.1:9400", 1000);
            if (expected < 0) {
                EXPECT_TRUE(replies.empty());
                continue;
            }
            ASSERT_EQ(replies.size(), 1u);
            auto ack = P::acceptFromReceiver(replies[0].bytes);
            ASSERT_TRUE(ack && ack->subtype == P::ControlSubtype::setVolumeAck);
            EXPECT_EQ(ack->gain, expected);
            EXPECT_TRUE(ack->muted);
            // The summary's volume follows the gain the receiver acknowledged, not the one it was
            // asked for.
            EXPECT_EQ(core.summary()["audio"]["volume"]["gain"], expected);
        }
    }
    // Rejected: a gain above 100, a non-numeric --drop-set-volume value, and --wav without its
    // path.
    for (auto bad : std::vector<std::vector<std::string>>{{"--ack-gain", "101"}, {"--drop-set-volume", "x"}, {"--wav"}}) {
        EXPECT_TRUE(std::holds_alternative<std::string>(parseReceiverOptions(bad))) << bad[0];
    }
}

}  // namespace
}  // namespace telvoria::receiver
