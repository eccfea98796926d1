#include "sound/pulse/PulseAudioCapture.h"

#include <pulse/pulseaudio.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/Log.h"

namespace telvoria {

namespace {
constexpr const char* kDefaultMonitor = "@DEFAULT_MONITOR@";
constexpr size_t kFrameBytes = PulseAudioCapture::kChannels * sizeof(float);

void unrefOperation(pa_operation* op) {
    if (op) pa_operation_unref(op);
}
}  // namespace

// Everything below runs on the library's thread (its callbacks) or with its
// lock held (start, stop, reconnect).
struct PulseAudioCapture::Pulse {
    enum class Outage { server, recording };

    PulseAudioCapture& owner;
    OnAudio onAudio;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    bool serverSeen = false;     // the current context reached the server
    bool outageLogged = false;   // said once until sound flows again
    bool retryPending = false;
    TaskHandlePtr retry;
    // Bytes that do not make a whole aligned frame wait here (the library
    // normally hands over whole frames, and then nothing is copied).
    std::vector<uint8_t> carry;
    std::vector<float> scratch;

    Pulse(PulseAudioCapture& o, OnAudio callback) : owner(o), onAudio(std::move(callback)) {}

    void connect() {
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Telvoria");
        if (!context) {
            outage(Outage::server, "cannot create a client");
            return;
        }
        pa_context_set_state_callback(context, &Pulse::onContextState, this);
        // Never start a server of our own: the user's session owns it.
        pa_context* attempt = context;
        if (pa_context_connect(attempt, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 && context == attempt) {
            outage(Outage::server, pa_strerror(pa_context_errno(attempt)));
        }
    }

    void createStream() {
        const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE, uint32_t(kSampleRate), uint8_t(kChannels)};
        stream = pa_stream_new(context, "Telvoria system sound", &sampleFormat, nullptr);
        if (!stream) {
            outage(Outage::recording, pa_strerror(pa_context_errno(context)));
            return;
        }
        pa_stream_set_state_callback(stream, &Pulse::onStreamState, this);
        pa_stream_set_read_callback(stream, &Pulse::onRead, this);
        pa_stream_set_moved_callback(stream, &Pulse::onMoved, this);
        pa_buffer_attr attr;
        attr.maxlength = uint32_t(-1);
        attr.tlength = attr.prebuf = attr.minreq = uint32_t(-1);
        attr.fragsize = kFragmentBytes;
        // Small fragments and a source latency adjusted to them keep the
        // capture's own delay near 10 ms; the timing updates let it be measured.
        const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE);
        pa_stream* attempt = stream;
        if (pa_stream_connect_record(attempt, kDefaultMonitor, &attr, flags) < 0 && stream == attempt) {
            outage(Outage::recording, pa_strerror(pa_context_errno(context)));
        }
    }

