/*
 * Sends and receives one receiver's datagrams over a connected UDP socket on asio, with all socket
 * state touched only on the transport's own I/O queue. Public calls post their work there through
 * weak pointers, so work for a destroyed transport is dropped. flow_ numbers each socket's life:
 * openFlow closes the old socket, then connects at once or resolves the name first; startFlow
 * posts becomeReady or fail, and every completion compares its flow number so results of an older
 * socket are ignored. Datagrams sent before ready wait in a bounded pending_ queue, frames pass
 * through outgoing_ for pacing and repeated copies, and each failure schedules a reconnect unless
 * stopped.
 */
#include "net/UdpTransport.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <asio/error.hpp>
#include <cerrno>

#include "core/Check.h"
#include "core/Log.h"

namespace telvoria {

using asio::ip::udp;

namespace {
constexpr size_t kReceiveBufferSize = 65536;

// A refusal may come as asio's own error value or as the generic errc, so both are compared.
bool isRefused(const std::error_code& ec) {
    return ec == asio::error::connection_refused || ec == std::errc::connection_refused;
}
}  // namespace

std::shared_ptr<UdpTransport> UdpTransport::create(uint16_t localPort, TaskQueueFactory& queues,
                                                   std::shared_ptr<const Clock> clock) {
    // Each transport gets its own I/O queue, whose context owns the socket and resolver.
    auto queue = queues.createIoQueue(TELVORIA_BUNDLE_PREFIX ".udp");
    return std::shared_ptr<UdpTransport>(new UdpTransport(localPort, std::move(queue), std::move(clock)));
}

UdpTransport::UdpTransport(uint16_t localPort, std::shared_ptr<IoQueue> queue, std::shared_ptr<const Clock> clock)
    : queue_(std::move(queue)), queueBase_(queue_), clock_(std::move(clock)), localPort_(localPort) {
    receiveBuffer_.resize(kReceiveBufferSize);
}

// Calling sync from a task already on the queue would wait on itself, so release runs in place
// there.
UdpTransport::~UdpTransport() {
    // The socket and resolver belong to the queue's io_context: close them
    // there unless we are already on it (the last owner may be a task of ours).
    auto release = [this] {
        if (reconnectWorkItem_) reconnectWorkItem_->cancel();
        resolver_.reset();
        socket_.reset();
    };
    if (queue_->isCurrent()) {
        release();
    } else {
        queue_->sync(release);
    }
}

// Runs work on the queue only if the transport still exists when the task runs.
void UdpTransport::onQueue(std::function<void(UdpTransport&)> work) {
    std::weak_ptr<UdpTransport> weak = weak_from_this();
    queue_->post([weak, work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

void UdpTransport::setOnDatagram(OnDatagram callback) {
    onQueue([callback = std::move(callback)](UdpTransport& self) mutable { self.onDatagram_ = std::move(callback); });
}

void UdpTransport::setOnReady(OnReady callback) {
    onQueue([callback = std::move(callback)](UdpTransport& self) mutable { self.onReady_ = std::move(callback); });
}

void UdpTransport::connect(const std::string& host, uint16_t port, std::shared_ptr<TransportListener> listener) {
    // The listener is kept by these callbacks; they report the host passed to connect, not the
    // peer endpoint text.
    setOnDatagram([listener, host](ByteView bytes, const std::string&) {
        listener->datagramReceived(host, bytes);
    });
    setOnReady([listener, host] {
        listener->transportReady(host);
    });
    // The callbacks are posted before the open, so they are in place by the time the flow can
    // receive or become ready.
    connect(host, port);
}

void UdpTransport::connect(const std::string& host, uint16_t port) {
    {
        MutexLock lock(remoteHostMutex_);
        // Set at once, not on the queue, so remoteHost() answers right after connect returns.
        remoteHost_ = host;
    }
    onQueue([host, port](UdpTransport& self) {
        // Clearing stopped_ lets a stopped transport be connected again; the target is recorded
        // for later reconnects.
        self.stopped_ = false;
        self.reconnectHost_ = host;
        self.reconnectPort_ = port;
        self.openFlow(host, port);
    });
}

void UdpTransport::setReady(bool ready) {
    TELVORIA_DCHECK_RUN_ON(queue_);
    ready_ = ready;
    // The atomic copy serves readers off the queue; ready_ is the queue's own view.
    readyForReaders_.store(ready, std::memory_order_release);
}

void UdpTransport::send(Datagram datagram) {
    std::weak_ptr<UdpTransport> weak = weak_from_this();
    queue_->post([weak, datagram = std::move(datagram)]() mutable {
        if (auto self = weak.lock()) self->deliver(std::move(datagram));
    });
}

void UdpTransport::sendFrame(Frame datagrams, size_t pauseEvery) {
    // A null or empty frame posts nothing.
    if (!datagrams || datagrams->empty()) return;
    std::weak_ptr<UdpTransport> weak = weak_from_this();
    queue_->post([weak, datagrams = std::move(datagrams), pauseEvery] {
        if (auto self = weak.lock()) self->deliverFrame(*datagrams, pauseEvery);
    });
}

void UdpTransport::stop() {
    std::weak_ptr<UdpTransport> weak = weak_from_this();
    queue_->post([weak] {
        auto self = weak.lock();
        if (!self) return;
        // stopped_ is set first so a reconnect timer that fires anyway returns without opening.
        self->stopped_ = true;
        if (self->reconnectWorkItem_) self->reconnectWorkItem_->cancel();
        self->reconnectWorkItem_.reset();
        self->setReady(false);
        self->pending_.clear();
        self->outgoing_.clear();
        self->closeFlow();
    });
}

std::string UdpTransport::remoteHost() const {
    MutexLock lock(remoteHostMutex_);
    return remoteHost_;
}

void UdpTransport::closeFlow() {
    TELVORIA_DCHECK_RUN_ON(queue_);
    // Every completion holding the old number now returns without acting.
    ++flow_;  // completions of the old socket become stale
    if (resolver_) resolver_->cancel();
    resolver_.reset();
    if (socket_) {
        std::error_code ignored;
        socket_->close(ignored);
    }
    socket_.reset();
    setReady(false);
}

void UdpTransport::openFlow(const std::string& host, uint16_t port) {
    TELVORIA_DCHECK_RUN_ON(queue_);
    // Any scheduled reconnect is cancelled, since this open replaces it.
    if (reconnectWorkItem_) reconnectWorkItem_->cancel();
    reconnectWorkItem_.reset();
    closeFlow();
    {
        MutexLock lock(remoteHostMutex_);
        remoteHost_ = host;
    }
    // Datagrams left waiting from an earlier flow are dropped rather than sent on the new one.
    pending_.clear();
    // Read after closeFlow's increment, so this is the new flow's number.
    const uint64_t flow = flow_;
    socket_ = std::make_unique<udp::socket>(queue_->context());

    std::error_code ec;
    // A literal address needs no resolver.
    const auto address = asio::ip::make_address(host, ec);
    if (!ec) {
        startFlow(flow, udp::endpoint(address, port));
        return;
    }
    // A host name: resolve it first; the flow starts when the answer comes.
    resolver_ = std::make_unique<udp::resolver>(queue_->context());
    std::weak_ptr<UdpTransport> weak = weak_from_this();
    // Only IPv4 results are asked for, and the first one is used.
    resolver_->async_resolve(udp::v4(), host, std::to_string(port),
                             [weak, flow](const std::error_code& rec, udp::resolver::results_type results) {
                                 auto self = weak.lock();
                                 // A cancelled lookup (from closeFlow) is neither a failure nor a
                                 // start.
                                 if (!self || flow != self->flow_ || rec == asio::error::operation_aborted) return;
                                 if (rec || results.empty()) {
                                     self->fail(flow, rec ? rec.message() : "no address for host");
                                     return;
                                 }
                                 self->startFlow(flow, results.begin()->endpoint());
                             });
}

void UdpTransport::startFlow(uint64_t flow, const udp::endpoint& endpoint) {
    TELVORIA_DCHECK_RUN_ON(queue_);
    std::error_code ec;
    // Each step runs only if the previous one succeeded, so ec holds the first failure.
    socket_->open(endpoint.protocol(), ec);
    if (!ec) socket_->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) socket_->connect(endpoint, ec);
    // Let connect() return before the state changes, as a started flow would.
    std::weak_ptr<UdpTransport> weak = weak_from_this();
    const std::string error = ec ? ec.message() : std::string();
    queue_->post([weak, flow, error] {
        auto self = weak.lock();
        if (!self || flow != self->flow_) return;
        if (!error.empty()) {
            self->fail(flow, error);
        } else {
            self->becomeReady(flow);
        }
    });
    // Receiving starts at once, before becomeReady runs; the peer text names the endpoint for the
    // datagram callback.
    if (!ec) {
        peerEndpoint_ = endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
        armReceive(flow);
    }
}

void UdpTransport::becomeReady(uint64_t flow) {
    TELVORIA_DCHECK_RUN_ON(queue_);
    // Queued datagrams are flushed in arrival order, and onReady runs only afterwards, so the
    // listener's first sends follow them.
    if (flow != flow_ || !socket_) return;
    setReady(true);
    std::deque<Datagram> taken;
    taken.swap(pending_);
    readyLog_.line(clock_->now(), "Telvoria UDP ready — flushing " + std::to_string(taken.size()) +
                                              " queued datagrams");
    for (const auto& d : taken) sendNow(d);
    if (onReady_) onReady_();
}

// Clears both queues and closes the socket, then retries after kReconnectDelay through
// scheduleReconnect.
void UdpTransport::fail(uint64_t flow, const std::string& error) {
    TELVORIA_DCHECK_RUN_ON(queue_);
    if (flow != flow_) return;
    setReady(false);
    failedLog_.line(clock_->now(), "Telvoria UDP failed: " + error);
    pending_.clear();
    outgoing_.clear();
    // The failed socket is finished, but the flow object stays until the
    // reconnection replaces it: sends in between queue up and are dropped then.
    ++flow_;
    std::error_code ignored;
    if (socket_) socket_->close(ignored);
    scheduleReconnect("failed");
}

void UdpTransport::scheduleReconnect(const std::string& reason) {
    TELVORIA_DCHECK_RUN_ON(queue_);
    // No reconnect after stop, or when connect was never called.
    if (stopped_ || reconnectHost_.empty()) return;
    if (reconnectWorkItem_) reconnectWorkItem_->cancel();
    const std::string host = reconnectHost_;
    const uint16_t port = reconnectPort_;
    std::weak_ptr<UdpTransport> weak = weak_from_this();
    reconnectWorkItem_ = queue_->postAfter(kReconnectDelay, [weak, reason, host, port] {
        auto self = weak.lock();
        if (!self || self->stopped_) return;
        self->reconnectLog_.line(self->clock_->now(), "Telvoria UDP reconnect (" + reason + ") → " + host);
        self->openFlow(host, port);
    });
}

void UdpTransport::armReceive(uint64_t flow) {
    TELVORIA_DCHECK_RUN_ON(queue_);
    std::weak_ptr<UdpTransport> weak = weak_from_this();
    // One receive at a time into the single shared buffer, so the view handed to onDatagram_ is
    // valid only during that call.
    socket_->async_receive(asio::buffer(receiveBuffer_), [weak, flow](const std::error_code& ec, size_t n) {
        auto self = weak.lock();
        if (!self || flow != self->flow_) return;
        if (ec) {
            // The loop ends for this flow; a refused port fails it.
            if (ec != asio::error::operation_aborted) self->fail(flow, ec.message());
            return;
        }
        if (n > 0 && self->onDatagram_) {
            self->onDatagram_(ByteView(self->receiveBuffer_.data(), n), self->peerEndpoint_);
        }
        // Re-armed only if the callback did not fail or replace the flow meanwhile.
        if (flow == self->flow_ && self->socket_) self->armReceive(flow);
    });
}

void UdpTransport::deliver(Datagram datagram) {
    TELVORIA_DCHECK_RUN_ON(queue_);
    if (!socket_) return;  // never connected, or stopped
    if (ready_) {
        // While a paced frame is waiting, a plain datagram joins its queue so it is not sent ahead
        // of it.
        if (pausing_) {
            outgoing_.push_back({std::move(datagram), false});  // behind the paced frame
        } else {
            sendNow(datagram);
        }
        return;
    }
    // At most kMaxPending datagrams wait; beyond that they are dropped, with the drop logged at
    // most once a second.
    if (pending_.size() >= kMaxPending) {
        const MonoTime now = clock_->now();
        if (!pendingFullLoggedAt_ || now - *pendingFullLoggedAt_ >= 1s) {
            pendingFullLoggedAt_ = now;
            Log::line("Telvoria UDP pending full — dropping (socket not ready)");
        }
        return;
    }
    pending_.push_back(std::move(datagram));
}

void UdpTransport::deliverFrame(const std::vector<Datagram>& datagrams, size_t pauseEvery) {
    TELVORIA_DCHECK_RUN_ON(queue_);
    if (!socket_) return;
    if (!ready_) {
        // Not ready: each datagram goes through deliver once, without pacing or copies.
        for (const auto& d : datagrams) deliver(d);
        return;
    }
    const int copies = frameCopies();
    for (int copy = 0; copy < copies; ++copy) {
        for (size_t i = 0; i < datagrams.size(); ++i) {
            // With pauseEvery 4 and 10 datagrams, i = 4 and 8 pause, giving runs of indices 0–4,
            // 5–8 and 9; index 0 and the last datagram never pause here.
            const bool pauseAfter = pauseEvery > 0 && i > 0 && i % pauseEvery == 0 && i + 1 < datagrams.size();
            // Each further copy follows after a pause, so a short burst of loss rarely takes them all.
            outgoing_.push_back({datagrams[i], pauseAfter || (copy + 1 < copies && i + 1 == datagrams.size())});
        }
    }
    // While paused, the new entries wait for the pending timer.
    if (!pausing_) sendOutgoing();
}

void UdpTransport::repeatFramesUntil(int copies, MonoTime until) {
    // Packs the end time in microseconds above two low bits that hold the copy count (1 to 3), so
    // both change in one atomic store; copies 5 becomes 3.
    const uint64_t clamped = uint64_t(std::clamp(copies, 1, kMaxFrameCopies));
    frameCopies_.store((wireMicros(until) << 2) | clamped, std::memory_order_relaxed);
}

int UdpTransport::frameCopies() const {
    const uint64_t packed = frameCopies_.load(std::memory_order_relaxed);
    // A never-set value (0) or a passed end time means one copy.
    return packed != 0 && wireMicros(clock_->now()) < (packed >> 2) ? int(packed & 3) : 1;
}

void UdpTransport::sendOutgoing() {
    TELVORIA_DCHECK_RUN_ON(queue_);
    std::vector<Datagram> run;
    bool pause = false;
    // Takes entries up to and including the first one marked pauseAfter and sends them as one run.
    while (!outgoing_.empty() && !pause) {
        pause = outgoing_.front().pauseAfter;
        run.push_back(std::move(outgoing_.front().datagram));
        outgoing_.pop_front();
    }
    sendRun(std::move(run));
    // No pause when the marked entry was the last; otherwise the rest follows after kPacePause.
    pausing_ = pause && !outgoing_.empty();
    if (!pausing_) return;
    std::weak_ptr<UdpTransport> weak = weak_from_this();
    // The flow is captured now, so if the flow failed or stopped before the timer fires nothing
    // more is sent.
    queue_->postAfter(kPacePause, [weak, flow = flow_] {
        auto self = weak.lock();
        if (!self) return;
        self->pausing_ = false;
        // A flow that failed or stopped meanwhile dropped what was waiting.
        if (flow == self->flow_ && self->ready_) self->sendOutgoing();
    });
}

// Sends through sendmmsg in batches of up to 64 without blocking; whatever the socket could not
// take goes through sendNow.
void UdpTransport::sendRun(std::vector<Datagram> run) {
    TELVORIA_DCHECK_RUN_ON(queue_);
    if (!socket_) return;
    constexpr size_t kBatch = 64;
    size_t sent = 0;
    while (sent < run.size()) {
        const size_t count = std::min(kBatch, run.size() - sent);
        std::array<mmsghdr, kBatch> messages{};
        std::array<iovec, kBatch> parts{};
        for (size_t i = 0; i < count; ++i) {
            const Datagram& d = run[sent + i];
            parts[i] = {const_cast<uint8_t*>(d.data()), d.size()};
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::sendmmsg(socket_->native_handle(), messages.data(), unsigned(count), MSG_DONTWAIT);
        if (n > 0) {
            sent += size_t(n);
            continue;
        }
        // A return of 0 is treated like a full buffer.
        const int error = n < 0 ? errno : EAGAIN;
        if (error == EINTR) continue;
        // A refused port fails the flow, and the rest of the run is dropped with it.
        if (error == ECONNREFUSED) {
            fail(flow_, std::error_code(error, std::system_category()).message());
            return;
        }
        if (error != EAGAIN && error != EWOULDBLOCK) {
            ++sent;  // like a lost datagram: the rest still goes
            continue;
        }
        // Unsent datagrams fall through to sendNow, whose async sends wait for buffer room.
        break;  // the socket's buffer is full: the rest waits for room
    }
    for (; sent < run.size(); ++sent) sendNow(run[sent]);
}

void UdpTransport::sendNow(const Datagram& datagram) {
    TELVORIA_DCHECK_RUN_ON(queue_);
    std::weak_ptr<UdpTransport> weak = weak_from_this();
    const uint64_t flow = flow_;
    // keep holds the datagram in the handler for the life of the send; callers check socket_
    // before calling.
    socket_->async_send(asio::buffer(datagram.data(), datagram.size()),
                        [weak, flow, keep = datagram](const std::error_code& ec, size_t) {
                            // Send errors are not reported, except a refused port:
                            // the kernel hands that error to whichever call comes
                            // first, and it means the flow has failed.
                            if (!ec || !isRefused(ec)) return;
                            if (auto self = weak.lock()) self->fail(flow, ec.message());
                        });
}

}  // namespace telvoria
