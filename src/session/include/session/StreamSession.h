#pragma once
// The one long-lived streaming session: it owns one transport per receiver,
// the video path, the capture and the pointer tracker of a run, and the
// control plane. start and stop are called on the main thread and return at
// once; the rest of each runs as an asynchronous task on the session's
// lifecycle queue. The object is reused for every run.

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <variant>

#include "core/LogThrottle.h"
#include "frame/ContentLayout.h"
#include "frame/DisplayFitMode.h"
#include "session/AudioPath.h"
#include "session/ControlPlane.h"
#include "session/KeyframeRequests.h"
#include "session/PointerRouting.h"
#include "session/DestinationChanges.h"
#include "session/SessionEnvironment.h"
#include "session/SessionRouter.h"
#include "session/ProtectedContentHook.h"
#include "session/RemoteVolume.h"
#include "session/SessionState.h"
#include "session/VideoEmitter.h"
#include "session/VideoPipeline.h"

namespace telvoria {

class StreamSession : public std::enable_shared_from_this<StreamSession>,
                      private ControlPlane::Host,
                      private PointerRouting::Destinations,
                      private DestinationChanges::Session {
public:
    static constexpr uint64_t kCaptureStopTimeoutMs = 1200;
    static constexpr Duration kReadyPoll = 20ms;
    static constexpr Duration kLastGoodbyeDelay = 200ms;
    static constexpr Duration kAfterLastGoodbye = 50ms;

    static std::shared_ptr<StreamSession> create(SessionEnvironment env);
    ~StreamSession() override;

    SessionState& state() { return state_; }

    // Main thread. A start issued while a stop is still finishing runs once
    // the stop is complete.
    void start(const std::vector<std::string>& hosts, int width, int height, bool testPattern, DisplayFitMode fit);
    // Main thread. A second stop while one is in progress does nothing.
    void stop(const std::string& reason);
    // Main thread: called each time a stop has completely finished.
    void setOnStopFinished(std::function<void()> callback) { onStopFinished_ = std::move(callback); }
    // Main thread: called with the failure status when a start fails, or when
    // a running capture fails and ends the run.
    void setOnFailed(std::function<void(const std::string& status)> callback) { onFailed_ = std::move(callback); }

    static std::vector<std::string> normalizeHosts(const std::vector<std::string>& hosts);

    // Main thread, while running: switches receivers on and off without a
    // restart (the change itself runs on the emit queue). Does nothing when
    // the session is not running.
    void updateDestinations(const std::vector<std::string>& hosts);

    // Calls `done` on the lifecycle queue with true as soon as one transport is
    // ready, or with whether one is ready once `timeout` has passed.
    void waitAllReady(Duration timeout, std::function<void(bool)> done);

    void sendAll(const Datagram& datagram) override;
    void sendTo(const std::string& host, const Datagram& datagram) override;
    std::vector<std::string> sendToEnabledOrAll(const Datagram& datagram) override;
    // Main thread: the pointer size the receivers draw (1.0 to 2.5), stored
    // and sent to them at once.
    void setCursorScale(float scale) { cursor_->setCursorScale(scale); }
    void refreshActiveStatus();
    void handleContentProtected(bool isProtected);
    void forceImmediateKeyframe(const std::string& reason) override;

    // Remote volume (main thread; primeVolume from any thread), see RemoteVolume.
    void setVolume(const std::string& host, int gain, bool muted) { volume_->setVolume(host, gain, muted); }
    void primeVolume(const std::string& host) { volume_->primeVolume(host); }
    void noteDeviceId(const std::string& host, const std::string& deviceId) { volume_->noteDeviceId(host, deviceId); }
    // The sound setting as it stands now: stored, unless sound is off for this process.
    bool soundEnabled() const;

    bool isStopping() const { return isStopping_.load(); }
    std::vector<std::string> hosts() const;
    SessionRouter& router() { return router_; }
    ControlPlane& control() { return control_; }
    VideoPipeline& video() { return *video_; }
    PointerRouting& cursor() { return *cursor_; }
    AudioPath& audio() { return *audio_; }
    RemoteVolume& volume() { return *volume_; }
    std::optional<LayoutPlan> layout() const;

private:
    explicit StreamSession(SessionEnvironment env);
    void wireVideoPath();
    void wirePointer();
    void wireAudioAndVolume();
    struct StartRequest {
        std::vector<std::string> hosts;
        int width;
        int height;
        bool testPattern;
        DisplayFitMode fit;
    };

    // Start and stop tasks (lifecycle queue).
    void runStartTask(bool testPattern);
    void continueStartTask(bool testPattern);
    void startScreenCapture();
    struct OpenedCapture {
        std::shared_ptr<ScreenCapturing> capture;
        LayoutPlan plan;
        uint32_t displayID = 0;
    };
    // Picks the main display, plans the layout for it and starts a capture
    // of it (whose callbacks reach this session).
    std::variant<OpenedCapture, CaptureError> openScreenCapture();
    // The screen changed under the capture: a new one for the new layout,
    // the pointer's layout with it, and a keyframe (StreamSessionScreens.cpp).
    void followScreenChange();
    void failStart(const CaptureError& error);
    void failStart(const std::string& message, bool accessDenied);
    void onCaptureError(const CaptureError& error);
    void runStopTask(std::shared_ptr<ScreenCapturing> capture, bool sendBye);
    void finishStopAfterTeardown(bool sendBye);
    void finishStopTask();
    // Main thread.
    void runningSteps();
    void setStatusKey(const std::string& key);
    void onMain(Task task);
    std::string connectingArgument() const;

    // ControlPlane::Host
    size_t sessionHostCount() const override { return hostCount_.load(); }
    bool isTestPatternMode() const override { return testPatternMode_.load(); }
    void onFirstTestPatternAnswer() override;
    void clampEncodeToPanel(int width, int height) override;
    void onKeyframeRequest(const std::string& host) override;
    // Any thread: passes a change of the receivers' loss state to the video.
    void updateLossState();
    void onDeviceIdFromCaps(const std::string& host, const std::string& deviceId) override;
    void onVolumeAck(const std::string& host, uint8_t gain, bool muted) override;
    void resendPointerShape() override;
    void onRoundTrip(double ms) override;
    void onReceiverEnded(const std::string& host, const std::string& reason) override;
    void notifyUser(const std::string& titleKey, const std::string& bodyKey, const std::string& argument) override;
    void idleTick() override;
    void housekeep() override;
    // Receivers that go quiet and come back (StreamSessionLiveness.cpp).
    std::set<std::string> watchedHosts() const override;
    void onReceiverSilent(const std::string& host) override;
    void onReceiverAnswering(const std::string& host) override;
    // Main thread: a transport of the running session is ready again after a
    // failure; its receiver may have restarted and is greeted anew.
    void greetAfterReconnect(const std::string& host);

    // DestinationChanges::Session (emit queue)
    bool acceptsDestinationChanges() const override;
    SessionRouter& route() override { return router_; }
    std::shared_ptr<Transport> makeTransport() override;
    void controlReceived(const std::string& host, ByteView bytes) override;
    class RunTransportListener;
    void greetDestination(const std::string& host) override;
    void destinationsChanged(std::vector<std::string> hosts, bool anyAdded) override;

    SessionEnvironment env_;
    SessionState state_;
    SessionRouter router_;
    KeyframeRequests keyframeRequests_;
    TaskQueuePtr stateQueue_;
    TaskQueuePtr emitQueue_;
    TaskQueuePtr lifecycleQueue_;
    ControlPlane control_;
    std::shared_ptr<VideoPipeline> video_;
    std::shared_ptr<VideoEmitter> emitter_;
    std::shared_ptr<ProtectedContentHook> protectedHook_;
    std::shared_ptr<PointerRouting> cursor_;  // used on the main thread
    std::shared_ptr<AudioPath> audio_;
    std::shared_ptr<RemoteVolume> volume_;
    std::shared_ptr<DestinationChanges> destinations_;

    // Main thread.
    std::vector<std::string> hosts_;
    DisplayFitMode displayFit_ = DisplayFitMode::fit;
    std::optional<StartRequest> deferredStart_;
    // Why the capture ended a run, shown by the stop it causes.
    std::optional<std::string> captureFailure_;
    uint64_t runGeneration_ = 0;
    std::function<void()> onStopFinished_;
    std::function<void(const std::string&)> onFailed_;
    // Reconnections of a refused port repeat every 0.35 s: one line per 5 s and host.
    std::map<std::string, LogThrottle> reconnectLog_;

    std::atomic<size_t> hostCount_{1};
    // Whether the video was last told to lower its bitrate for loss reports.
    std::atomic<bool> lossReduced_{false};
    std::atomic<bool> testPatternMode_{false};
    std::atomic<bool> isStopping_{false};

    // Lifecycle queue; the capture is also taken out by stop on the main thread.
    mutable std::mutex mediaMutex_;
    std::shared_ptr<ScreenCapturing> capture_;
    std::optional<LayoutPlan> layout_;
    bool captureAudio_ = false;  // lifecycle queue: the run's captures carry sound
};

}  // namespace telvoria
