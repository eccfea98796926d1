/*
 * Tests the stereo Opus encoder: how floats become int16, how interleaved input is gathered into
 * 10 ms frames of 960 floats across calls, which packet carries the reset flag, and whether a real
 * libopus decoder turns the packets back into the tone. Collect records every packet a sink
 * receives, and each case builds its own encoder so no pending samples carry over between cases.
 */
#include <gtest/gtest.h>
#include <opus.h>

#include <vector>

#include "sound/opus/OpusStreamEncoder.h"
#include "support/Tone.h"

namespace telvoria {
namespace {

struct Packet {
    Bytes bytes;
    bool reset;
};

// Copies each packet's bytes so the test can inspect them after the call returns.
struct Collect final : AudioPacketSink {
    std::vector<Packet> packets;
    void onAudioPacket(ByteView packet, bool reset) override { packets.push_back({Bytes(packet.begin(), packet.end()), reset}); }
};

std::unique_ptr<OpusStreamEncoder> makeEncoder() {
    auto encoder = OpusStreamEncoder::create();
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions that return
    // void.
    EXPECT_TRUE(encoder);
    return encoder;
}

TEST(OpusStreamEncoder, ConvertsFloatsToInt16) {
    struct Case {
        float in;
        int16_t out;
    };
    const std::vector<Case> cases = {
        {1.0f, 32767},   {1.5f, 32767},   {-1.0f, -32767}, {-2.0f, -32767}, {0.0f, 0},
        {0.5f, 16384},   // 16383.5 rounds away from zero
        {-0.5f, -16384}, {0.25f, 8192},   // 8191.75
        {std::nanf(""), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(OpusStreamEncoder::toInt16(c.in), c.out) << c.in;
}

// How many packets each call yields, and what waits for the next call.
TEST(OpusStreamEncoder, GathersWholeTenMillisecondFrames) {
    struct Case {
        const char* name;
        std::vector<ptrdiff_t> calls;       // floats per call
        std::vector<size_t> packetsPerCall;
        int pendingAfter;
    };
    const std::vector<Case> cases = {
        {"20 ms in one call", {1920}, {2}, 0},
        {"512 floats at a time", {512, 512, 512}, {0, 1, 0}, 576},
        {"exactly one frame", {960}, {1}, 0},
        {"a count of 0 or less changes nothing", {100, 0, -4}, {0, 0, 0}, 100},
        {"a long buffer", {9600 + 10}, {10}, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto encoder = makeEncoder();
        size_t at = 0;
        for (size_t i = 0; i < c.calls.size(); ++i) {
            // at counts interleaved floats, so halving it gives the stereo frame where the
            // previous call stopped, keeping the tone continuous.
            const auto tone = test::stereoTone(440, 0.3, 5000, at / 2);
            Collect sink;
            encoder->encode(tone.data(), c.calls[i], sink);
            EXPECT_EQ(sink.packets.size(), c.packetsPerCall[i]) << "call " << i;
            // A negative count adds nothing to the position, matching the encoder ignoring it.
            at += size_t(std::max<ptrdiff_t>(c.calls[i], 0));
        }
        EXPECT_EQ(encoder->pendingValues(), c.pendingAfter);
    }
}

TEST(OpusStreamEncoder, OnlyTheFirstPacketOfEachEncoderCarriesTheResetFlag) {
    const auto tone = test::stereoTone(440, 0.3, 1920);
    // Two runs show that a fresh encoder flags its first packet again, so the flag belongs to each
    // encoder rather than to the process.
    for (int run = 0; run < 2; ++run) {
        auto encoder = makeEncoder();
        Collect sink;
        encoder->encode(tone.data(), 1920, sink);
        encoder->encode(tone.data(), 1920, sink);
        ASSERT_EQ(sink.packets.size(), 4u);
        EXPECT_TRUE(sink.packets[0].reset) << "run " << run;
        for (size_t i = 1; i < sink.packets.size(); ++i) EXPECT_FALSE(sink.packets[i].reset);
    }
}

// A second of a 1 kHz tone: restricted low-delay packets (CELT only, 10 ms,
// full band, stereo), about 160 bytes each at 128 kbit/s, that a decoder
// turns back into the same tone at the same level.
TEST(OpusStreamEncoder, PacketsDecodeBackToTheTone) {
    auto encoder = makeEncoder();
    const auto tone = test::stereoTone(1000, 0.5, 48000);
    Collect sink;
    // Capture-sized buffers that do not line up with frames.
    for (size_t at = 0; at < tone.size(); at += 882) {
        encoder->encode(tone.data() + at, ptrdiff_t(std::min<size_t>(882, tone.size() - at)), sink);
    }
    ASSERT_EQ(sink.packets.size(), 100u);

    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
    ASSERT_EQ(error, OPUS_OK);
    std::vector<float> decoded;
    size_t bytes = 0;
    for (const auto& p : sink.packets) {
        EXPECT_EQ(p.bytes[0], 0xF4) << "TOC: CELT-only full band 10 ms, stereo, one frame";
        bytes += p.bytes.size();
        // 960 floats hold the 480 stereo frames of one 10 ms packet.
        std::vector<float> pcm(960);
        ASSERT_EQ(opus_decode_float(decoder, p.bytes.data(), opus_int32(p.bytes.size()), pcm.data(), 480, 0), 480);
        decoded.insert(decoded.end(), pcm.begin(), pcm.end());
    }
    opus_decoder_destroy(decoder);
    const double meanBytes = double(bytes) / double(sink.packets.size());
    // 128000 bit/s × 0.01 s / 8 = 160 bytes a packet.
    EXPECT_NEAR(meanBytes, 160.0, 25.0) << "128 kbit/s in 10 ms packets";

    const auto left = test::channel(decoded, 0);
    // Skips the first 4800 samples (0.1 s at 48 kHz) of the left channel.
    const std::vector<float> settled(left.begin() + 4800, left.end());  // past the decoder's start
    EXPECT_NEAR(test::dominantFrequency(settled), 1000.0, 10.0);
    // A sine of peak 0.5 has an RMS of 0.5/√2 ≈ 0.354.
    EXPECT_NEAR(test::rms(settled.data(), settled.size()), 0.5 / std::sqrt(2.0), 0.02);
}

}  // namespace
}  // namespace telvoria
