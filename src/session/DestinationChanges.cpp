#include "session/DestinationChanges.h"

#include <set>

#include "core/Check.h"
#include "core/Log.h"

namespace telvoria {

void DestinationChanges::update(std::vector<std::string> hosts) {
    std::weak_ptr<DestinationChanges> weak = weak_from_this();
    setup_.emitQueue->post([weak, hosts = std::move(hosts)] {
        if (auto self = weak.lock()) self->apply(hosts);
    });
}

void DestinationChanges::apply(const std::vector<std::string>& hosts) {
    TELVORIA_DCHECK_RUN_ON(setup_.emitQueue);
    auto observer = setup_.observer.lock();
    if (!open_ || !observer) return;
    SessionRouter& route = *setup_.route;
    const auto before = route.snapshot();
    if (!before) return;

    for (const auto& host : hosts) {
        if (before->hostsWithTransport.count(host)) continue;
        auto transport = openTransport(host);
        if (!route.add(transport)) {
            // The run ended meanwhile: this change no longer applies.
            transport->stop();
            return;
        }
        Log::line("Telvoria: destination socket+ " + host);
    }

    const std::set<std::string> wanted(hosts.begin(), hosts.end());
    const auto enabled = route.enable(wanted);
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
        observer->greetDestination(host);
        Log::line("Telvoria: destination ON " + host + " — HELLO");
    }
    observer->destinationsChanged(hosts, anyAdded);
}

// Hears a transport opened for a receiver switched on during the run: what
// it receives goes to the control plane, and each time its flow becomes
// ready (reconnections included), on the emit queue, a host still enabled
// then is greeted. Only the first time is logged: a refused port reconnects
// every 0.35 s, and the transport reports that itself, rate-limited.
class DestinationChanges::AddedTransportListener final : public TransportListener {
public:
    AddedTransportListener(std::weak_ptr<DestinationChanges> changes, std::shared_ptr<TransportListener> control)
        : changes_(std::move(changes)), control_(std::move(control)) {}

    void datagramReceived(const std::string& host, ByteView bytes) override { control_->datagramReceived(host, bytes); }

    void transportReady(const std::string& host) override {
        auto self = changes_.lock();
        if (!self) return;
        const bool first = ++readyCount_ == 1;  // the transport's queue only
        self->setup_.emitQueue->post([weak = changes_, host, first] {
            auto changes = weak.lock();
            if (!changes) return;
            TELVORIA_DCHECK_RUN_ON(changes->setup_.emitQueue);
            auto observer = changes->setup_.observer.lock();
            if (!changes->open_ || !observer || !changes->setup_.route->isEnabled(host)) return;
            observer->greetDestination(host);
            if (first) Log::line("Telvoria: destination ON " + host + " — HELLO (new socket)");
        });
    }

private:
    std::weak_ptr<DestinationChanges> changes_;
    std::shared_ptr<TransportListener> control_;
    int readyCount_ = 0;
};

std::shared_ptr<Transport> DestinationChanges::openTransport(const std::string& host) {
    TELVORIA_DCHECK_RUN_ON(setup_.emitQueue);
    auto transport = setup_.transports->create();
    transport->connect(host, setup_.receiverPort,
                       std::make_shared<AddedTransportListener>(weak_from_this(), setup_.controlListener));
    return transport;
}

}  // namespace telvoria
