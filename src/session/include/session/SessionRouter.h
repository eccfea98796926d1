#pragma once
// One run's destinations: one transport per host, and the set of hosts that
// currently receive broadcast datagrams. Every queue of the run sends through
// it, so it is thread-safe: the route lock guards the members marked below
// and is held just long enough to copy them, never across a send.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/ThreadAnnotations.h"
#include "media/Transport.h"
#include "session/ReceiverEvents.h"

namespace telvoria {

class SessionRouter final : public ControlRoute {
public:
    using TransportPtr = std::shared_ptr<Transport>;

    // The run's first transports, every one of whose hosts is enabled.
    SessionRouter(std::vector<TransportPtr> transports, std::set<std::string> enabledHosts);
    // Stops every transport and forgets them all (the run is over): a change
    // read before then no longer applies.
    void stopAll();

    // The route as a change of destinations reads it.
    struct Snapshot {
        std::set<std::string> enabledHosts;
        std::set<std::string> hostsWithTransport;
    };
    // Nothing once stopAll has ended the run.
    std::optional<Snapshot> snapshot() const;
    // Appends a transport; false (nothing added) once the run has ended.
    bool add(TransportPtr transport);
    // Moves the send gate to `hosts` and returns the transports of those
    // hosts; nothing once the run has ended.
    std::optional<std::vector<TransportPtr>> enable(std::set<std::string> hosts);
    bool isEnabled(const std::string& host) const;

    // One datagram to every enabled destination, in list order.
    void sendAll(const Datagram& datagram) const override;
    // A frame's datagrams to every enabled destination whose video is not
    // held back, one task each.
    void sendFrameToAll(const Transport::Frame& datagrams, size_t pauseEvery) const;
    // One sound datagram to the same destinations: a receiver that is not
    // answering gets neither picture nor sound.
    void sendSoundToAll(const Datagram& datagram) const;
    // One datagram to the first transport of the host, enabled or not.
    bool sendTo(const std::string& host, const Datagram& datagram) const override;

    // The transports of the enabled hosts, or all of them when none is enabled.
    std::vector<TransportPtr> enabledOrAll() const;

    std::vector<TransportPtr> transports() const;
    std::set<std::string> enabledHosts() const override;
    bool anyReady() const;

    // Holds video and sound back from a host (one that is not answering) or
    // lets them through again; other datagrams still go.
    void setVideoHeld(const std::string& host, bool held);

    // Stops the transports of `host` and drops it from the route (a receiver
    // that left the run); a later change of destinations may add it again.
    void remove(const std::string& host);

    // When there are more transports than max(hostCount, 1) + 1, stops and
    // removes those whose host is not enabled.
    void pruneDisabled(size_t hostCount);

private:
    // The transports of the enabled hosts, in list order (takes the route lock).
    std::vector<TransportPtr> enabledTargets() const TELVORIA_EXCLUDES(routeLock_);
    // Those whose video and sound are not held back.
    std::vector<TransportPtr> mediaTargets() const TELVORIA_EXCLUDES(routeLock_);
    mutable Mutex routeLock_;
    std::vector<TransportPtr> transports_ TELVORIA_GUARDED_BY(routeLock_);
    std::set<std::string> enabledHosts_ TELVORIA_GUARDED_BY(routeLock_);
    std::set<std::string> videoHeld_ TELVORIA_GUARDED_BY(routeLock_);
    bool open_ TELVORIA_GUARDED_BY(routeLock_) = true;
};

}  // namespace telvoria
