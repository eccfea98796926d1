#pragma once
// Receivers switched on and off while a run streams. The run does not
// restart: a receiver switched off keeps its transport (the housekeeping pass
// prunes surplus ones) and the set of enabled hosts acts as a send gate. A
// change opens transports for hosts new to the run, moves the gate, and tells
// its observer which receivers to greet (now when their transport is ready,
// else when it becomes ready) and what the destination list became.
//
// Belongs to the emit queue, the queue that sends video, so no frame goes out
// under a half-applied change. A change queued before the run closed it does
// nothing.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/TaskQueue.h"
#include "media/Transport.h"
#include "session/SessionRouter.h"

namespace telvoria {

class DestinationChanges : public std::enable_shared_from_this<DestinationChanges> {
public:
    // What a change tells the run, on the emit queue.
    class Observer {
    public:
        virtual ~Observer() = default;
        // HELLO to the host now, and its remembered volume.
        virtual void greetDestination(const std::string& host) = 0;
        // The change is applied: `hosts` is the new destination list, and
        // `anyAdded` says whether a receiver was switched on (it then needs a
        // keyframe and the pointer image).
        virtual void destinationsChanged(std::vector<std::string> hosts, bool anyAdded) = 0;
    };

    struct Setup {
        TaskQueuePtr emitQueue;
        std::shared_ptr<SessionRouter> route;
        std::shared_ptr<TransportFactory> transports;
        uint16_t receiverPort = 9400;
        // What a new transport hears goes to the run's control plane.
        std::shared_ptr<TransportListener> controlListener;
        std::weak_ptr<Observer> observer;
    };

    explicit DestinationChanges(Setup setup) : setup_(std::move(setup)) {}

    // Any thread: queues the change to `hosts` (normalised, in order) on the emit queue.
    void update(std::vector<std::string> hosts);
    // Any thread: the run is stopping; changes still queued do nothing.
    void close() { open_ = false; }

private:
    void apply(const std::vector<std::string>& hosts);
    // A new transport, connected, whose readiness greets its host if enabled then.
    std::shared_ptr<Transport> openTransport(const std::string& host);
    class AddedTransportListener;

    const Setup setup_;
    std::atomic<bool> open_{true};
};

}  // namespace telvoria
