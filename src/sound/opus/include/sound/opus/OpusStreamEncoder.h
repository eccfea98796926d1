#pragma once
// System sound to 10 ms Opus packets: 48 kHz stereo floats are converted to
// 16-bit samples, gathered into 480-sample-per-channel frames and encoded
// with libopus in its restricted low-delay mode at 128 kbit/s, complexity 5,
// tuned for music. The first packet an encoder produces carries the decoder
// reset flag. One encoder lives for one streaming run.

#include <array>
#include <cstdint>
#include <memory>

#include "media/AudioEncoding.h"

struct OpusEncoder;

namespace telvoria {

class OpusStreamEncoder final : public AudioEncoding {
public:
    static constexpr int kSampleRate = 48000;
    static constexpr int kChannels = 2;
    static constexpr int kFrameSamplesPerChannel = 480;  // 10 ms
    static constexpr int kFrameValues = kFrameSamplesPerChannel * kChannels;
    static constexpr int kMaxPacketBytes = 4000;
    static constexpr int kBitrateBps = 128000;
    static constexpr int kComplexity = 5;

    // Nothing when libopus cannot create the encoder.
    static std::unique_ptr<OpusStreamEncoder> create();
    ~OpusStreamEncoder() override;
    OpusStreamEncoder(const OpusStreamEncoder&) = delete;
    OpusStreamEncoder& operator=(const OpusStreamEncoder&) = delete;

    void encode(const float* samples, ptrdiff_t count, AudioPacketSink& sink) override;

    // 32767 at 1 and above; otherwise max(v, -1) x 32767 rounded half away
    // from zero. A NaN sample becomes silence.
    static int16_t toInt16(float v);

    // Converted samples waiting for a whole frame (always below kFrameValues).
    int pendingValues() const { return pendingCount_; }

private:
    explicit OpusStreamEncoder(OpusEncoder* encoder) : encoder_(encoder) {}

    OpusEncoder* encoder_;
    // The frame being gathered: the first pendingCount_ values are samples
    // not yet encoded, in order. Full, it is handed to libopus as it is, so
    // nothing is allocated or moved after construction.
    std::array<int16_t, kFrameValues> pcmScratch_{};
    int pendingCount_ = 0;
    std::array<uint8_t, kMaxPacketBytes> outBuf_{};
    bool needsResetFlag_ = true;
};

class OpusEncoderFactory final : public AudioEncoderFactory {
public:
    std::shared_ptr<AudioEncoding> create() override { return OpusStreamEncoder::create(); }
};

}  // namespace telvoria
