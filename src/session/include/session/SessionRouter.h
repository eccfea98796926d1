#pragma once
// The session's destinations: one transport per host, and the set of hosts
// that currently receive broadcast datagrams. The route lock guards only these
// two and is held just long enough to copy them, never across a send.

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "media/Transport.h"

namespace telvoria {

class SessionRouter {
public:
    using TransportPtr = std::shared_ptr<Transport>;

    // Stops every previous transport and installs the new list (a new run).
    void replace(std::vector<TransportPtr> transports, std::set<std::string> enabledHosts);
    // Stops every transport and forgets them all (the run is over).
    void stopAll();

    // The route of the current run, as a change of destinations reads it.
    struct Snapshot {
        uint64_t epoch;  // changes with every replace and stopAll
        std::set<std::string> enabledHosts;
        std::set<std::string> hostsWithTransport;
    };
    // Nothing once stopAll has ended the run.
    std::optional<Snapshot> snapshot() const;
    // Appends a transport of the run read at `epoch`; false (nothing added)
    // when the route has been replaced or stopped since.
    bool add(uint64_t epoch, TransportPtr transport);
    // Moves the send gate to `hosts` in the run read at `epoch` and returns the
    // transports of those hosts; nothing when the route has changed run since.
    std::optional<std::vector<TransportPtr>> enable(uint64_t epoch, std::set<std::string> hosts);
    bool isEnabled(const std::string& host) const;

    // One datagram to every enabled destination, in list order.
    void sendAll(const Datagram& datagram) const;
    // A frame's datagrams to every enabled destination whose video is not
    // held back, one task each.
    void sendFrameToAll(const Transport::Frame& datagrams, size_t pauseEvery) const;
    // One datagram to the first transport of the host, enabled or not.
    bool sendTo(const std::string& host, const Datagram& datagram) const;

    // The transports of the enabled hosts, or all of them when none is enabled.
    std::vector<TransportPtr> enabledOrAll() const;

    std::vector<TransportPtr> transports() const;
    std::set<std::string> enabledHosts() const;
    bool anyReady() const;

    // Holds video back from a host (one that is not answering) or lets it
    // through again; other datagrams still go. A new run lets all through.
    void setVideoHeld(const std::string& host, bool held);

    // When there are more transports than max(hostCount, 1) + 1, stops and
    // removes those whose host is not enabled.
    void pruneDisabled(size_t hostCount);

private:
    // The transports of the enabled hosts, in list order (takes the route lock).
    std::vector<TransportPtr> enabledTargets() const;
    mutable std::mutex routeLock_;
    std::vector<TransportPtr> transports_;
    std::set<std::string> enabledHosts_;
    std::set<std::string> videoHeld_;
    uint64_t epoch_ = 0;
    bool open_ = false;
};

}  // namespace telvoria
