/*
 * Keeps the session's transports, the enabled hosts and the held hosts under one mutex. Send
 * methods copy their target list under the lock and send outside it. Media (frames and sound)
 * skips held hosts, while sendAll and sendTo still reach them. Once stopAll has cleared open_,
 * snapshot, add and enable report failure, and every list is empty.
 */
#include "session/SessionRouter.h"

#include <algorithm>

namespace telvoria {

SessionRouter::SessionRouter(std::vector<TransportPtr> transports, std::set<std::string> enabledHosts)
    : transports_(std::move(transports)), enabledHosts_(std::move(enabledHosts)) {}

void SessionRouter::stopAll() {
    MutexLock lock(routeLock_);
    // The transports are stopped before they are dropped.
    for (auto& t : transports_) t->stop();  // asynchronous: never blocks under the lock
    transports_.clear();
    enabledHosts_.clear();
    videoHeld_.clear();
    open_ = false;
}

// Pairs the enabled set with the hosts that currently have a transport. The two can differ in
// either direction.
std::optional<SessionRouter::Snapshot> SessionRouter::snapshot() const {
    MutexLock lock(routeLock_);
    if (!open_) return std::nullopt;
    Snapshot s{enabledHosts_, {}};
    for (const auto& t : transports_) s.hostsWithTransport.insert(t->remoteHost());
    return s;
}

// On false the transport is not stored and stays with the caller.
bool SessionRouter::add(TransportPtr transport) {
    MutexLock lock(routeLock_);
    if (!open_) return false;
    transports_.push_back(std::move(transport));
    return true;
}

// Replaces the whole set rather than adding to it. Hosts without a transport stay in the set and
// match once one is added. Example: enabling {a, b} with transports for a and c returns [a].
std::optional<std::vector<SessionRouter::TransportPtr>> SessionRouter::enable(std::set<std::string> hosts) {
    MutexLock lock(routeLock_);
    if (!open_) return std::nullopt;
    enabledHosts_ = std::move(hosts);
    std::vector<TransportPtr> enabled;
    for (const auto& t : transports_) {
        if (enabledHosts_.count(t->remoteHost())) enabled.push_back(t);
    }
    return enabled;
}

bool SessionRouter::isEnabled(const std::string& host) const {
    MutexLock lock(routeLock_);
    return enabledHosts_.count(host) > 0;
}

std::vector<SessionRouter::TransportPtr> SessionRouter::enabledTargets() const {
    std::vector<TransportPtr> targets;
    MutexLock lock(routeLock_);
    for (auto& t : transports_) {
        if (enabledHosts_.count(t->remoteHost())) targets.push_back(t);
    }
    return targets;
}

void SessionRouter::sendAll(const Datagram& datagram) const {
    for (auto& t : enabledTargets()) t->send(datagram);
}

// Enabled and not held. A host marked Silent gets no frames or sound until it is released.
std::vector<SessionRouter::TransportPtr> SessionRouter::mediaTargets() const {
    std::vector<TransportPtr> targets;
    MutexLock lock(routeLock_);
    for (auto& t : transports_) {
        const std::string host = t->remoteHost();
        if (enabledHosts_.count(host) && !videoHeld_.count(host)) targets.push_back(t);
    }
    return targets;
}

void SessionRouter::sendFrameToAll(const Transport::Frame& datagrams, size_t pauseEvery) const {
    for (auto& t : mediaTargets()) t->sendFrame(datagrams, pauseEvery);
}

void SessionRouter::sendSoundToAll(const Datagram& datagram) const {
    for (auto& t : mediaTargets()) t->send(datagram);
}

void SessionRouter::setVideoHeld(const std::string& host, bool held) {
    MutexLock lock(routeLock_);
    if (held) {
        videoHeld_.insert(host);
    } else {
        videoHeld_.erase(host);
    }
}

// Takes the first transport for that host, whether or not it is enabled or held. Returns false
// only when no transport matches.
bool SessionRouter::sendTo(const std::string& host, const Datagram& datagram) const {
    TransportPtr target;
    {
        MutexLock lock(routeLock_);
        auto it = std::find_if(transports_.begin(), transports_.end(),
                               [&](const TransportPtr& t) { return t->remoteHost() == host; });
        if (it != transports_.end()) target = *it;
    }
    if (!target) return false;
    target->send(datagram);
    return true;
}

// Falls back to every transport when none is enabled, and is empty only when there are no
// transports.
std::vector<SessionRouter::TransportPtr> SessionRouter::enabledOrAll() const {
    MutexLock lock(routeLock_);
    std::vector<TransportPtr> picked;
    for (auto& t : transports_) {
        if (enabledHosts_.count(t->remoteHost())) picked.push_back(t);
    }
    return picked.empty() ? transports_ : picked;
}

std::vector<SessionRouter::TransportPtr> SessionRouter::transports() const {
    MutexLock lock(routeLock_);
    return transports_;
}

std::set<std::string> SessionRouter::enabledHosts() const {
    MutexLock lock(routeLock_);
    return enabledHosts_;
}

bool SessionRouter::anyReady() const {
    for (auto& t : transports()) {
        if (t->isReady()) return true;  // asked outside the lock: it may be a call into the transport
    }
    return false;
}

// Drops all transports of that host and forgets its enabled and held state. A later transport for
// the same host starts unheld and disabled.
void SessionRouter::remove(const std::string& host) {
    MutexLock lock(routeLock_);
    std::erase_if(transports_, [&](const TransportPtr& t) {
        if (t->remoteHost() != host) return false;
        t->stop();  // asynchronous: never blocks under the lock
        return true;
    });
    enabledHosts_.erase(host);
    videoHeld_.erase(host);
}

// Prunes only above max(hostCount, 1) + 1 transports. With hostCount 2 the limit is 3: four
// transports lose those of disabled hosts, while three are kept as they are. With hostCount 0 the
// limit is 2.
void SessionRouter::pruneDisabled(size_t hostCount) {
    MutexLock lock(routeLock_);
    if (transports_.size() <= std::max<size_t>(hostCount, 1) + 1) return;
    std::erase_if(transports_, [&](const TransportPtr& t) TELVORIA_REQUIRES(routeLock_) {
        if (enabledHosts_.count(t->remoteHost())) return false;
        t->stop();
        return true;
    });
}

}  // namespace telvoria
