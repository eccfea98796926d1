#pragma once
// Receivers switched on and off while a session streams. The session does not
// restart: a receiver switched off keeps its transport (the housekeeping pass
// prunes surplus ones) and the set of enabled hosts acts as a send gate. A
// change opens transports for hosts new to the run, moves the gate, greets the
// newly enabled receivers (HELLO and their volume, now when their transport is
// ready, else when it becomes ready), asks for a keyframe for them and has
// the session resend the pointer image and refresh its status.
//
// A change runs on the emit queue, the queue that sends video, so no frame
// goes out under a half-applied change. A change queued by a run that has
// ended (or been replaced) by the time it runs does nothing.

#include <memory>
#include <string>
#include <vector>

#include "core/TaskQueue.h"
#include "session/SessionRouter.h"

namespace telvoria {

class DestinationChanges : public std::enable_shared_from_this<DestinationChanges> {
public:
    // What a change asks of its session. Called on the emit queue.
    class Session {
    public:
        virtual ~Session() = default;
        // False once the run is stopping: a late change then does nothing.
        virtual bool acceptsDestinationChanges() const = 0;
        virtual SessionRouter& route() = 0;
        // A transport for a host new to the run; not connected yet.
        virtual std::shared_ptr<Transport> makeTransport() = 0;
        // Received datagrams of a transport for `host` go here, to the control plane.
        virtual void controlReceived(const std::string& host, ByteView bytes) = 0;
        // HELLO to the host now; its remembered volume pushed to it.
        virtual void greetDestination(const std::string& host) = 0;
        virtual void forceImmediateKeyframe(const std::string& reason) = 0;
        // The change is applied: `hosts` is the new destination list, and
        // `anyAdded` says whether a receiver was switched on (its pointer image
        // is then resent). The session refreshes its status on its main thread.
        virtual void destinationsChanged(std::vector<std::string> hosts, bool anyAdded) = 0;
    };

    // The session is held weakly: a change that runs after it is gone does nothing.
    DestinationChanges(std::weak_ptr<Session> session, TaskQueuePtr emitQueue, uint16_t receiverPort);

    // Any thread: queues the change to `hosts` (normalised, in order) on the emit queue.
    void update(std::vector<std::string> hosts);

private:
    void apply(Session& session, const std::vector<std::string>& hosts);
    // A new transport, connected, whose readiness greets its host if enabled then.
    std::shared_ptr<Transport> openTransport(Session& session, const std::string& host);
    class AddedTransportListener;

    std::weak_ptr<Session> session_;
    TaskQueuePtr emitQueue_;
    uint16_t receiverPort_;
};

}  // namespace telvoria
