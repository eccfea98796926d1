#pragma once
// Plays a JitterBuffer through the sound server (PulseAudio, or PipeWire's
// server for it): a playback stream whose write callback pulls from the
// buffer, asking the server for about 20 ms of its own buffering.
//
// Thread: start and stop on the owner's thread; the stream callbacks run on
// the `libpulse` thread, which touches only the JitterBuffer (thread-safe).

#include <memory>
#include <optional>
#include <string>

#include "JitterBuffer.h"

namespace telvoria::tv {

class PulsePlayback {
public:
    explicit PulsePlayback(JitterBuffer& buffer);
    ~PulsePlayback();
    PulsePlayback(const PulsePlayback&) = delete;
    PulsePlayback& operator=(const PulsePlayback&) = delete;

    // Connects and starts the stream; why not, when there is no sound server.
    std::optional<std::string> start(const std::string& applicationName);
    void stop();
    bool playing() const { return pulse_ != nullptr; }
    // The server's latency for what is written now (µs), when known.
    std::optional<uint64_t> latencyUs() const;

    struct Pulse;

private:
    JitterBuffer& buffer_;
    std::unique_ptr<Pulse> pulse_;
};

}  // namespace telvoria::tv