    void releaseStream() {
        if (!stream) return;
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_moved_callback(stream, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
        carry.clear();
        owner.setSource({});
    }

    void releaseContext() {
        if (!context) return;
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
        serverSeen = false;
    }

    // No sound for now: one line until sound flows again, then a new try in
    // a second.
    void outage(Outage kind, const std::string& reason) {
        std::string line;
        if (!outageLogged) {
            outageLogged = true;
            if (kind == Outage::recording) {
                line = "Telvoria audio WARN: cannot record the default output (" + reason + ") — video only, trying again";
            } else if (serverSeen) {
                line = "Telvoria audio WARN: sound server lost (" + reason + ") — video only until it returns";
            } else {
                line = "Telvoria audio WARN: no sound server (" + reason + ") — video only until one appears";
            }
        }
        // The line says what has happened: the source is gone by the time it is read.
        releaseStream();
        if (kind == Outage::server) releaseContext();
        if (!line.empty()) Log::line(line);
        scheduleRetry();
    }

    void scheduleRetry() {
        if (retryPending) return;
        retryPending = true;
        std::weak_ptr<PulseAudioCapture> weak = owner.weak_from_this();
        retry = owner.retryQueue_->postAfter(kRetryDelay, [weak] {
            if (auto self = weak.lock()) self->reconnect();
        });
    }

    void askDefaultOutput() {
        unrefOperation(pa_context_get_server_info(context, &Pulse::onServerInfo, this));
    }

    // The default output changed: record its monitor instead. Recent servers
    // move a stream opened on the default monitor themselves; older ones
    // leave it where it was.
    void follow(const std::string& monitor) {
        if (!stream || pa_stream_get_state(stream) != PA_STREAM_READY) return;
        const char* current = pa_stream_get_device_name(stream);
        if (current && monitor == current) return;
        unrefOperation(pa_context_move_source_output_by_name(context, pa_stream_get_index(stream), monitor.c_str(),
                                                              nullptr, nullptr));
    }

    // `waitingBytes`: what the stream held when this chunk was taken, the
    // chunk included; its oldest sample waited that long.
    void deliver(const uint8_t* data, size_t bytes, size_t waitingBytes) {
        noteDelay(waitingBytes);
        if (carry.empty() && bytes % kFrameBytes == 0 && reinterpret_cast<uintptr_t>(data) % alignof(float) == 0) {
            emit(reinterpret_cast<const float*>(data), bytes / sizeof(float));
            return;
        }
        carry.insert(carry.end(), data, data + bytes);
        const size_t whole = carry.size() / kFrameBytes * kFrameBytes;
        if (whole == 0) return;
        scratch.resize(whole / sizeof(float));
        std::memcpy(scratch.data(), carry.data(), whole);
        carry.erase(carry.begin(), carry.begin() + ptrdiff_t(whole));
        emit(scratch.data(), scratch.size());
    }

    // The capture's own delay: the source's latency and the hop from the
    // server, as the server last reported them, plus what waited in our
    // buffer. The sink's latency (the player's buffering before the sound is
    // heard) is not the capture's doing and is left out.
    void noteDelay(size_t waitingBytes) {
        const pa_timing_info* timing = pa_stream_get_timing_info(stream);
        if (!timing) return;
        const pa_usec_t waited = pa_bytes_to_usec(waitingBytes, pa_stream_get_sample_spec(stream));
        owner.captureDelay_.store(std::chrono::microseconds(timing->source_usec + timing->transport_usec + waited),
                                  std::memory_order_relaxed);
        owner.haveDelay_.store(true, std::memory_order_relaxed);
    }

    void emit(const float* samples, size_t count) {
        const MediaTime pts = mediaTimeOf(owner.clock_->now() - owner.captureDelay_.load(std::memory_order_relaxed));
        const uint64_t n = owner.buffers_.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n == 1 || n % kLogEvery == 0) {
            float peak = 0;
            for (size_t i = 0; i < count; ++i) peak = std::fmax(peak, std::fabs(samples[i]));
            char text[160];
            std::snprintf(text, sizeof text, "Telvoria audio cap buffers=%llu frames=%zu ch=%d nonInt=false peak=%.4f",
                          static_cast<unsigned long long>(n), count / kChannels, kChannels, double(peak));
            Log::line(text);
        }
        if (onAudio) onAudio(samples, count, pts);
    }

    static void onContextState(pa_context* c, void* userdata) {
        auto* p = static_cast<Pulse*>(userdata);
        switch (pa_context_get_state(c)) {
            case PA_CONTEXT_READY:
                p->serverSeen = true;
                pa_context_set_subscribe_callback(c, &Pulse::onEvent, p);
                unrefOperation(pa_context_subscribe(c, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr));
                p->createStream();
                break;
            case PA_CONTEXT_FAILED:
            case PA_CONTEXT_TERMINATED:
                p->outage(Outage::server, pa_strerror(pa_context_errno(c)));
                break;
            default:
                break;
        }
    }

    static void onStreamState(pa_stream* s, void* userdata) {
        auto* p = static_cast<Pulse*>(userdata);
        switch (pa_stream_get_state(s)) {
            case PA_STREAM_READY: {
                const char* device = pa_stream_get_device_name(s);
                p->owner.setSource(device ? device : "");
                const pa_buffer_attr* attr = pa_stream_get_buffer_attr(s);
                Log::line("Telvoria capture audio ON sampleRate=48000 channels=2 source=" +
                          std::string(device ? device : "?") +
                          " fragmentBytes=" + std::to_string(attr ? attr->fragsize : 0));
                p->outageLogged = false;
                // The default may have changed between asking and getting the stream.
                p->askDefaultOutput();
                break;
            }
            case PA_STREAM_FAILED:
                p->outage(Outage::recording, pa_strerror(pa_context_errno(pa_stream_get_context(s))));
                break;
            default:
                break;
        }
    }

    static void onRead(pa_stream* s, size_t, void* userdata) {
        auto* p = static_cast<Pulse*>(userdata);
        for (size_t waiting = pa_stream_readable_size(s); waiting > 0 && waiting != size_t(-1);
             waiting = pa_stream_readable_size(s)) {
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
            // No data with a length is a hole the server could not fill: skipped.
            if (data) p->deliver(static_cast<const uint8_t*>(data), bytes, waiting);
            pa_stream_drop(s);
        }
    }

