/*
 * Carries one streaming run from start to stop. start builds the router, video pipeline, run
 * control, control plane, destination handling and capture, each from the ones before it. It then
 * opens a transport per host and posts the rest of the start to the lifecycle queue: the encoder
 * is made, then the capture opens or, for the test pattern, the run waits for a ready transport.
 * Work on other queues reports back as notices that post() hands to the main queue, where handle()
 * keeps the session state and status. Stopping takes beginStop on the main queue, then end on the
 * lifecycle queue.
 */
#include "session/Run.h"

#include "core/Check.h"
#include "core/L10n.h"
#include "core/Log.h"
#include "session/RunCapture.h"
#include "session/RunControl.h"
#include "session/VolumeStore.h"

namespace telvoria {

namespace {

const char* boolText(bool b) { return b ? "true" : "false"; }

// Hears a transport opened at the start of a run: what it receives goes to
// the control plane, and each time its flow becomes ready the run hears of
// it (again: after a failure). Runs on the transport's queue.
class StartTransportListener final : public TransportListener {
public:
    StartTransportListener(std::weak_ptr<RunMailbox> run, std::weak_ptr<ControlPlane> control)
        : run_(std::move(run)), control_(std::move(control)) {}

    void datagramReceived(const std::string& host, ByteView bytes) override {
        if (auto control = control_.lock()) control->receive(host, bytes);
    }

    void transportReady(const std::string& host) override {
        // The first ready event gives again = false and each later one gives true. For example,
        // ready, a failure, then ready again gives false then true, and that second event is what
        // greets the receiver again while running.
        const bool again = ++readyCount_ > 1;
        if (auto run = run_.lock()) run->post(RunNotice::TransportReady{host, again});
    }

private:
    std::weak_ptr<RunMailbox> run_;
    // Weakly: the run's router holds the transport that holds this listener.
    std::weak_ptr<ControlPlane> control_;
    int readyCount_ = 0;  // the transport's queue only
};

// What transports opened for receivers switched on during the run receive.
class ControlListener final : public TransportListener {
public:
    explicit ControlListener(std::weak_ptr<ControlPlane> control) : control_(std::move(control)) {}
    void datagramReceived(const std::string& host, ByteView bytes) override {
        if (auto control = control_.lock()) control->receive(host, bytes);
    }
    // Readiness of these transports is not passed to the run.
    void transportReady(const std::string&) override {}

private:
    std::weak_ptr<ControlPlane> control_;
};

}  // namespace

// The run's answer to a change of destinations, on the emit queue: the
// greeting and the encode size go through the control queue, the keyframe to
// the video, the rest to the main thread.
class Run::EmitSide final : public DestinationChanges::Observer {
public:
    EmitSide(std::weak_ptr<RunMailbox> run, std::shared_ptr<ControlPlane> control, std::weak_ptr<RunControl> runControl,
             std::shared_ptr<VideoPipeline> video, TaskQueuePtr controlQueue)
        : run_(std::move(run)),
          control_(std::move(control)),
          runControl_(std::move(runControl)),
          video_(std::move(video)),
          controlQueue_(std::move(controlQueue)) {}

    // The hello goes out on the control queue, and the Greeted notice then has the main queue
    // prime this host's volume.
    void greetDestination(const std::string& host) override {
        controlQueue_->post([control = std::weak_ptr<ControlPlane>(control_), host] {
            if (auto c = control.lock()) c->sendHello(host);
        });
        if (auto run = run_.lock()) run->post(RunNotice::Greeted{host});
    }

