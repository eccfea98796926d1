#pragma once
// System sound through the PulseAudio client library (also served by
// pipewire-pulse on PipeWire desktops): the monitor source of the default
// sink, 48 kHz stereo float32, read in 10 ms fragments so that capturing
// adds little delay. When the user picks another default output, the
// recording moves to that output's monitor.
//
// Without a sound server, or when the server goes away, one log line says so
// and the capture looks for the server again every second: sound resumes on
// its own when a server is there. Buffers are delivered on the library's
// own thread (the capture's audio thread).

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "media/SoundCapture.h"
#include "core/Clock.h"
#include "core/TaskQueue.h"
#include "core/ThreadAnnotations.h"

namespace telvoria {

class PulseAudioCapture final : public SystemAudioCapturing,
                                public std::enable_shared_from_this<PulseAudioCapture> {
public:
    static constexpr int kSampleRate = 48000;
    static constexpr int kChannels = 2;
    static constexpr uint32_t kFragmentBytes = kSampleRate / 100 * kChannels * sizeof(float);  // 10 ms
    static constexpr Duration kRetryDelay = 1s;
    static constexpr uint64_t kLogEvery = 200;  // buffers between two "audio cap" lines

    // Delays go through `retryQueue`; pts are read from `clock`.
    PulseAudioCapture(std::shared_ptr<const Clock> clock, TaskQueuePtr retryQueue);
    ~PulseAudioCapture() override;
    PulseAudioCapture(const PulseAudioCapture&) = delete;
    PulseAudioCapture& operator=(const PulseAudioCapture&) = delete;

    void start(OnAudio onAudio) override;
    void stop() override;

    // The delay the capture itself adds, as the server reports it when a
    // buffer is read: the source's latency and the hop from the server, plus
    // how long the buffer's oldest sample waited on our side. Nothing before
    // the first buffer.
    std::optional<Duration> captureDelay() const;
    uint64_t buffersDelivered() const { return buffers_.load(std::memory_order_relaxed); }
    // The source being recorded now, empty while there is none.
    std::string sourceName() const;

private:
    struct Pulse;  // the library's objects, only in the .cpp
    void reconnect();
    void setSource(std::string name);

    const std::shared_ptr<const Clock> clock_;
    const TaskQueuePtr retryQueue_;
    Mutex lifecycle_;  // start, stop and reconnect
    std::unique_ptr<Pulse> pulse_ TELVORIA_GUARDED_BY(lifecycle_);
    std::atomic<uint64_t> buffers_{0};
    std::atomic<Duration> captureDelay_{Duration::zero()};
    std::atomic<bool> haveDelay_{false};
    mutable Mutex sourceMutex_;
    std::string source_ TELVORIA_GUARDED_BY(sourceMutex_);
};

// One capture per screen capture; the retries of all of them share a queue.
class PulseAudioCaptureFactory final : public SystemAudioCaptureFactory {
public:
    PulseAudioCaptureFactory(std::shared_ptr<const Clock> clock, std::shared_ptr<TaskQueueFactory> queues)
        : clock_(std::move(clock)), queues_(std::move(queues)) {}
    std::shared_ptr<SystemAudioCapturing> make() override;

private:
    std::shared_ptr<const Clock> clock_;
    std::shared_ptr<TaskQueueFactory> queues_;
    Mutex mutex_;
    TaskQueuePtr retryQueue_ TELVORIA_GUARDED_BY(mutex_);
};

}  // namespace telvoria
