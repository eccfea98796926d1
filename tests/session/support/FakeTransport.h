#pragma once
// A transport that keeps what it is handed, a factory of such transports
// whose links end at receivers the test plays, and a mailbox that keeps what
// it is told, for tests of the session's parts in simulated time: the test
// plays the network (readiness, failures, datagrams from the receiver) itself.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/SimulatedTime.h"
#include "media/Transport.h"
#include "session/RunNotice.h"

namespace telvoria::test {

class FakeTransport;

// A receiver as a test plays it, at one host: what the transports to that
// host delivered, oldest first, and replies through the transport that
// delivered last, as a receiver answers the address a datagram came from.
// Any thread.
class FakePeer {
public:
    explicit FakePeer(std::string host) : host_(std::move(host)) {}
    FakePeer(const FakePeer&) = delete;
    FakePeer& operator=(const FakePeer&) = delete;

    const std::string& address() const { return host_; }
    // The next datagram delivered and not yet taken.
    std::optional<Bytes> receive() {
        std::lock_guard lock(mutex_);
        if (inbox_.empty()) return std::nullopt;
        Bytes next = std::move(inbox_.front());
        inbox_.pop_front();
        return next;
    }
    // False when no transport has delivered here yet or its link is down
    // now: a reply to a closed socket is lost.
    bool replyToLast(const Bytes& bytes);

    // The transport's side.
    void arrive(const std::shared_ptr<FakeTransport>& from, const Datagram& datagram) {
        std::lock_guard lock(mutex_);
        inbox_.push_back(datagram.toBytes());
        last_ = from;
    }

private:
    const std::string host_;
    std::mutex mutex_;
    std::deque<Bytes> inbox_;
    std::weak_ptr<FakeTransport> last_;
};

// The receivers at the far end of a factory's transports, one per host,
// made on first use and kept for the network's life. Any thread.
class FakeNetwork {
public:
    FakePeer& peer(const std::string& host) {
        std::lock_guard lock(mutex_);
        auto& slot = peers_[host];
        if (!slot) slot = std::make_unique<FakePeer>(host);
        return *slot;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<FakePeer>> peers_;
};

class FakeTransport final : public Transport, public std::enable_shared_from_this<FakeTransport> {
public:
    struct SentFrame {
        Frame datagrams;
        size_t pauseEvery = 0;
    };
    // As many datagrams as a link that is not ready holds back; the rest are dropped.
    static constexpr size_t kMaxWaiting = 512;

    void connect(const std::string& host, uint16_t, std::shared_ptr<TransportListener> listener) override {
        {
            std::lock_guard lock(mutex_);
            host_ = host;
            listener_ = std::move(listener);
            connected_ = true;
            stopped_ = false;
        }
        // A connected UDP socket is ready at once; a linked fake plays that.
        if (network_) becomeReady();
    }
    bool isReady() const override {
        std::lock_guard lock(mutex_);
        return ready_;
    }
    void send(Datagram datagram) override {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        sent_.push_back(datagram);
        carry(datagram);
    }
    // Each frame reaches the peer once: the pacing and the copies a lossy
    // receiver asks for are the real transport's own, tested with it.
    void sendFrame(Frame datagrams, size_t pauseEvery) override {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        sent_.insert(sent_.end(), datagrams->begin(), datagrams->end());
        for (const auto& d : *datagrams) carry(d);
        frames_.push_back({std::move(datagrams), pauseEvery});
    }
    void repeatFramesUntil(int copies, MonoTime until) override {
        std::lock_guard lock(mutex_);
        copies_ = copies;
        repeatUntil_ = until;
    }
    void stop() override {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        ready_ = false;
        waiting_.clear();
    }
    std::string remoteHost() const override {
        std::lock_guard lock(mutex_);
        return host_;
    }

    // The test's side.
    // A transport on its own: it delivers nowhere and its listener hears
    // the test's calls at once, on the test's thread.
    explicit FakeTransport(std::string host = {}) : host_(std::move(host)) {}
    // A transport of a FakeTransportFactory: its listener hears on `queue`,
    // as a real transport's hears on the transport's own queue, and what it
    // sends reaches the peer at its host while its link is ready; until then
    // it waits, as on a real link.
    FakeTransport(TaskQueuePtr queue, std::shared_ptr<FakeNetwork> network)
        : queue_(std::move(queue)), network_(std::move(network)) {}