    void destinationsChanged(std::vector<std::string> hosts, bool anyAdded) override {
        // Only an added destination needs a keyframe at once; a removal does not.
        if (anyAdded) video_->forceImmediateKeyframe("destination-on");
        controlQueue_->post([runControl = runControl_] {
            if (auto r = runControl.lock()) r->destinationsChanged();
        });
        if (auto run = run_.lock()) run->post(RunNotice::DestinationsChanged{std::move(hosts), anyAdded});
    }

private:
    std::weak_ptr<RunMailbox> run_;
    // Held strongly here, but each posted task takes it weakly.
    std::shared_ptr<ControlPlane> control_;
    std::weak_ptr<RunControl> runControl_;
    std::shared_ptr<VideoPipeline> video_;
    TaskQueuePtr controlQueue_;
};

std::shared_ptr<Run> Run::start(SessionParts parts, Owner& owner, RunRequest request) {
    auto run = std::shared_ptr<Run>(new Run(std::move(parts), owner, std::move(request)));
    TELVORIA_DCHECK_RUN_ON(run->parts_.env.mainQueue);
    // Each part gets the run weakly, so none of them keeps it alive.
    const std::weak_ptr<Run> weak = run;
    const SessionEnvironment& env = run->parts_.env;
    const bool testPattern = run->request_.source == RunSource::testPattern;

    // The router starts with no transports; openTransports adds one per host.
    run->router_ = std::make_shared<SessionRouter>(std::vector<SessionRouter::TransportPtr>{},
                                                   std::set<std::string>(run->hosts_.begin(), run->hosts_.end()));
    run->protectedContent_ = std::make_shared<ProtectedContentHook>(run->clock_, weak);
    run->video_ = std::make_shared<VideoPipeline>(
        run->clock_, run->parts_.stateQueue, env.encoders,
        VideoPipeline::Outputs{run->parts_.emitter, weak, run->protectedContent_});
    run->video_->prepareForStart(run->request_.width, run->request_.height, testPattern, run->request_.fit,
                                 run->parts_.state->drmTestEnabled.get());
    run->runControl_ =
        std::make_shared<RunControl>(run->clock_, run->parts_.controlQueue, run->router_, run->video_, weak);
    run->control_ = ControlPlane::create(
        {run->clock_, run->parts_.controlQueue, run->router_, run->runControl_, env.appVersion, testPattern});
    run->emitSide_ = std::make_shared<EmitSide>(weak, run->control_, run->runControl_, run->video_,
                                                run->parts_.controlQueue);
    // Transports opened later for switched-on destinations get a ControlListener, which feeds the
    // same control plane.
    run->destinations_ = std::make_shared<DestinationChanges>(DestinationChanges::Setup{
        run->parts_.emitQueue, run->router_, env.transports, env.receiverPort,
        std::make_shared<ControlListener>(run->control_), run->emitSide_});
    run->capture_ = std::make_shared<RunCapture>(RunCapture::Setup{run->parts_.lifecycleQueue, env.screens,
                                                                   env.captures, run->video_, run->parts_.audio, weak,
                                                                   run->request_.fit});
    run->parts_.emitter->attach(run->router_, weak);
    run->parts_.volume->attach(run->router_);

    SessionState& state = *run->parts_.state;
    // Counters start from zero for each run.
    state.framesSent.set(0);
    state.bytesSent.set(0);
    state.refinePassesDone.set(0);
    const auto& hosts = run->hosts_;
    // One host shows its name. Several show their count formatted through receiver_count.
    run->setStatus(SessionStatus::Kind::connectingTo,
                   hosts.size() == 1 ? hosts.front() : L10n::format("receiver_count", {std::to_string(hosts.size())}));
    state.contentProtected.set(false);

    // Must follow ControlPlane::create, because each StartTransportListener takes control_, which
    // would be empty before then. The run is already owned by a shared_ptr here, so weak_from_this
    // is not empty.
    run->openTransports();
    // The rest of the start runs on the lifecycle queue. start returns the run at once, before any
    // transport is ready.
    run->parts_.lifecycleQueue->post([weak] {
        if (auto self = weak.lock()) self->runStartTask();
    });
    return run;
}

Run::Run(SessionParts parts, Owner& owner, RunRequest request)
    : parts_(std::move(parts)), owner_(owner), request_(std::move(request)), clock_(parts_.env.clock), hosts_(request_.hosts) {}

Run::~Run() = default;

void Run::openTransports() {
    TELVORIA_DCHECK_RUN_ON(parts_.env.mainQueue);
    for (const auto& host : hosts_) {
        // One transport per host, each with its own listener counting that transport's ready
        // events.
        auto transport = parts_.env.transports->create();
        transport->connect(host, parts_.env.receiverPort,
                           std::make_shared<StartTransportListener>(weak_from_this(), control_));
        router_->add(std::move(transport));
    }
}

void Run::post(RunNoticeValue notice) {
    std::weak_ptr<Run> weak = weak_from_this();
    // Can be called from any queue. The notice is moved into the task and handled on the main
    // queue, or dropped if the run has gone.
    parts_.env.mainQueue->post([weak, notice = std::move(notice)] {
        if (auto self = weak.lock()) self->handle(notice);
    });
}

void Run::setStatus(SessionStatus::Kind kind, std::string argument) {
    TELVORIA_DCHECK_RUN_ON(parts_.env.mainQueue);
    parts_.state->status.set(SessionStatus{kind, std::move(argument)}.text());
}

bool Run::isRunning() const {
    TELVORIA_DCHECK_RUN_ON(parts_.env.mainQueue);
    return running_;
}

const std::vector<std::string>& Run::hosts() const {
    TELVORIA_DCHECK_RUN_ON(parts_.env.mainQueue);
    return hosts_;
}

std::optional<LayoutPlan> Run::layout() const {
    TELVORIA_DCHECK_RUN_ON(parts_.env.mainQueue);
    return layout_;
}

// ---- Start (lifecycle queue) ----------------------------------------------

void Run::runStartTask() {
    TELVORIA_DCHECK_RUN_ON(parts_.lifecycleQueue);
    // The encoder is made on the state queue; the start goes on here after.
    // Queued work holds the run weakly and reaches its queues through it: a
    // queue's task holding a queue keeps both alive when never run.
    std::weak_ptr<Run> weak = weak_from_this();
    // The callback may arrive on another queue, so it hops back to the lifecycle queue before
    // either failing or going on.
    video_->createEncoder([weak](std::optional<EncoderError> error) {
        auto run = weak.lock();
        if (!run) return;
        run->parts_.lifecycleQueue->post([weak, error] {
            auto self = weak.lock();
            if (!self) return;
            if (error) {
                self->post(RunNotice::StartFailed{error->message, false});
            } else {
                self->continueStartTask();
            }
        });
    });
}

void Run::continueStartTask() {
    TELVORIA_DCHECK_RUN_ON(parts_.lifecycleQueue);
    if (request_.source == RunSource::testPattern) {
        // The test pattern opens no capture. It waits up to 3 s for a ready transport and then
        // starts anyway, whether one became ready or not.
        waitAnyReady(3s, [weak = weak_from_this()](bool) {
            if (auto self = weak.lock()) self->post(RunNotice::Started{});
        });
        return;
    }
    const SessionEnvironment& env = parts_.env;
    if (!env.screens || !env.captures) {
        post(RunNotice::StartFailed{"no screen capture available", false});
        return;
    }
    std::shared_ptr<AudioEncoding> opus;
    if (parts_.state->audioEnabled.get()) {
        // A missing encoder turns audio off but the run goes on; attach then receives a null
        // encoder.
        opus = env.audioEncoders ? env.audioEncoders->create() : nullptr;
        if (!opus) Log::line("Telvoria WARN Opus encoder unavailable — audio off");
    }
    parts_.audio->attach(opus, router_, protectedContent_);
    const bool drmTest = parts_.state->drmTestEnabled.get();
    if (drmTest) Log::line("Telvoria DRM_TEST on — detection grid 64×36 + overlay (pointer not in the capture)");
    // The flag is true when audio is encoded or the DRM test is on.
    auto opened = capture_->open(opus != nullptr || drmTest);
    if (auto* error = std::get_if<CaptureError>(&opened)) {
        // Denied access is flagged so failStart can show the screen-access status instead of a
        // plain failure.
        post(RunNotice::StartFailed{error->message, error->kind == CaptureError::Kind::accessDenied});
        return;
    }
    // Any other result is the opened capture, whose plan and display go to the main queue with
    // Started.
    const auto& started = std::get<RunCapture::Opened>(opened);
    post(RunNotice::Started{started.plan, started.displayID});
}

void Run::waitAnyReady(Duration timeout, std::function<void(bool)> done) {
    TELVORIA_DCHECK_RUN_ON(parts_.lifecycleQueue);
    const MonoTime deadline = clock_->now() + timeout;
    // The poll function refers to itself only weakly, so its own copy does not keep it alive. The
    // queued task that runs it holds it strongly, one step at a time.
    auto poll = std::make_shared<std::function<void()>>();
    std::weak_ptr<std::function<void()>> weakPoll = poll;
    *poll = [self = weak_from_this(), weakPoll, deadline, done] {
        auto run = self.lock();
        if (!run) return;
        const bool ready = run->router_->anyReady();
        // Stops at the first ready transport or at the deadline. With a 3 s timeout it polls every
        // kReadyPoll until 3 s after the call, and done gets false if no transport became ready.
        if (ready || run->clock_->now() >= deadline) {
            done(ready);
            return;
        }
        if (auto next = weakPoll.lock()) run->parts_.lifecycleQueue->postAfter(kReadyPoll, [next] { (*next)(); });
    };
    // The first poll runs as soon as the queue reaches it, not after kReadyPoll.
    parts_.lifecycleQueue->post([poll] { (*poll)(); });
}

// ---- Notices (main thread) -------------------------------------------------

void Run::handle(const RunNoticeValue& notice) {
    TELVORIA_DCHECK_RUN_ON(parts_.env.mainQueue);
    SessionState& state = *parts_.state;
    std::visit(
        Overloaded{
            [&](const RunNotice::FrameSent& n) {
                // bytesSent adds each frame's size; housekeep zeroes both counters past two
                // million frames.
                state.framesSent.set(state.framesSent.get() + 1);
                state.bytesSent.set(state.bytesSent.get() + n.bytes);
            },
            [&](const RunNotice::RefinePasses& n) { state.refinePassesDone.set(n.done); },
            [&](const RunNotice::Status& n) {
                // Ignored after the run ends, so the stop status stays.
                if (!ended_) state.status.set(n.status.text());
            },
            [&](const RunNotice::ProtectedVerdict& n) {
                // Only a change acts. Leaving protected content recomputes the normal status
                // rather than restoring an earlier one.
                if (ended_ || state.contentProtected.get() == n.isProtected) return;
                state.contentProtected.set(n.isProtected);
                if (n.isProtected) {
                    setStatus(SessionStatus::Kind::protectedContent);
                } else {
                    refreshActiveStatus();
                }
            },
            [&](const RunNotice::TransportReady& n) {
                // Once streaming, "Connecting…" would hide the sending status for
                // good: a transport ready again after a failure greets its receiver.
                if (ended_) return;
                // Before streaming, any ready transport shows "connecting". Once streaming, only a
                // repeated readiness acts.
                if (!running_) {
                    setStatus(SessionStatus::Kind::connecting);
                } else if (n.again) {
                    greetAfterReconnect(n.host);
                }
            },
            [&](const RunNotice::Started& n) { startStreaming(n); },
            [&](const RunNotice::StartFailed& n) { failStart(n); },
            [&](const RunNotice::CaptureFailed& n) {
                if (ended_ || !running_) return;
                // Kept so that beginStop shows the capture failure as the final status.
                captureFailure_ = n.error.message;
                owner_.runWantsStop({StopReason::Kind::captureFailed, n.error.message});
                owner_.runFailed();
            },
            [&](const RunNotice::ScreenFollowed& n) {
                if (ended_ || !running_) return;
                layout_ = n.plan;
                // The pointer restarts for the followed screen's layout and display.
                parts_.pointer->startCursor(n.plan.layout, n.displayID, router_);
            },
            [&](const RunNotice::EncodeSizeChanged& n) {
                if (ended_) return;
                if (request_.source == RunSource::testPattern) {
                    // No capture: the pointer maps into the new size.
                    if (running_) parts_.pointer->installCursorForMainScreen(n.size.width, n.size.height, router_);
                    return;
                }
                // After the start's own capture, if it is still to open.
                parts_.lifecycleQueue->post([weak = std::weak_ptr<RunCapture>(capture_)] {
                    if (auto capture = weak.lock()) capture->followEncodeSize();
                });
            },
            [&](const RunNotice::DestinationsChanged& n) {
                if (ended_ || !running_) return;
                // The run's host list follows the destinations. Quiet marks of removed hosts go,
                // and added receivers get the pointer's shape again.
                hosts_ = n.hosts;
                std::erase_if(quietHosts_, [&](const std::string& h) {
                    return std::find(hosts_.begin(), hosts_.end(), h) == hosts_.end();
                });
                if (n.anyAdded) parts_.pointer->resendShape();
                refreshActiveStatus();
            },
            [&](const RunNotice::Greeted& n) { parts_.volume->primeVolume(n.host); },
            [&](const RunNotice::FromReceiver& n) { handleReceiverEvent(n.event); },
        },
        notice);
}

void Run::handleReceiverEvent(const ReceiverEventValue& event) {
    TELVORIA_DCHECK_RUN_ON(parts_.env.mainQueue);
    SessionState& state = *parts_.state;
    std::visit(Overloaded{
                   [&](const ReceiverEvent::TestPatternAnswered&) {
                       if (ended_) return;
                       setStatus(SessionStatus::Kind::sending);
                       video_->startTestPatternAndRefine();
                   },
                   [&](const ReceiverEvent::DeviceReported& e) {
                       // The host's device id goes into the shared state before the volume is
                       // told, so primeVolume and acknowledgements can find it. The host then gets
                       // the current pointer scale.
                       auto ids = state.hostDeviceIds.get();
                       ids[e.host] = e.deviceId;
                       state.hostDeviceIds.set(std::move(ids));
                       parts_.volume->deviceReported(e.host, e.deviceId);
                       parts_.pointer->sendCursorScale(e.host);
                   },
                   [&](const ReceiverEvent::VolumeAcknowledged& e) {
                       const auto ids = state.hostDeviceIds.get();
                       auto it = ids.find(e.host);
                       // An acknowledgement from a host with no known device passes an empty id,
                       // which acknowledged ignores.
                       parts_.volume->acknowledged(it == ids.end() ? std::string() : it->second, e.gain, e.muted);
                   },
                   [&](const ReceiverEvent::PointerShapeRequested&) { parts_.pointer->resendShape(); },
                   [&](const ReceiverEvent::RoundTrip& e) { state.lastRTTMs.set(e.ms); },
                   [&](const ReceiverEvent::Left& e) { receiverLeft(e.host, e.reason); },
                   [&](const ReceiverEvent::Outdated& e) {
                       if (parts_.env.notifier) {
                           parts_.env.notifier->notify(L10n::tr("tv_update_needed_title"),
                                                       L10n::format("tv_update_needed_body", {e.app}));
                       }
                   },
                   [&](const ReceiverEvent::Silent& e) {
                       // While protected content is shown, the quiet mark is kept but the status
                       // does not change.
                       quietHosts_.insert(e.host);
                       if (running_ && !ended_ && !state.contentProtected.get()) refreshActiveStatus();
                   },
                   [&](const ReceiverEvent::Restarted& e) {
                       // It knows nothing of this run: its volume and the pointer's shape.
                       if (!running_ || ended_) return;
                       parts_.volume->primeVolume(e.host);
                       parts_.pointer->resendShape();
                   },
                   [&](const ReceiverEvent::AnsweringAgain& e) {
                       quietHosts_.erase(e.host);
                       if (running_ && !ended_ && !state.contentProtected.get()) refreshActiveStatus();
                   },
                   // Acted on by the run's control, on the control queue.
                   [&](const ReceiverEvent::Answered&) {},
                   [&](const ReceiverEvent::KeyframeRequested&) {},
                   [&](const ReceiverEvent::PanelReported&) {},
               },
               event);
}

void Run::receiverLeft(const std::string& host, const StopReason& reason) {
    TELVORIA_DCHECK_RUN_ON(parts_.env.mainQueue);
    if (!running_ || ended_) return;
    // Preemption and goodbye differ only in the log line here; the reason is passed on unchanged
    // if the run stops.
    const std::string what =
        std::string("Telvoria: ") + (reason.kind == StopReason::Kind::receiverPreempted ? "PREEMPTED" : "GOODBYE") +
        " from TV " + host;
    // The receivers still in the run, switched on or not.
    std::set<std::string> others;
    for (const auto& transport : router_->transports()) others.insert(transport->remoteHost());
    others.erase(host);
    // When the last receiver leaves, the whole run stops with its reason, and nothing is removed
    // from the router.
    if (others.empty()) {
        Log::line(what + " → stop");
        owner_.runWantsStop(reason);
        return;
    }
    // The others stream on; this receiver hears nothing more from the run.
    router_->remove(host);
    // Also removed from hosts_ and the quiet marks, so the status no longer names it.
    std::erase(hosts_, host);
    quietHosts_.erase(host);
    Log::line(what + " → its stream ends, " + std::to_string(others.size()) + " receiver(s) stream on");
    refreshActiveStatus();
}

void Run::startStreaming(const RunNotice::Started& started) {
    TELVORIA_DCHECK_RUN_ON(parts_.env.mainQueue);
    // A start result that arrives after the stop has begun is dropped.
    if (ended_) return;
    // The greeting goes out before the pointer's first datagrams.
    control_->sendHello();
    if (started.plan) {
        layout_ = started.plan;
        parts_.pointer->startCursor(started.plan->layout, started.displayID, router_);
    } else {
        // Without a capture plan, the pointer is mapped into the encoder's output size.
        parts_.pointer->installCursorForMainScreen(video_->outWidth(), video_->outHeight(), router_);
    }
    // From here on, notices guarded by running_ take effect.
    running_ = true;
    parts_.state->isRunning.set(true);
    // The count form is used only with a capture plan and at least two hosts, so the test pattern
    // always shows plain sending.
    if (!started.plan || hosts_.size() < 2) {
        setStatus(SessionStatus::Kind::sending);
    } else {
        setStatus(SessionStatus::Kind::sendingTo, std::to_string(hosts_.size()));
    }
    // The control plane's timers and the idle tick start on the control queue.
    onControlQueue([](ControlPlane& control, RunControl& runControl) {
        control.startTimers();
        runControl.startIdleTick();
    });
    std::weak_ptr<Run> weak = weak_from_this();
    // Housekeeping runs every kHousekeepPeriod on the main queue until beginStop stops it.
    housekeepTimer_ = RepeatingTimer::start(parts_.env.mainQueue, kHousekeepPeriod, [weak] {
        if (auto self = weak.lock()) self->housekeep();
    });
}

void Run::failStart(const RunNotice::StartFailed& failed) {
    TELVORIA_DCHECK_RUN_ON(parts_.env.mainQueue);
    // Logged even for a run that has already ended, which then changes nothing else.
    Log::line("Telvoria start failed: " + failed.message + " accessDenied=" + boolText(failed.accessDenied));
    if (ended_) return;
    parts_.state->isRunning.set(false);
    if (failed.accessDenied) {
        // When screenAccessAsksUser is set, the status carries kUserRefused; otherwise it has no
        // argument.
        setStatus(SessionStatus::Kind::screenAccessDenied,
                  parts_.env.screenAccessAsksUser ? SessionStatus::kUserRefused : std::string());
        if (!parts_.env.screenAccessHint.empty()) Log::line(parts_.env.screenAccessHint);
    } else {
        setStatus(SessionStatus::Kind::startFailed, failed.message);
    }
    owner_.runFailed();
    owner_.runWantsStop({StopReason::Kind::startFailed, failed.message});
}

// Takes a plain function pointer, so only captureless lambdas fit, and the task captures nothing
// but the two weak pointers.
void Run::onControlQueue(void (*step)(ControlPlane&, RunControl&)) {
    // The task holds the control parts weakly: a queue dropped with tasks
    // still waiting must not keep them (and itself) alive.
    parts_.controlQueue->post([step, weakControl = std::weak_ptr<ControlPlane>(control_),
                               weakRunControl = std::weak_ptr<RunControl>(runControl_)] {
        auto control = weakControl.lock();
        auto runControl = weakRunControl.lock();
        // Runs only while both control parts are alive.
        if (control && runControl) step(*control, *runControl);
    });
}

void Run::greetAfterReconnect(const std::string& host) {
    TELVORIA_DCHECK_RUN_ON(parts_.env.mainQueue);
    // A switched-off receiver is not greeted again.
    if (!router_->isEnabled(host)) return;
    parts_.controlQueue->post([weak = std::weak_ptr<ControlPlane>(control_), host] {
        if (auto control = weak.lock()) control->sendHello(host);
    });
    parts_.volume->primeVolume(host);
    // Each host gets its own LogThrottle the first time it reconnects, and keeps it for later
    // lines.
    auto [it, added] = reconnectLog_.try_emplace(host, LogThrottle(5s));
    it->second.line(clock_->now(), "Telvoria: " + host + " reachable again — HELLO");
}

void Run::updateDestinations(std::vector<std::string> hosts) {
    TELVORIA_DCHECK_RUN_ON(parts_.env.mainQueue);
    // Destination changes before streaming or after the end are ignored.
    if (!running_ || ended_) return;
    destinations_->update(std::move(hosts));
}

void Run::refreshActiveStatus() {
    TELVORIA_DCHECK_RUN_ON(parts_.env.mainQueue);
    const auto enabled = router_->enabledHosts();
    const size_t n = enabled.size();
    std::string quiet;
    // Only quiet hosts that are switched on count. For example, enabled {a, b} with quiet {b, c}
    // shows notAnswering with "b".
    for (const auto& host : quietHosts_) {
        if (enabled.count(host)) quiet += (quiet.empty() ? "" : ", ") + host;
    }
    if (!quiet.empty()) {
        setStatus(SessionStatus::Kind::notAnswering, quiet);
    } else if (n == 1) {
        setStatus(SessionStatus::Kind::sending);
    } else if (n == 0) {
        setStatus(SessionStatus::Kind::paused);
    } else {
        setStatus(SessionStatus::Kind::sendingTo, std::to_string(n));
    }
}

void Run::housekeep() {
    TELVORIA_DCHECK_RUN_ON(parts_.env.mainQueue);
    SessionState& state = *parts_.state;
    const std::set<std::string> hostSet(hosts_.begin(), hosts_.end());
    auto ids = state.hostDeviceIds.get();
    // Device ids of hosts that left are dropped, and the ids still in use decide what the volume
    // state keeps.
    std::erase_if(ids, [&](const auto& entry) { return hostSet.count(entry.first) == 0; });
    std::set<std::string> deviceIds;
    for (const auto& [host, id] : ids) deviceIds.insert(id);
    state.hostDeviceIds.set(std::move(ids));
    parts_.volume->prune(hostSet, deviceIds);
    router_->pruneDisabled(hostSet.size());
    // Past two million frames, both counters restart from zero together.
    if (state.framesSent.get() > 2'000'000) {
        state.framesSent.set(0);
        state.bytesSent.set(0);
    }
}

// ---- Stop -------------------------------------------------------------------

void Run::beginStop(const StopReason& reason) {
    TELVORIA_DCHECK_RUN_ON(parts_.env.mainQueue);
    // Set first, so any notice handled from now on sees the run as ended.
    ended_ = true;
    destinations_->close();
    const bool sayGoodbye = reason.tellsReceivers();
    Log::line("Telvoria: stop reason=" + reason.text() + (sayGoodbye ? " → GOODBYE" : ""));
    // The timers stop on their queue (a run dropped before then stops them
    // as its parts go).
    onControlQueue([](ControlPlane& control, RunControl& runControl) {
        control.stopTimers();
        runControl.stop();
    });
    if (housekeepTimer_) housekeepTimer_->stop();
    housekeepTimer_.reset();
    SessionState& state = *parts_.state;
    // Volume retries stop and the device map empties before the final status is chosen.
    parts_.volume->reset();
    state.hostDeviceIds.set({});
    parts_.pointer->stopCursor();
    running_ = false;
    state.isRunning.set(false);
    // For the final status, a capture failure wins, then protected content, then preemption, and
    // otherwise ready.
    if (captureFailure_) {
        setStatus(SessionStatus::Kind::captureFailed, *captureFailure_);
    } else if (state.contentProtected.get()) {
        setStatus(SessionStatus::Kind::stoppedForProtectedContent);
    } else if (reason.kind == StopReason::Kind::receiverPreempted) {
        setStatus(SessionStatus::Kind::preempted);
    } else {
        setStatus(SessionStatus::Kind::ready);
    }
    // Two goodbyes go out here, and end sends one more after kLastGoodbyeDelay when asked to.
    if (sayGoodbye) {
        control_->sendGoodbye();
        control_->sendGoodbye();
    }
}

void Run::end(bool sayGoodbye, std::function<void()> done) {
    TELVORIA_DCHECK_RUN_ON(parts_.lifecycleQueue);
    // Capture stops first, on the lifecycle queue, before the encoder is torn down.
    capture_->stop();
    // The session holds the run until `done`; each step holds it weakly, so
    // a session that goes away meanwhile ends the steps too.
    std::weak_ptr<Run> weak = weak_from_this();
    auto finish = [weak, done] {
        auto self = weak.lock();
        if (!self) return;
        // When goodbyes are due, transports stop only kAfterLastGoodbye after the last one; done
        // then runs on the main queue.
        self->router_->stopAll();
        self->parts_.env.mainQueue->post(done);
    };
    // The encoder ends on the state queue after the frame it may be encoding.
    video_->teardown([weak, sayGoodbye, finish] {
        auto run = weak.lock();
        if (!run) return;
        run->parts_.lifecycleQueue->post([weak, sayGoodbye, finish] {
            auto self = weak.lock();
            if (!self) return;
            // Audio is detached after the encoder's teardown and before any last goodbye.
            self->parts_.audio->detach();
            if (!sayGoodbye) {
                finish();
                return;
            }
            // With goodbyes, the order is: teardown finishes, wait kLastGoodbyeDelay, send the
            // last goodbye, wait kAfterLastGoodbye, stop the transports, then run done.
            self->parts_.lifecycleQueue->postAfter(kLastGoodbyeDelay, [weak, finish] {
                auto last = weak.lock();
                if (!last) return;
                last->control_->sendGoodbye();
                last->parts_.lifecycleQueue->postAfter(kAfterLastGoodbye, finish);
            });
        });
    });
}

}  // namespace telvoria
