#pragma once
// The session's sound: each buffer from the capture is measured (its peak
// feeds the protected-content test), encoded to 10 ms Opus packets and sent
// at once, one AUDIO datagram per packet, to every enabled receiver. Audio
// is never buffered beyond the encoder's one frame.
//
// soundCaptured runs on the capture's audio thread, one buffer at a time; the
// encoder is touched only there. attach and detach come from the session's
// start and stop tasks and wait for a buffer in progress (the one lock).
// Frame ids count on across runs, so the path outlives them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "media/AudioEncoding.h"
#include "core/Bytes.h"
#include "core/Clock.h"
#include "core/ThreadAnnotations.h"
#include "session/ProtectedContentHook.h"
#include "session/SessionRouter.h"

namespace telvoria {

// Receives what a system-sound capture hears, on its audio thread.
class SoundSink {
public:
    virtual ~SoundSink() = default;
    // `count` interleaved stereo floats, valid only during the call.
    virtual void soundCaptured(const float* samples, size_t count) = 0;
};

// Whether sound is sent: the stored setting, unless it is off for this process.
class SoundSwitch {
public:
    virtual ~SoundSwitch() = default;
    virtual bool soundEnabled() const = 0;
};

class AudioPath final : public SoundSink, private AudioPacketSink {
public:
    static constexpr uint64_t kLogEvery = 200;  // datagrams between two "audio emit" lines

    // `sound` is read again for every buffer.
    AudioPath(std::shared_ptr<const Clock> clock, std::shared_ptr<const SoundSwitch> sound)
        : clock_(std::move(clock)), sound_(std::move(sound)) {}

    // A run's encoder (none: sound off or no encoder; then buffers are still
    // measured but nothing is sent), its receivers, and the protected-content
    // test that takes each buffer's peak (none outside the test).
    void attach(std::shared_ptr<AudioEncoding> encoder, std::weak_ptr<const SessionRouter> route,
                std::shared_ptr<SoundPeaks> peaks);
    // The run is over: nothing is measured or sent any more.
    void detach() { attach(nullptr, {}, nullptr); }
    bool hasEncoder() const;

    void soundCaptured(const float* samples, size_t count) override;

    // Largest |v| of the buffer; 0 for an empty one (NaN samples are ignored).
    static float peakOf(const float* samples, size_t count);

    // Datagrams sent since construction; frame ids count on across runs.
    uint64_t packetsSent() const { return packetsLogged_.load(std::memory_order_relaxed); }

private:
    // Called back by the encoder inside soundCaptured, under the lock.
    void onAudioPacket(ByteView packet, bool decoderReset) override TELVORIA_REQUIRES(mutex_);

    const std::shared_ptr<const Clock> clock_;
    const std::shared_ptr<const SoundSwitch> sound_;
    // One buffer at a time, and a run's attach and detach between buffers.
    mutable Mutex mutex_;
    std::shared_ptr<AudioEncoding> encoder_ TELVORIA_GUARDED_BY(mutex_);
    std::weak_ptr<const SessionRouter> route_ TELVORIA_GUARDED_BY(mutex_);
    std::shared_ptr<SoundPeaks> peaks_ TELVORIA_GUARDED_BY(mutex_);
    // The route of the buffer in progress.
    const SessionRouter* sendingTo_ TELVORIA_GUARDED_BY(mutex_) = nullptr;
    MonoTime bufferTime_ TELVORIA_GUARDED_BY(mutex_);
    uint32_t audioFrameId_ TELVORIA_GUARDED_BY(mutex_) = 0;
    std::atomic<uint64_t> packetsLogged_{0};
};

}  // namespace telvoria
