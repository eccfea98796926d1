#pragma once
// The receiver's sound: AUDIO datagrams decoded with libopus as a television
// plays them. A packet with the reset flag resets the decoder; a gap in the
// frame ids is counted as lost and concealed (at most half a second of it);
// a packet older than the newest one is late and dropped. What is heard,
// after the receiver's own volume and mute, can go to a WAV file.

#include <nlohmann/json.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "WavWriter.h"
#include "core/Bytes.h"

struct OpusDecoder;

namespace telvoria::receiver {

class AudioSink {
public:
    static constexpr int kSampleRate = 48000;
    static constexpr int kChannels = 2;
    static constexpr int kFrameSamples = 480;        // per channel, 10 ms
    static constexpr uint32_t kMaxConcealed = 50;    // frames of one gap filled in

    // wavPath empty: nothing is written.
    explicit AudioSink(const std::string& wavPath);
    ~AudioSink();
    AudioSink(const AudioSink&) = delete;
    AudioSink& operator=(const AudioSink&) = delete;

    // One AUDIO datagram received at nowUs (the sender's monotonic clock,
    // when both run on one machine).
    void push(ByteView datagram, uint64_t nowUs);
    // The volume the receiver plays at: gain 0..100, linear.
    void setVolume(uint8_t gain, bool muted);
    // Another sender's stream begins: its packet ids start afresh.
    void newStream();
    // Where the sound goes besides the WAV file: interleaved stereo at
    // kSampleRate, after the volume; called on the thread that pushes.
    using Output = std::function<void(const float* pcm, int frames)>;
    void setOutput(Output output) { output_ = std::move(output); }
    // Completes the WAV file.
    void finish() { wav_.finish(); }

    nlohmann::json summary() const;
    int packets() const { return packets_; }

private:
    void play(const float* pcm, int frames);

    OpusDecoder* decoder_ = nullptr;
    WavWriter wav_;
    Output output_;
    std::string wavPath_;
    float volume_ = 1.0f;
    uint8_t gain_ = 100;
    bool muted_ = false;

    std::optional<uint32_t> lastFrameId_;
    std::optional<uint64_t> lastArrivalUs_;
    int packets_ = 0;
    int malformed_ = 0;
    int decodeErrors_ = 0;
    int resets_ = 0;
    uint64_t lost_ = 0;
    int late_ = 0;
    int gaps_ = 0;
    uint64_t maxGapPackets_ = 0;
    uint64_t concealedFrames_ = 0;
    double maxArrivalGapMs_ = 0;
    std::vector<double> sendToReceiveMs_;
    std::vector<size_t> opusBytes_;
    std::vector<float> pcm_;
};

}  // namespace telvoria::receiver
