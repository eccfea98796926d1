#pragma once
// What the session needs of the link to one receiver: datagrams out, each
// frame's datagrams as one hand-over (paced and repeated as asked), and
// datagrams in. The UDP transport implements it; session tests use a fake.
// A transport moves opaque bytes and knows nothing of the protocol.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Bytes.h"
#include "core/Time.h"

namespace telvoria {

// Receives what one transport hears, on that transport's own queue.
class TransportListener {
public:
    virtual ~TransportListener() = default;
    // A non-empty datagram from the receiver at `host`, valid only during the call.
    virtual void datagramReceived(const std::string& host, ByteView bytes) = 0;
    // The link to `host` became ready: the first time, and again after each failure.
    virtual void transportReady(const std::string& host) = 0;
};

class Transport {
public:
    using Frame = std::shared_ptr<const std::vector<Datagram>>;
    // Copies of a frame at most, for a receiver that reports loss.
    static constexpr int kMaxFrameCopies = 3;

    virtual ~Transport() = default;

    // Opens the link to host:port; what it hears goes to `listener`, which
    // the transport keeps (a listener holds its own owner weakly).
    // Asynchronous; remoteHost() tells the host at once.
    virtual void connect(const std::string& host, uint16_t port, std::shared_ptr<TransportListener> listener) = 0;
    // Any thread: whether the link was ready when last seen from its queue.
    virtual bool isReady() const = 0;
    // Asynchronous: delivered now, queued while not ready, or dropped. Never blocks.
    virtual void send(Datagram datagram) = 0;
    // Asynchronous: a whole frame's datagrams as one task; with pauseEvery > 0
    // a short pause after every pauseEvery datagrams past the first.
    virtual void sendFrame(Frame datagrams, size_t pauseEvery) = 0;
    // Any thread: until `until`, every frame goes out `copies` times
    // (1 to kMaxFrameCopies), each copy after a pause.
    virtual void repeatFramesUntil(int copies, MonoTime until) = 0;
    // Asynchronous: stop, drop everything.
    virtual void stop() = 0;
    // The host of the link being opened or open; any thread.
    virtual std::string remoteHost() const = 0;
};

class TransportFactory {
public:
    virtual ~TransportFactory() = default;
    // A transport not connected yet.
    virtual std::shared_ptr<Transport> create() = 0;
};

}  // namespace telvoria
