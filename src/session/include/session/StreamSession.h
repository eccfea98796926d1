#pragma once
// The one long-lived streaming session, as the programs see it: start, stop,
// the destinations and the published state. Each start makes a Run, which
// holds everything that lives and dies with one run (Run.h); a stop hands the
// run to the lifecycle queue, which ends it, and drops it. The parts that
// outlive runs (the emitter and the audio path, whose frame ids count on,
// the pointer scale, the remote volume) and the session's queues live here.
//
// Belongs to the main thread: every method checks it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frame/ContentLayout.h"
#include "frame/DisplayFitMode.h"
#include "session/Run.h"
#include "session/SessionEnvironment.h"
#include "session/SessionState.h"
#include "session/SessionStatus.h"

namespace telvoria {

class StreamSession : public std::enable_shared_from_this<StreamSession>, private Run::Owner {
public:
    static std::shared_ptr<StreamSession> create(SessionEnvironment env);
    ~StreamSession() override;

    SessionState& state() { return *state_; }

    // A start issued while a stop is still finishing runs once the stop is
    // complete. The hosts are normalised; none: the fallback host.
    void start(const std::vector<std::string>& hosts, int width, int height, RunSource source, DisplayFitMode fit);
    // A second stop while one is in progress does nothing.
    void stop(const StopReason& reason);
    // Called each time a stop has completely finished.
    void setOnStopFinished(std::function<void()> callback) { onStopFinished_ = std::move(callback); }
    // Called with the failure status when a start fails, or when a running
    // capture fails and ends the run.
    void setOnFailed(std::function<void(const std::string& status)> callback) { onFailed_ = std::move(callback); }

    static std::vector<std::string> normalizeHosts(const std::vector<std::string>& hosts);

    // While running: switches receivers on and off without a restart (the
    // change itself runs on the emit queue). Does nothing otherwise.
    void updateDestinations(const std::vector<std::string>& hosts);

    // The pointer size the receivers draw (1.0 to 2.5), stored and sent to them at once.
    void setCursorScale(float scale);
    // Remote volume, see RemoteVolume (primeVolume may come from any thread).
    void setVolume(const std::string& host, int gain, bool muted);
    void primeVolume(const std::string& host) { volume_->primeVolume(host); }
    void noteDeviceId(const std::string& host, const std::string& deviceId);
    // Any thread: the sound setting as it stands now: stored, unless sound is
    // off for this process.
    bool soundEnabled() const;

    bool isStopping() const;
    std::vector<std::string> hosts() const;
    std::optional<LayoutPlan> layout() const;
    // The run in progress (none between runs), and the transports of the
    // run in progress or stopping, for tests.
    Run* run();
    std::vector<SessionRouter::TransportPtr> transports();
    PointerRouting& pointer() { return *pointer_; }

private:
    explicit StreamSession(SessionEnvironment env);
    SessionParts parts();
    // Run::Owner
    void runWantsStop(const StopReason& reason) override;
    void runFailed() override;
    void finishStop();

    const SessionEnvironment env_;
    const std::shared_ptr<SessionState> state_ = std::make_shared<SessionState>();
    TaskQueuePtr stateQueue_;
    TaskQueuePtr emitQueue_;
    TaskQueuePtr lifecycleQueue_;
    TaskQueuePtr controlQueue_;
    std::shared_ptr<VideoEmitter> emitter_;
    std::shared_ptr<const SoundSwitch> sound_;
    std::shared_ptr<AudioPath> audio_;
    std::shared_ptr<PointerRouting> pointer_;
    std::shared_ptr<RemoteVolume> volume_;

    // Main thread.
    std::vector<std::string> hosts_;
    std::shared_ptr<Run> run_;     // the run in progress
    std::shared_ptr<Run> ending_;  // the run being stopped
    std::optional<RunRequest> deferredStart_;
    std::function<void()> onStopFinished_;
    std::function<void(const std::string&)> onFailed_;
};

}  // namespace telvoria