    // The link gets ready (again): what waited goes out first, then the listener hears of it.
    void becomeReady() {
        onQueue([](FakeTransport& self) {
            std::shared_ptr<TransportListener> listener;
            std::string host;
            {
                std::lock_guard lock(self.mutex_);
                if (self.stopped_) return;
                self.ready_ = true;
                std::deque<Datagram> waiting;
                waiting.swap(self.waiting_);
                for (const auto& d : waiting) self.carry(d);
                listener = self.listener_;
                host = self.host_;
            }
            if (listener) listener->transportReady(host);
        });
    }
    // The link fails, as a real one does when the receiver's port refuses a
    // datagram: not ready, and what waited is dropped. becomeReady() plays
    // the reconnection.
    void fail() {
        onQueue([](FakeTransport& self) {
            std::lock_guard lock(self.mutex_);
            self.ready_ = false;
            self.waiting_.clear();
        });
    }
    void receive(const Bytes& bytes) {
        onQueue([bytes](FakeTransport& self) {
            std::shared_ptr<TransportListener> listener;
            std::string host;
            {
                std::lock_guard lock(self.mutex_);
                if (self.stopped_) return;
                listener = self.listener_;
                host = self.host_;
            }
            if (listener) listener->datagramReceived(host, ByteView(bytes.data(), bytes.size()));
        });
    }
    std::vector<Datagram> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::vector<SentFrame> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    void clearSent() {
        std::lock_guard lock(mutex_);
        sent_.clear();
        frames_.clear();
    }
    bool stopped() const {
        std::lock_guard lock(mutex_);
        return stopped_;
    }
    int copies() const {
        std::lock_guard lock(mutex_);
        return copies_;
    }

private:
    // On the transport's queue when it has one; at once otherwise.
    void onQueue(std::function<void(FakeTransport&)> work) {
        if (!queue_) {
            work(*this);
            return;
        }
        queue_->post([weak = weak_from_this(), work = std::move(work)] {
            if (auto self = weak.lock()) work(*self);
        });
    }
    // Under mutex_.
    void carry(const Datagram& datagram) {
        if (!network_ || !connected_) return;
        if (ready_) {
            network_->peer(host_).arrive(shared_from_this(), datagram);
        } else if (waiting_.size() < kMaxWaiting) {
            waiting_.push_back(datagram);
        }
    }

    const TaskQueuePtr queue_;
    const std::shared_ptr<FakeNetwork> network_;
    mutable std::mutex mutex_;
    std::string host_;
    std::shared_ptr<TransportListener> listener_;
    bool connected_ = false;
    bool ready_ = false;
    bool stopped_ = false;
    int copies_ = 1;
    MonoTime repeatUntil_;
    std::vector<Datagram> sent_;
    std::vector<SentFrame> frames_;
    std::deque<Datagram> waiting_;
};

inline bool FakePeer::replyToLast(const Bytes& bytes) {
    std::shared_ptr<FakeTransport> last;
    {
        std::lock_guard lock(mutex_);
        last = last_.lock();
    }
    if (!last || !last->isReady()) return false;
    last->receive(bytes);
    return true;
}

// Transports on queues of the simulation, linked to the receivers of one
// FakeNetwork: each is ready as soon as it connects, as a UDP socket is.
class FakeTransportFactory final : public TransportFactory {
public:
    explicit FakeTransportFactory(std::shared_ptr<SimulatedTime> sim) : sim_(std::move(sim)) {}
    std::shared_ptr<Transport> create() override {
        return std::make_shared<FakeTransport>(sim_->createQueue("transport"), network_);
    }
    FakePeer& peer(const std::string& host) { return network_->peer(host); }

private:
    const std::shared_ptr<SimulatedTime> sim_;
    const std::shared_ptr<FakeNetwork> network_ = std::make_shared<FakeNetwork>();
};

// Keeps every notice posted to it, in order.
class RecordingMailbox final : public RunMailbox {
public:
    void post(RunNoticeValue notice) override {
        std::lock_guard lock(mutex_);
        notices_.push_back(std::move(notice));
    }
    template <typename T>
    std::vector<T> all() const {
        std::lock_guard lock(mutex_);
        std::vector<T> out;
        for (const auto& n : notices_) {
            if (const auto* v = std::get_if<T>(&n)) out.push_back(*v);
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<RunNoticeValue> notices_;
};

}  // namespace telvoria::test
