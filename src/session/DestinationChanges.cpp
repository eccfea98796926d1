#include "session/DestinationChanges.h"

#include <set>

#include "core/Check.h"
#include "core/Log.h"

namespace telvoria {

DestinationChanges::DestinationChanges(std::weak_ptr<Session> session, TaskQueuePtr emitQueue, uint16_t receiverPort)
    : session_(std::move(session)), emitQueue_(std::move(emitQueue)), receiverPort_(receiverPort) {}

void DestinationChanges::update(std::vector<std::string> hosts) {
    std::weak_ptr<DestinationChanges> weak = weak_from_this();
    emitQueue_->post([weak, hosts = std::move(hosts)] {
        auto self = weak.lock();
        if (!self) return;
        if (auto session = self->session_.lock()) self->apply(*session, hosts);
    });
}

void DestinationChanges::apply(Session& session, const std::vector<std::string>& hosts) {
    TELVORIA_DCHECK_RUN_ON(emitQueue_);
    if (!session.acceptsDestinationChanges()) return;
    SessionRouter& route = session.route();
    const auto before = route.snapshot();
    if (!before) return;

    for (const auto& host : hosts) {
        if (before->hostsWithTransport.count(host)) continue;
        auto transport = openTransport(session, host);
        if (!route.add(before->epoch, transport)) {
            // The run ended meanwhile: this change no longer applies.
            transport->stop();
            return;
        }
        Log::line("Telvoria: destination socket+ " + host);
    }

    const std::set<std::string> wanted(hosts.begin(), hosts.end());
    const auto enabled = route.enable(before->epoch, wanted);
    if (!enabled) return;
    // Readiness is a synchronous query on each transport's queue: never under the route lock.
    std::set<std::string> ready;
    for (const auto& transport : *enabled) {
        if (transport->isReady()) ready.insert(transport->remoteHost());
    }

    for (const auto& host : before->enabledHosts) {
        if (!wanted.count(host)) Log::line("Telvoria: destination OFF " + host + " (send gated)");
    }
    bool anyAdded = false;
    for (const auto& host : hosts) {
        if (before->enabledHosts.count(host)) continue;
        anyAdded = true;
        // A transport that is not ready yet greets its host when it becomes ready.
        if (!ready.count(host)) continue;
        session.greetDestination(host);
        Log::line("Telvoria: destination ON " + host + " — HELLO");
    }
    if (anyAdded) session.forceImmediateKeyframe("destination-on");
    session.destinationsChanged(hosts, anyAdded);
}

// Hears a transport opened for a receiver switched on during the run. Each
// time its flow becomes ready (reconnections included), on the emit queue: a
// host still enabled then is greeted. Only the first time is logged: a
// refused port reconnects every 0.35 s, and the transport reports that
// itself, rate-limited.
class DestinationChanges::AddedTransportListener final : public TransportListener {
public:
    explicit AddedTransportListener(std::weak_ptr<DestinationChanges> changes) : changes_(std::move(changes)) {}

    void datagramReceived(const std::string& host, ByteView bytes) override {
        auto changes = changes_.lock();
        if (!changes) return;
        if (auto owner = changes->session_.lock()) owner->controlReceived(host, bytes);
    }

    void transportReady(const std::string& host) override {
        auto self = changes_.lock();
        if (!self) return;
        const bool first = ++readyCount_ == 1;  // the transport's queue only
        self->emitQueue_->post([weak = changes_, host, first] {
            auto changes = weak.lock();
            if (!changes) return;
            auto owner = changes->session_.lock();
            if (!owner || !owner->acceptsDestinationChanges() || !owner->route().isEnabled(host)) return;
            owner->greetDestination(host);
            if (first) Log::line("Telvoria: destination ON " + host + " — HELLO (new socket)");
        });
    }

private:
    std::weak_ptr<DestinationChanges> changes_;
    int readyCount_ = 0;
};

std::shared_ptr<Transport> DestinationChanges::openTransport(Session& session, const std::string& host) {
    TELVORIA_DCHECK_RUN_ON(emitQueue_);
    auto transport = session.makeTransport();
    transport->connect(host, receiverPort_, std::make_shared<AddedTransportListener>(weak_from_this()));
    return transport;
}

}  // namespace telvoria
