#pragma once
// The session's destinations: one transport per host, and the set of hosts
// that currently receive broadcast datagrams. The route lock guards only these
// two and is held just long enough to copy them, never across a send.

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "net/UdpTransport.h"

namespace telvoria {

class SessionRouter {
public:
    using TransportPtr = std::shared_ptr<UdpTransport>;

    // Stops every previous transport and installs the new list.
    void replace(std::vector<TransportPtr> transports, std::set<std::string> enabledHosts);
    // Stops every transport and forgets them all.
    void stopAll();

    // One datagram to every enabled destination, in list order.
    void sendAll(const Datagram& datagram) const;
    // One datagram to the first transport of the host, enabled or not.
    bool sendTo(const std::string& host, const Datagram& datagram) const;

    // The transports of the enabled hosts, or all of them when none is enabled.
    std::vector<TransportPtr> enabledOrAll() const;

    std::vector<TransportPtr> transports() const;
    std::set<std::string> enabledHosts() const;
    bool anyReady() const;

    // When there are more transports than max(hostCount, 1) + 1, stops and
    // removes those whose host is not enabled.
    void pruneDisabled(size_t hostCount);

private:
    mutable std::mutex routeLock_;
    std::vector<TransportPtr> transports_;
    std::set<std::string> enabledHosts_;
};

}  // namespace telvoria