    static void onMoved(pa_stream* s, void* userdata) {
        const char* device = pa_stream_get_device_name(s);
        static_cast<Pulse*>(userdata)->owner.setSource(device ? device : "");
        Log::line("Telvoria audio: now recording " + std::string(device ? device : "?"));
    }

    static void onEvent(pa_context*, pa_subscription_event_type_t type, uint32_t, void* userdata) {
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
        static_cast<Pulse*>(userdata)->askDefaultOutput();
    }

    static void onServerInfo(pa_context* c, const pa_server_info* info, void* userdata) {
        if (!info || !info->default_sink_name) return;
        unrefOperation(pa_context_get_sink_info_by_name(c, info->default_sink_name, &Pulse::onDefaultSink, userdata));
    }

    static void onDefaultSink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
        if (eol || !info || !info->monitor_source_name) return;
        static_cast<Pulse*>(userdata)->follow(info->monitor_source_name);
    }
};

PulseAudioCapture::PulseAudioCapture(std::shared_ptr<const Clock> clock, TaskQueuePtr retryQueue)
    : clock_(std::move(clock)), retryQueue_(std::move(retryQueue)) {}

PulseAudioCapture::~PulseAudioCapture() { stop(); }

void PulseAudioCapture::start(OnAudio onAudio) {
    MutexLock lock(lifecycle_);
    if (pulse_) return;
    auto pulse = std::make_unique<Pulse>(*this, std::move(onAudio));
    pulse->loop = pa_threaded_mainloop_new();
    if (!pulse->loop) {
        Log::line("Telvoria audio WARN: cannot start the sound client — video only");
        return;
    }
    // The library's own thread, where the buffers are delivered. The kernel
    // keeps 15 bytes of a thread's name and the library cuts a longer one at
    // its end: this one is shown whole.
    pa_threaded_mainloop_set_name(pulse->loop, "libpulse");
    if (pa_threaded_mainloop_start(pulse->loop) < 0) {
        pa_threaded_mainloop_free(pulse->loop);
        Log::line("Telvoria audio WARN: cannot start the sound client — video only");
        return;
    }
    pa_threaded_mainloop_lock(pulse->loop);
    pulse->connect();
    pa_threaded_mainloop_unlock(pulse->loop);
    pulse_ = std::move(pulse);
}

void PulseAudioCapture::reconnect() {
    MutexLock lock(lifecycle_);
    if (!pulse_) return;
    pa_threaded_mainloop_lock(pulse_->loop);
    pulse_->retryPending = false;
    if (!pulse_->context) {
        pulse_->connect();
    } else if (!pulse_->stream && pa_context_get_state(pulse_->context) == PA_CONTEXT_READY) {
        pulse_->createStream();
    }
    pa_threaded_mainloop_unlock(pulse_->loop);
}

void PulseAudioCapture::stop() {
    std::unique_ptr<Pulse> pulse;
    {
        MutexLock lock(lifecycle_);
        pulse = std::move(pulse_);
    }
    if (!pulse) return;
    pa_threaded_mainloop_lock(pulse->loop);
    if (pulse->retry) pulse->retry->cancel();
    pulse->releaseStream();
    pulse->releaseContext();
    pa_threaded_mainloop_unlock(pulse->loop);
    // Joins the library's thread: no callback runs after this.
    pa_threaded_mainloop_stop(pulse->loop);
    pa_threaded_mainloop_free(pulse->loop);
}

std::optional<Duration> PulseAudioCapture::captureDelay() const {
    if (!haveDelay_.load(std::memory_order_relaxed)) return std::nullopt;
    return captureDelay_.load(std::memory_order_relaxed);
}

void PulseAudioCapture::setSource(std::string name) {
    MutexLock lock(sourceMutex_);
    source_ = std::move(name);
}

std::string PulseAudioCapture::sourceName() const {
    MutexLock lock(sourceMutex_);
    return source_;
}

std::shared_ptr<SystemAudioCapturing> PulseAudioCaptureFactory::make() {
    MutexLock lock(mutex_);
    if (!retryQueue_) retryQueue_ = queues_->createQueue(TELVORIA_BUNDLE_PREFIX ".capture.audio.retry");
    return std::make_shared<PulseAudioCapture>(clock_, retryQueue_);
}

}  // namespace telvoria
