/*
 * Runs a PulseAudio threaded main loop. start creates the loop, a context and a float stereo
 * playback stream, and waits under the loop lock until each one is ready. The server then calls
 * streamWrite on the loop thread to pull sound from the JitterBuffer. Pulse holds everything start
 * creates, so stop can release whatever exists after a failure at any step. Because start calls
 * stop first, it can be called again.
 */
#include "PulsePlayback.h"

#include <pulse/pulseaudio.h>

#include <vector>

namespace telvoria::tv {

struct PulsePlayback::Pulse {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    JitterBuffer* buffer = nullptr;
    std::vector<float> scratch;
};

namespace {

// Wakes start's wait only for the states that end it: ready, failed or terminated.
void contextState(pa_context* context, void* userdata) {
    auto* pulse = static_cast<PulsePlayback::Pulse*>(userdata);
    switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            pa_threaded_mainloop_signal(pulse->loop, 0);
            break;
        default:
            break;
    }
}

// Does the same for the stream's states.
void streamState(pa_stream* stream, void* userdata) {
    auto* pulse = static_cast<PulsePlayback::Pulse*>(userdata);
    switch (pa_stream_get_state(stream)) {
        case PA_STREAM_READY:
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED:
            pa_threaded_mainloop_signal(pulse->loop, 0);
            break;
        default:
            break;
    }
}

// On `libpulse`: the server wants `bytes` more.
void streamWrite(pa_stream* stream, size_t bytes, void* userdata) {
    auto* pulse = static_cast<PulsePlayback::Pulse*>(userdata);
    // Each frame is 8 bytes, one float per channel; any leftover part of a frame is not written.
    const int frames = int(bytes / (sizeof(float) * JitterBuffer::kChannels));
    if (frames <= 0) return;
    pulse->scratch.resize(size_t(frames) * JitterBuffer::kChannels);
    pulse->buffer->pull(pulse->scratch.data(), frames);
    // With no free callback, libpulse copies the data, so the scratch buffer can be reused on the
    // next request.
    pa_stream_write(stream, pulse->scratch.data(), size_t(frames) * JitterBuffer::kChannels * sizeof(float), nullptr, 0,
                    PA_SEEK_RELATIVE);
}

}  // namespace

PulsePlayback::PulsePlayback(JitterBuffer& buffer) : buffer_(buffer) {}

PulsePlayback::~PulsePlayback() { stop(); }

std::optional<std::string> PulsePlayback::start(const std::string& applicationName) {
    stop();
    auto pulse = std::make_unique<Pulse>();
    pulse->buffer = &buffer_;
    pulse->loop = pa_threaded_mainloop_new();
    if (!pulse->loop) return std::string("cannot make a sound loop");
    pa_threaded_mainloop_set_name(pulse->loop, "libpulse");
    pulse->context = pa_context_new(pa_threaded_mainloop_get_api(pulse->loop), applicationName.c_str());
    pa_context_set_state_callback(pulse->context, contextState, pulse.get());
    // The object owns the state before connecting, so every failure below can rely on stop to free
    // it.
    pulse_ = std::move(pulse);
    Pulse& p = *pulse_;
    // With NOAUTOSPAWN, no sound server is started when none is running; the failure is returned
    // instead.
    if (pa_context_connect(p.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        const std::string why = pa_strerror(pa_context_errno(p.context));
        stop();
        return why;
    }
    // The lock is taken before the loop thread starts, so no state change can signal before the
    // wait begins; pa_threaded_mainloop_wait releases the lock while it waits.
    pa_threaded_mainloop_lock(p.loop);
    pa_threaded_mainloop_start(p.loop);
    pa_context_state_t state;
    while ((state = pa_context_get_state(p.context)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state)) {
        pa_threaded_mainloop_wait(p.loop);
    }
    // On failed or terminated, the library's error text is returned.
    if (state != PA_CONTEXT_READY) {
        const std::string why = pa_strerror(pa_context_errno(p.context));
        pa_threaded_mainloop_unlock(p.loop);
        stop();
        return why;
    }
    const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, JitterBuffer::kSampleRate, JitterBuffer::kChannels};
    p.stream = pa_stream_new(p.context, "Telvoria TV", &format, nullptr);
    pa_stream_set_state_callback(p.stream, streamState, &p);
    pa_stream_set_write_callback(p.stream, streamWrite, &p);
    // About 20 ms in the server, asked for in 5 ms steps: the jitter buffer
    // does the rest of the smoothing, so the delay stays small.
    const uint32_t bytesPerMs = JitterBuffer::kSampleRate / 1000 * JitterBuffer::kChannels * sizeof(float);
    // 48 frames of 8 bytes make 384 bytes per millisecond, so tlength is 7680 bytes and minreq is
    // 1920 bytes.
    pa_buffer_attr attr{};
    // uint32_t(-1) leaves a field at the server's default.
    attr.maxlength = uint32_t(-1);
    attr.tlength = 20 * bytesPerMs;
    attr.prebuf = uint32_t(-1);
    attr.minreq = 5 * bytesPerMs;
    attr.fragsize = uint32_t(-1);
    // ADJUST_LATENCY makes the server size its buffering to tlength, and the two timing flags keep
    // the timing data behind latency queries updated and interpolated.
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                         PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_playback(p.stream, nullptr, &attr, flags, nullptr, nullptr) < 0) {
        const std::string why = pa_strerror(pa_context_errno(p.context));
        pa_threaded_mainloop_unlock(p.loop);
        stop();
        return why;
    }
    pa_stream_state_t streamState;
    while ((streamState = pa_stream_get_state(p.stream)) != PA_STREAM_READY && PA_STREAM_IS_GOOD(streamState)) {
        pa_threaded_mainloop_wait(p.loop);
    }
    pa_threaded_mainloop_unlock(p.loop);
    // The lock is released first in both cases, because stop stops the loop thread.
    if (streamState != PA_STREAM_READY) {
        stop();
        return std::string("the sound server refused the playback stream");
    }
    return std::nullopt;
}

// Returns nothing before start or after stop. The loop lock is held because the stream's timing
// data belongs to the loop thread. A negative latency reads as 0.
std::optional<uint64_t> PulsePlayback::latencyUs() const {
    if (!pulse_ || !pulse_->stream) return std::nullopt;
    pa_threaded_mainloop_lock(pulse_->loop);
    pa_usec_t latency = 0;
    int negative = 0;
    const bool known = pa_stream_get_latency(pulse_->stream, &latency, &negative) == 0;
    pa_threaded_mainloop_unlock(pulse_->loop);
    if (!known) return std::nullopt;
    return negative ? 0 : uint64_t(latency);
}

// The loop thread is stopped first, so no callback runs while the stream and context are released;
// the loop itself is freed last.
void PulsePlayback::stop() {
    if (!pulse_) return;
    Pulse& p = *pulse_;
    if (p.loop) pa_threaded_mainloop_stop(p.loop);
    if (p.stream) {
        pa_stream_disconnect(p.stream);
        pa_stream_unref(p.stream);
    }
    if (p.context) {
        pa_context_disconnect(p.context);
        pa_context_unref(p.context);
    }
    if (p.loop) pa_threaded_mainloop_free(p.loop);
    pulse_.reset();
}

}  // namespace telvoria::tv
