#pragma once
// A transport that keeps what it is handed, and a mailbox that keeps what it
// is told, for tests of the session's parts in simulated time: the test
// plays the network (readiness, datagrams from the receiver) itself.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/Transport.h"
#include "session/RunNotice.h"

namespace telvoria::test {

class FakeTransport final : public Transport {
public:
    struct SentFrame {
        Frame datagrams;
        size_t pauseEvery = 0;
    };

    void connect(const std::string& host, uint16_t, std::shared_ptr<TransportListener> listener) override {
        std::lock_guard lock(mutex_);
        host_ = host;
        listener_ = std::move(listener);
    }
    bool isReady() const override {
        std::lock_guard lock(mutex_);
        return ready_;
    }
    void send(Datagram datagram) override {
        std::lock_guard lock(mutex_);
        if (!stopped_) sent_.push_back(std::move(datagram));
    }
    void sendFrame(Frame datagrams, size_t pauseEvery) override {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        sent_.insert(sent_.end(), datagrams->begin(), datagrams->end());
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
    }
    std::string remoteHost() const override {
        std::lock_guard lock(mutex_);
        return host_;
    }

    // The test's side.
    explicit FakeTransport(std::string host = {}) : host_(std::move(host)) {}
    void becomeReady() {
        std::shared_ptr<TransportListener> listener;
        {
            std::lock_guard lock(mutex_);
            ready_ = true;
            listener = listener_;
        }
        if (listener) listener->transportReady(host_);
    }
    void receive(const Bytes& bytes) {
        std::shared_ptr<TransportListener> listener;
        {
            std::lock_guard lock(mutex_);
            listener = listener_;
        }
        if (listener) listener->datagramReceived(host_, ByteView(bytes.data(), bytes.size()));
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
    mutable std::mutex mutex_;
    std::string host_;
    std::shared_ptr<TransportListener> listener_;
    bool ready_ = false;
    bool stopped_ = false;
    int copies_ = 1;
    MonoTime repeatUntil_;
    std::vector<Datagram> sent_;
    std::vector<SentFrame> frames_;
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
