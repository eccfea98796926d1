#pragma once
// The session's sound: each buffer from the capture is measured (its peak
// feeds the protected-content test), encoded to 10 ms Opus packets and sent
// at once, one AUDIO datagram per packet, to every enabled receiver. Audio
// is never buffered beyond the encoder's one frame.
//
// handleAudio runs on the capture's audio thread, one buffer at a time; the
// encoder is touched only there. setEncoder comes from the session's start
// and stop tasks and waits for a buffer in progress.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "media/AudioEncoding.h"
#include "core/Bytes.h"
#include "core/Clock.h"

namespace telvoria {

class AudioPath final : private AudioPacketSink {
public:
    static constexpr uint64_t kLogEvery = 200;  // datagrams between two "audio emit" lines

    struct Environment {
        std::shared_ptr<const Clock> clock;
        // One datagram to every enabled receiver.
        std::function<void(const Datagram&)> sendAll;
        // The sound setting, read again for every buffer.
        std::function<bool()> sendEnabled;
        // Receivers of the session, for the log line.
        std::function<size_t()> hostCount;
        // The latest buffer's peak (0..1 for sound in range) and when it was taken.
        std::function<void(float peak, uint64_t uptimeNs)> notePeak;
    };

    explicit AudioPath(Environment env) : env_(std::move(env)) {}

    // The encoder of a run, or none (sound off or no encoder): then buffers
    // are still measured but nothing is sent.
    void setEncoder(std::shared_ptr<AudioEncoding> encoder);
    bool hasEncoder() const;

    // `count` interleaved stereo floats, valid only during the call.
    void handleAudio(const float* samples, size_t count);

    // Largest |v| of the buffer; 0 for an empty one (NaN samples are ignored).
    static float peakOf(const float* samples, size_t count);

    // Datagrams sent since construction; frame ids count on across runs.
    uint64_t packetsSent() const { return packetsLogged_.load(std::memory_order_relaxed); }

private:
    void onAudioPacket(ByteView packet, bool decoderReset) override;

    Environment env_;
    mutable std::mutex mutex_;  // one buffer at a time, and the encoder's exchange
    std::shared_ptr<AudioEncoding> encoder_;
    // Per buffer, under mutex_.
    uint64_t bufferTimestampUs_ = 0;
    uint32_t audioFrameId_ = 0;
    std::atomic<uint64_t> packetsLogged_{0};
};

}  // namespace telvoria
