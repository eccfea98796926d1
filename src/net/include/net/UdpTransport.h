#pragma once
// The link to one receiver: a connected UDP socket on its own serial queue,
// with a bounded queue of datagrams that wait while the link is not ready,
// reconnection 0.35 s after a failure, and a receive loop that hands every
// non-empty datagram to the owner. It moves opaque bytes and knows nothing of
// the protocol.
//
// States: created (no socket) -> connect -> starting -> ready -> (failed ->
// reconnect after 0.35 s -> starting ...) ; stop -> stopped, everything dropped.
// A connected UDP socket is ready as soon as connect() succeeds; an ICMP
// port-unreachable surfaces as ECONNREFUSED on a later send or receive and
// fails the flow.

#include <atomic>
#include <asio/ip/udp.hpp>
#include <deque>
#include <optional>

#include "core/AsioQueues.h"
#include "core/Bytes.h"
#include "core/Clock.h"
#include "core/LogThrottle.h"
#include "core/ThreadAnnotations.h"
#include "media/Transport.h"

namespace telvoria {

class UdpTransport final : public Transport, public std::enable_shared_from_this<UdpTransport> {
public:
    static constexpr size_t kMaxPending = 512;
    static constexpr Duration kReconnectDelay = 350ms;
    static constexpr Duration kPacePause = 1ms;
    // A refused port fails, reconnects and gets ready every 0.35 s for as
    // long as it lasts: each of those lines at most once per this, with a count.
    static constexpr Duration kStateLogPeriod = 5s;

    // Called on the transport's queue with the bytes and the remote endpoint.
    using OnDatagram = std::function<void(ByteView bytes, const std::string& remoteEndpoint)>;
    using OnReady = std::function<void()>;

    static std::shared_ptr<UdpTransport> create(uint16_t localPort, TaskQueueFactory& queues,
                                                std::shared_ptr<const Clock> clock);
    ~UdpTransport() override;

    // Install before connect; they are called on the transport's queue. Like
    // connect, they are queued (in order), never waited for.
    void setOnDatagram(OnDatagram callback);
    void setOnReady(OnReady callback);

    // Starts the flow on the transport's queue; remoteHost() tells the host at once.
    void connect(const std::string& host, uint16_t port);
    // The same, with what the transport hears going to `listener`.
    void connect(const std::string& host, uint16_t port, std::shared_ptr<TransportListener> listener) override;
    // Any thread: whether the flow was ready when last seen from its queue.
    bool isReady() const override { return readyForReaders_.load(std::memory_order_acquire); }
    // Asynchronous: deliver now, queue while not ready, or drop. Never blocks.
    void send(Datagram datagram) override;
    void send(Bytes bytes) { send(Datagram(std::move(bytes))); }
    // Asynchronous: a whole frame's datagrams as one task on the transport's
    // queue. With pauseEvery > 0 the transport waits kPacePause (on its own
    // timer, never blocking its queue) after every pauseEvery datagrams past
    // the first one, so a keyframe does not arrive as one burst; whatever is
    // sent in the meantime goes out behind the rest of the frame.
    void sendFrame(Frame datagrams, size_t pauseEvery = 0) override;
    // Any thread: until `until`, every frame goes out
    // `copies` times (1 to kMaxFrameCopies), each copy after a pause, for a
    // receiver that reports loss (it keeps the first copy of each fragment
    // and ignores the others). A lost datagram then costs a frame only when
    // every copy of it is lost.
    void repeatFramesUntil(int copies, MonoTime until) override;
    // Asynchronous: stop, cancel any reconnection, drop everything.
    void stop() override;

    // The host of the flow being opened or open; readable from any thread.
    std::string remoteHost() const override;
    uint16_t localPort() const { return localPort_; }
    const TaskQueuePtr& queue() const { return queueBase_; }

private:
    UdpTransport(uint16_t localPort, std::shared_ptr<IoQueue> queue, std::shared_ptr<const Clock> clock);

    void onQueue(std::function<void(UdpTransport&)> work);

    // Everything below runs on queue_.
    void setReady(bool ready);
    void openFlow(const std::string& host, uint16_t port);
    void startFlow(uint64_t flow, const asio::ip::udp::endpoint& endpoint);
    void becomeReady(uint64_t flow);
    void fail(uint64_t flow, const std::string& error);
    void closeFlow();
    void scheduleReconnect(const std::string& reason);
    void armReceive(uint64_t flow);
    int frameCopies() const;
    void deliver(Datagram datagram);
    void deliverFrame(const std::vector<Datagram>& datagrams, size_t pauseEvery);
    // Sends the datagrams waiting in outgoing_ up to the next pause, then
    // arms the pause's timer.
    void sendOutgoing();
    void sendNow(const Datagram& datagram);
    // Sends a run of datagrams with as few system calls as the kernel allows;
    // what the socket cannot take at once goes through asynchronous sends.
    void sendRun(std::vector<Datagram> run);

    const std::shared_ptr<IoQueue> queue_;
    const TaskQueuePtr queueBase_;
    const std::shared_ptr<const Clock> clock_;
    const uint16_t localPort_;

    // Confined to queue_.
    std::unique_ptr<asio::ip::udp::socket> socket_;
    std::unique_ptr<asio::ip::udp::resolver> resolver_;
    uint64_t flow_ = 0;  // generation of the current flow; stale completions are ignored
    bool ready_ = false;
    std::atomic<bool> readyForReaders_{false};  // ready_, published for other threads
    std::deque<Datagram> pending_;
    // Datagrams behind a pacing pause (ready only); `pauseAfter` marks where
    // the next pause falls.
    struct Outgoing {
        Datagram datagram;
        bool pauseAfter = false;
    };
    std::deque<Outgoing> outgoing_;
    bool pausing_ = false;
    std::optional<MonoTime> pendingFullLoggedAt_;
    LogThrottle readyLog_{kStateLogPeriod};
    LogThrottle failedLog_{kStateLogPeriod};
    LogThrottle reconnectLog_{kStateLogPeriod};
    std::string reconnectHost_;
    uint16_t reconnectPort_ = 9400;
    TaskHandlePtr reconnectWorkItem_;
    bool stopped_ = false;
    OnDatagram onDatagram_;
    OnReady onReady_;
    std::string peerEndpoint_;
    std::vector<uint8_t> receiveBuffer_;

    mutable Mutex remoteHostMutex_;
    std::string remoteHost_ TELVORIA_GUARDED_BY(remoteHostMutex_);
    // The copies and their end time, packed as (end in microseconds << 2) | copies so
    // that both change at once.
    std::atomic<uint64_t> frameCopies_{0};
};

// UDP transports from local port `localPort`, each on a queue of its own.
class UdpTransportFactory final : public TransportFactory {
public:
    UdpTransportFactory(uint16_t localPort, std::shared_ptr<TaskQueueFactory> queues, std::shared_ptr<const Clock> clock)
        : localPort_(localPort), queues_(std::move(queues)), clock_(std::move(clock)) {}
    std::shared_ptr<Transport> create() override { return UdpTransport::create(localPort_, *queues_, clock_); }

private:
    uint16_t localPort_;
    std::shared_ptr<TaskQueueFactory> queues_;
    std::shared_ptr<const Clock> clock_;
};

}  // namespace telvoria
