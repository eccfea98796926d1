#pragma once
// One run of the session: everything that lives and dies with it. The
// session makes a Run on start and drops it once stopped; a callback queued
// by a run can reach only that run, so a stopped run's late callbacks find
// it gone, or ended, and do nothing.
//
// The parts and the queue each belongs to:
//   Run            main thread: the run's published side (status, device
//                  ids, counters), its receivers, pointer and timers; its
//                  mailbox takes the notices of every other part
//   RunControl     control queue: the control plane's events, keyframe
//                  requests, the idle tick
//   RunCapture     lifecycle queue: the screen capture and its layout
//   VideoPipeline  state queue; DestinationChanges: emit queue
//   SessionRouter  thread-safe: the run's transports and send gate
//
// A frame goes capture → VideoPipeline (FrameSink) → encoder → VideoEmitter
// (EncodedFrameSink) → SessionRouter → transports; a pointer move goes
// tracker → PointerDatagrams (PointerSink) → SessionRouter; a sound buffer
// goes capture → AudioPath (SoundSink) → SessionRouter.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/LogThrottle.h"
#include "core/Timer.h"
#include "frame/DisplayFitMode.h"
#include "session/AudioPath.h"
#include "session/ControlPlane.h"
#include "session/DestinationChanges.h"
#include "session/PointerRouting.h"
#include "session/ProtectedContentHook.h"
#include "session/RemoteVolume.h"
#include "session/RunNotice.h"
#include "session/SessionEnvironment.h"
#include "session/SessionRouter.h"
#include "session/SessionState.h"
#include "session/VideoEmitter.h"
#include "session/VideoPipeline.h"

namespace telvoria {

class RunCapture;
class RunControl;

// What a run shows.
enum class RunSource { screen, testPattern };

struct RunRequest {
    std::vector<std::string> hosts;  // normalised, not empty
    int width = 1920;
    int height = 1080;
    RunSource source = RunSource::screen;
    DisplayFitMode fit = DisplayFitMode::fit;
};

// The session's parts that outlive runs, lent to each run. Main thread.
struct SessionParts {
    SessionEnvironment env;
    std::shared_ptr<SessionState> state;
    TaskQueuePtr stateQueue;
    TaskQueuePtr emitQueue;
    TaskQueuePtr lifecycleQueue;
    TaskQueuePtr controlQueue;
    std::shared_ptr<VideoEmitter> emitter;
    std::shared_ptr<AudioPath> audio;
    std::shared_ptr<PointerRouting> pointer;
    std::shared_ptr<RemoteVolume> volume;
};

class Run final : public RunMailbox, public std::enable_shared_from_this<Run> {
public:
    static constexpr Duration kReadyPoll = 20ms;
    static constexpr Duration kLastGoodbyeDelay = 200ms;
    static constexpr Duration kAfterLastGoodbye = 50ms;
    static constexpr Duration kHousekeepPeriod = 30s;

    // What the run asks of the session that owns it. Main thread.
    class Owner {
    public:
        virtual ~Owner() = default;
        virtual void runWantsStop(const StopReason& reason) = 0;
        // A start or a running capture failed; the status says how.
        virtual void runFailed() = 0;
    };

    // Main thread: opens the transports and starts the run's start task.
    static std::shared_ptr<Run> start(SessionParts parts, Owner& owner, RunRequest request);
    ~Run() override;

    // Main thread: the receivers enabled from now on (normalised).
    void updateDestinations(std::vector<std::string> hosts);
    // Main thread: the first part of a stop: the receivers are told GOODBYE
    // (unless one of them ended the run), timers and the pointer stop, and
    // the status says why.
    void beginStop(const StopReason& reason);
    // Lifecycle queue, after beginStop: the capture and the encoder end, the
    // last GOODBYE goes out, the transports stop; then `done` runs on the
    // main thread.
    void end(bool sayGoodbye, std::function<void()> done);

    // Any thread: a notice for the main thread (RunMailbox).
    void post(RunNoticeValue notice) override;

    // Main thread.
    bool isRunning() const;
    const std::vector<std::string>& hosts() const;
    std::optional<LayoutPlan> layout() const;
    void refreshActiveStatus();
    void housekeep();

    // The parts, for tests.
    SessionRouter& router() { return *router_; }
    ControlPlane& control() { return *control_; }
    VideoPipeline& video() { return *video_; }

private:
    Run(SessionParts parts, Owner& owner, RunRequest request);
    void openTransports();
    void handle(const RunNoticeValue& notice);
    void handleReceiverEvent(const ReceiverEventValue& event);
    // A receiver said GOODBYE or PREEMPTED: its part ends, or the run with the last one.
    void receiverLeft(const std::string& host, const StopReason& reason);
    void setStatus(SessionStatus::Kind kind, std::string argument = {});
    void startStreaming(const RunNotice::Started& started);
    void failStart(const RunNotice::StartFailed& failed);
    void greetAfterReconnect(const std::string& host);
    // Runs `step` on the control queue with the run's control parts.
    void onControlQueue(void (*step)(ControlPlane&, RunControl&));
    // Lifecycle queue.
    void runStartTask();
    void continueStartTask();
    void waitAnyReady(Duration timeout, std::function<void(bool)> done);
    class EmitSide;

    SessionParts parts_;
    Owner& owner_;
    const RunRequest request_;
    const std::shared_ptr<const Clock> clock_;

    std::shared_ptr<SessionRouter> router_;
    std::shared_ptr<ProtectedContentHook> protectedContent_;
    std::shared_ptr<VideoPipeline> video_;
    std::shared_ptr<RunControl> runControl_;
    std::shared_ptr<ControlPlane> control_;
    std::shared_ptr<EmitSide> emitSide_;
    std::shared_ptr<DestinationChanges> destinations_;
    std::shared_ptr<RunCapture> capture_;

    // Main thread.
    std::vector<std::string> hosts_;
    bool running_ = false;
    bool ended_ = false;
    std::optional<LayoutPlan> layout_;
    std::set<std::string> quietHosts_;
    std::optional<std::string> captureFailure_;
    // Reconnections of a refused port repeat every 0.35 s: one line per 5 s and host.
    std::map<std::string, LogThrottle> reconnectLog_;
    std::unique_ptr<RepeatingTimer> housekeepTimer_;
};

}  // namespace telvoria
