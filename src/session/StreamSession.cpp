#include "session/StreamSession.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "core/Check.h"
#include "core/L10n.h"
#include "core/Log.h"
#include "protocol/ControlMessages.h"
#include "session/LayoutLogLine.h"

namespace telvoria {

namespace {

std::string trim(const std::string& s) {
    auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
    auto begin = std::find_if_not(s.begin(), s.end(), isSpace);
    auto end = std::find_if_not(s.rbegin(), s.rend(), isSpace).base();
    return begin < end ? std::string(begin, end) : std::string();
}

const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

std::shared_ptr<StreamSession> StreamSession::create(SessionEnvironment env) {
    auto session = std::shared_ptr<StreamSession>(new StreamSession(std::move(env)));
    session->wireVideoPath();
    session->wirePointer();
    session->wireAudioAndVolume();
    // Shares the session's lifetime: changes queued after it is gone do nothing.
    std::shared_ptr<DestinationChanges::Session> asDestinationSession(
        session, static_cast<DestinationChanges::Session*>(session.get()));
    session->destinations_ =
        std::make_shared<DestinationChanges>(asDestinationSession, session->emitQueue_, session->env_.receiverPort);
    return session;
}

StreamSession::StreamSession(SessionEnvironment env)
    : env_(std::move(env)),
      stateQueue_(env_.queues->createQueue(TELVORIA_BUNDLE_PREFIX ".session")),
      emitQueue_(env_.queues->createQueue(TELVORIA_BUNDLE_PREFIX ".emit")),
      lifecycleQueue_(env_.queues->createQueue(TELVORIA_BUNDLE_PREFIX ".lifecycle")),
      control_(*this, env_.clock, env_.mainQueue, env_.appVersion) {
    state_.status.set(L10n::tr("status_stopped"));
    state_.audioEnabled.set(soundEnabled());
    state_.drmTestEnabled.set(env_.drmTestVariable == "1" || env_.settings->boolOr("telvoria.drmTest", false));
    displayFit_ = displayFitModeFromRaw(env_.settings->stringOr("telvoria.displayFit", "fit")).value_or(DisplayFitMode::fit);
    hosts_ = {env_.settings->stringOr("telvoria.fallbackHost", "127.0.0.1")};

}

void StreamSession::wireVideoPath() {
    // The emitter, the pipeline and the hook run work on other queues that may
    // still be busy when the session goes away: their callbacks hold it weakly.
    std::weak_ptr<StreamSession> weak = weak_from_this();
    auto withSession = [weak](auto&& fn) {
        return [weak, fn](auto&&... args) {
            if (auto self = weak.lock()) fn(*self, std::forward<decltype(args)>(args)...);
        };
    };
    VideoEmitter::Environment emitEnv;
    emitEnv.clock = env_.clock;
    emitEnv.emitQueue = emitQueue_;
    emitEnv.sendFrame = withSession([](StreamSession& s, const VideoEmitter::Environment::Frame& datagrams,
                                       size_t pauseEvery) { s.router_.sendFrameToAll(datagrams, pauseEvery); });
    emitEnv.onFrameSent = withSession([](StreamSession& s, int64_t bytes) {
        s.onMain([&s, bytes] {
            s.state_.framesSent.set(s.state_.framesSent.get() + 1);
            s.state_.bytesSent.set(s.state_.bytesSent.get() + bytes);
        });
    });
    emitter_ = std::make_shared<VideoEmitter>(std::move(emitEnv));

    protectedHook_ = std::make_shared<ProtectedContentHook>(
        env_.clock,
        [weak] {
            auto self = weak.lock();
            return self && self->state_.contentProtected.get();
        },
        withSession([](StreamSession& s, bool isProtected) {
            s.onMain([&s, isProtected] {
                if (s.state_.contentProtected.get() == isProtected) return;
                s.state_.contentProtected.set(isProtected);
                if (isProtected) {
                    s.state_.status.set(L10n::tr("status_protected"));
                } else {
                    s.refreshActiveStatus();
                }
            });
        }));

    VideoPipeline::Callbacks callbacks;
    callbacks.protectedContentHook = [hook = protectedHook_](const FramePtr& frame) { return hook->apply(frame); };
    callbacks.setStatus = withSession([](StreamSession& s, const std::string& key) { s.setStatusKey(key); });
    callbacks.setRefinePassesDone = withSession([](StreamSession& s, int passes) {
        s.onMain([&s, passes] { s.state_.refinePassesDone.set(passes); });
    });
    callbacks.emit = [weakEmitter = std::weak_ptr<VideoEmitter>(emitter_)](EncodedAccessUnit unit) {
        if (auto emitter = weakEmitter.lock()) emitter->emit(std::move(unit));
    };
    video_ = std::make_shared<VideoPipeline>(env_.clock, stateQueue_, env_.encoders, std::move(callbacks));
}

void StreamSession::wirePointer() {
    PointerRouting::Environment cursorEnv;
    cursorEnv.clock = env_.clock;
    cursorEnv.mainQueue = env_.mainQueue;
    cursorEnv.trackers = env_.pointers;
    cursorEnv.screens = env_.screens;
    cursorEnv.settings = env_.settings;
    // The tracker's callbacks reach the transports through the session, held weakly.
    cursorEnv.destinations =
        std::shared_ptr<PointerRouting::Destinations>(shared_from_this(), static_cast<PointerRouting::Destinations*>(this));
    cursor_ = std::make_shared<PointerRouting>(std::move(cursorEnv));
}

void StreamSession::wireAudioAndVolume() {
    std::weak_ptr<StreamSession> weak = weak_from_this();
    AudioPath::Environment audioEnv;
    audioEnv.clock = env_.clock;
    audioEnv.sendAll = [weak](const Datagram& d) {
        if (auto self = weak.lock()) self->router_.sendAll(d);
    };
    audioEnv.sendEnabled = [weak] {
        auto self = weak.lock();
        return self && self->soundEnabled();
    };
    audioEnv.hostCount = [weak] {
        auto self = weak.lock();
        return self ? self->hostCount_.load() : size_t(0);
    };
    audioEnv.notePeak = [hook = protectedHook_](float peak, uint64_t uptimeNs) { hook->noteAudioPeak(peak, uptimeNs); };
    audio_ = std::make_shared<AudioPath>(std::move(audioEnv));

    RemoteVolume::Environment volumeEnv;
    volumeEnv.clock = env_.clock;
    volumeEnv.mainQueue = env_.mainQueue;
    volumeEnv.settings = env_.settings;
    volumeEnv.sendTo = [weak](const std::string& host, const Datagram& d) {
        if (auto self = weak.lock()) self->router_.sendTo(host, d);
    };
    volume_ = std::make_shared<RemoteVolume>(std::move(volumeEnv), state_);
}

bool StreamSession::soundEnabled() const { return !env_.soundOff && VolumeStore::audioEnabled(*env_.settings); }

StreamSession::~StreamSession() {
    // Timers hold the control plane weakly; stop them so none fires into a
    // half-destroyed session. Transports are released with the router.
    control_.stopTimers();
}

void StreamSession::onMain(Task task) {
    if (env_.mainQueue->isCurrent()) {
        task();
        return;
    }
    std::weak_ptr<StreamSession> weak = weak_from_this();
    env_.mainQueue->post([weak, task = std::move(task)] {
        if (auto self = weak.lock()) task();
    });
}

void StreamSession::setStatusKey(const std::string& key) {
    onMain([this, key] { state_.status.set(L10n::tr(key)); });
}

std::vector<std::string> StreamSession::normalizeHosts(const std::vector<std::string>& hosts) {
    std::vector<std::string> out;
    for (const auto& h : hosts) {
        std::string t = trim(h);
        if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
        out.push_back(std::move(t));
    }
    return out;
}

std::vector<std::string> StreamSession::hosts() const { return hosts_; }

std::optional<LayoutPlan> StreamSession::layout() const {
    std::lock_guard lock(mediaMutex_);
    return layout_;
}

std::string StreamSession::connectingArgument() const {
    return hosts_.size() == 1 ? hosts_.front() : L10n::format("receiver_count", {std::to_string(hosts_.size())});
}

// Hears a transport opened at the start of a run. A transport of a run that
// is stopping (or over) no longer speaks for the status. Once streaming,
// "Connecting…" would hide the sending status for good: a transport ready
// again after a failure greets its receiver instead.
class StreamSession::RunTransportListener final : public TransportListener {
public:
    RunTransportListener(std::weak_ptr<StreamSession> session, uint64_t run) : session_(std::move(session)), run_(run) {}

    void datagramReceived(const std::string& host, ByteView bytes) override {
        if (auto self = session_.lock()) self->controlReceived(host, bytes);
    }

    void transportReady(const std::string& host) override {
        auto self = session_.lock();
        if (!self) return;
        const bool again = ++readyCount_ > 1;  // the transport's queue only
        self->onMain([self, run = run_, host, again] {
            if (run != self->runGeneration_ || self->isStopping_) return;
            if (!self->state_.isRunning.get()) {
                self->state_.status.set(L10n::tr("status_connecting"));
            } else if (again) {
                self->greetAfterReconnect(host);
            }
        });
    }

private:
    std::weak_ptr<StreamSession> session_;
    uint64_t run_;
    int readyCount_ = 0;
};

void StreamSession::start(const std::vector<std::string>& requestedHosts, int width, int height, bool testPattern,
                          DisplayFitMode fit) {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    if (isStopping_) {
        // The stop task still owns the transports and the encoder: start once it is done.
        deferredStart_ = StartRequest{requestedHosts, width, height, testPattern, fit};
        return;
    }
    auto normalized = normalizeHosts(requestedHosts);
    if (normalized.empty()) normalized = {env_.settings->stringOr("telvoria.fallbackHost", "127.0.0.1")};
    hosts_ = normalized;
    ++runGeneration_;
    hostCount_ = hosts_.size();
    reconnectLog_.clear();
    testPatternMode_ = testPattern;
    displayFit_ = fit;
    video_->prepareForStart(width, height, testPattern, fit, state_.drmTestEnabled.get());
    state_.framesSent.set(0);
    state_.bytesSent.set(0);
    state_.refinePassesDone.set(0);
    control_.resetForStart();
    keyframeRequests_.reset();
    state_.status.set(L10n::format("status_connecting_host", {connectingArgument()}));
    state_.audioEnabled.set(soundEnabled());
    state_.contentProtected.set(false);

    std::vector<SessionRouter::TransportPtr> transports;
    std::weak_ptr<StreamSession> weak = weak_from_this();
    for (const auto& host : hosts_) {
        auto transport = makeTransport();
        transport->connect(host, env_.receiverPort, std::make_shared<RunTransportListener>(weak, runGeneration_));
        transports.push_back(std::move(transport));
    }
    router_.replace(std::move(transports), std::set<std::string>(hosts_.begin(), hosts_.end()));

    lifecycleQueue_->post([weak, testPattern] {
        if (auto self = weak.lock()) self->runStartTask(testPattern);
    });
}

std::shared_ptr<Transport> StreamSession::makeTransport() { return env_.transports->create(); }

void StreamSession::controlReceived(const std::string& host, ByteView bytes) { control_.handleControl(bytes, host); }


void StreamSession::runStartTask(bool testPattern) {
    TELVORIA_DCHECK_RUN_ON(lifecycleQueue_);
    // The encoder is made on the state queue; the start goes on here after.
    std::weak_ptr<StreamSession> weak = weak_from_this();
    video_->createEncoder([weak, testPattern](std::optional<EncoderError> error) {
        auto self = weak.lock();
        if (!self) return;
        self->lifecycleQueue_->post([weak, testPattern, error] {
            auto session = weak.lock();
            if (!session) return;
            if (error) {
                session->failStart(error->message, false);
            } else {
                session->continueStartTask(testPattern);
            }
        });
    });
}

void StreamSession::continueStartTask(bool testPattern) {
    TELVORIA_DCHECK_RUN_ON(lifecycleQueue_);
    if (!testPattern) {
        startScreenCapture();
        return;
    }
    std::weak_ptr<StreamSession> weak = weak_from_this();
    waitAllReady(3s, [weak](bool) {
        auto self = weak.lock();
        if (!self) return;
        self->onMain([self] {
            self->cursor_->installCursorForMainScreen(self->video_->outWidth(), self->video_->outHeight());
            self->state_.isRunning.set(true);
            self->state_.status.set(L10n::tr("status_sending"));
            self->runningSteps();
        });
    });
}

void StreamSession::startScreenCapture() {
    TELVORIA_DCHECK_RUN_ON(lifecycleQueue_);
    if (!env_.screens || !env_.captures) {
        failStart("no screen capture available", false);
        return;
    }
    std::shared_ptr<AudioEncoding> opus;
    if (state_.audioEnabled.get()) {
        opus = env_.audioEncoders ? env_.audioEncoders->create() : nullptr;
        if (!opus) Log::line("Telvoria WARN Opus encoder unavailable — audio off");
    }
    audio_->setEncoder(opus);
    const bool drmTest = state_.drmTestEnabled.get();
    captureAudio_ = opus != nullptr || drmTest;
    if (drmTest) Log::line("Telvoria DRM_TEST on — detection grid 64×36 + overlay (pointer not in the capture)");

    auto opened = openScreenCapture();
    if (auto* error = std::get_if<CaptureError>(&opened)) {
        failStart(*error);
        return;
    }
    const OpenedCapture started = std::get<OpenedCapture>(std::move(opened));
    {
        std::lock_guard lock(mediaMutex_);
        capture_ = started.capture;
    }
    onMain([this, plan = started.plan, displayID = started.displayID] {
        cursor_->startCursor(plan.layout, displayID);
        state_.isRunning.set(true);
        if (hosts_.size() < 2) {
            state_.status.set(L10n::tr("status_sending"));
        } else {
            state_.status.set(L10n::format("status_sending_n", {std::to_string(hosts_.size())}));
        }
        runningSteps();
    });
}

void StreamSession::runningSteps() { control_.startTimers(); }

void StreamSession::failStart(const CaptureError& error) {
    failStart(error.message, error.kind == CaptureError::Kind::accessDenied);
}

void StreamSession::failStart(const std::string& message, bool accessDenied) {
    TELVORIA_DCHECK_RUN_ON(lifecycleQueue_);
    const bool preflight = env_.permission ? env_.permission->preflight() : true;
    const bool denied = accessDenied || !preflight;
    Log::line("Telvoria start failed: " + message + " accessDenied=" + boolText(denied) + " preflight=" + boolText(preflight));
    onMain([this, message, denied] {
        state_.isRunning.set(false);
        if (denied) {
            state_.status.set(L10n::tr("status_screen_perm"));
            if (env_.permission) env_.permission->openSettings();
        } else {
            state_.status.set(L10n::format("status_error", {message}));
        }
        if (onFailed_) onFailed_(state_.status.get());
        stop("start-error: " + message);
    });
}

void StreamSession::onCaptureError(const CaptureError& error) {
    Log::line(std::string("Telvoria capture stopped — ") + CaptureError::kindName(error.kind) + ": " + error.message);
    onMain([this, error] {
        if (isStopping_ || !state_.isRunning.get()) return;
        captureFailure_ = error.message;
        stop("capture: " + error.message);
        if (onFailed_) onFailed_(state_.status.get());
    });
}

void StreamSession::waitAllReady(Duration timeout, std::function<void(bool)> done) {
    const uint64_t deadlineNs = env_.clock->uptimeNs() + uint64_t(timeout.count());
    auto poll = std::make_shared<std::function<void()>>();
    std::weak_ptr<StreamSession> weak = weak_from_this();
    std::weak_ptr<std::function<void()>> weakPoll = poll;
    *poll = [weak, weakPoll, deadlineNs, done] {
        auto self = weak.lock();
        if (!self) return;
        const bool ready = self->router_.anyReady();
        if (ready || self->env_.clock->uptimeNs() >= deadlineNs) {
            done(ready);
            return;
        }
        if (auto next = weakPoll.lock()) self->lifecycleQueue_->postAfter(kReadyPoll, [next] { (*next)(); });
    };
    lifecycleQueue_->post([poll] { (*poll)(); });
}

void StreamSession::stop(const std::string& reason) {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    if (isStopping_) return;
    isStopping_ = true;
    const bool sendBye = reason != "tv-goodbye" && reason != "tv-preempted";
    Log::line("Telvoria: stop reason=" + reason + (sendBye ? " → GOODBYE" : ""));
    control_.stopTimers();
    volume_->reset();
    state_.hostDeviceIds.set({});
    cursor_->stopCursor();
    state_.isRunning.set(false);
    if (captureFailure_) {
        state_.status.set(L10n::format("status_capture_failed", {*captureFailure_}));
        captureFailure_.reset();
    } else if (state_.contentProtected.get()) {
        state_.status.set(L10n::tr("status_protected_stopped"));
    } else if (reason == "tv-preempted") {
        state_.status.set(L10n::tr("status_preempted"));
    } else {
        state_.status.set(L10n::tr("ready"));
    }
    if (sendBye) {
        control_.sendGoodbye();
        control_.sendGoodbye();
    }
    std::shared_ptr<ScreenCapturing> capture;
    {
        std::lock_guard lock(mediaMutex_);
        capture = std::move(capture_);
        capture_.reset();
        layout_.reset();
    }
    std::weak_ptr<StreamSession> weak = weak_from_this();
    lifecycleQueue_->post([weak, capture, sendBye] {
        if (auto self = weak.lock()) self->runStopTask(capture, sendBye);
    });
}

void StreamSession::runStopTask(std::shared_ptr<ScreenCapturing> capture, bool sendBye) {
    TELVORIA_DCHECK_RUN_ON(lifecycleQueue_);
    if (capture) stopCaptureBestEffort(capture, kCaptureStopTimeoutMs);
    // The encoder ends on the state queue after the frame it may be encoding.
    std::weak_ptr<StreamSession> weak = weak_from_this();
    video_->teardown([weak, sendBye] {
        auto self = weak.lock();
        if (!self) return;
        self->lifecycleQueue_->post([weak, sendBye] {
            if (auto session = weak.lock()) session->finishStopAfterTeardown(sendBye);
        });
    });
}

void StreamSession::finishStopAfterTeardown(bool sendBye) {
    TELVORIA_DCHECK_RUN_ON(lifecycleQueue_);
    audio_->setEncoder(nullptr);
    if (!sendBye) {
        finishStopTask();
        return;
    }
    std::weak_ptr<StreamSession> weak = weak_from_this();
    lifecycleQueue_->postAfter(kLastGoodbyeDelay, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->control_.sendGoodbye();
        self->lifecycleQueue_->postAfter(kAfterLastGoodbye, [weak] {
            if (auto s = weak.lock()) s->finishStopTask();
        });
    });
}

void StreamSession::finishStopTask() {
    TELVORIA_DCHECK_RUN_ON(lifecycleQueue_);
    router_.stopAll();
    onMain([this] {
        isStopping_ = false;
        if (onStopFinished_) onStopFinished_();
        if (deferredStart_) {
            auto request = std::move(*deferredStart_);
            deferredStart_.reset();
            start(request.hosts, request.width, request.height, request.testPattern, request.fit);
        }
    });
}

void StreamSession::sendAll(const Datagram& datagram) { router_.sendAll(datagram); }

void StreamSession::sendTo(const std::string& host, const Datagram& datagram) { router_.sendTo(host, datagram); }

std::vector<std::string> StreamSession::sendToEnabledOrAll(const Datagram& datagram) {
    std::vector<std::string> hosts;
    for (const auto& transport : router_.enabledOrAll()) {
        transport->send(datagram);
        hosts.push_back(transport->remoteHost());
    }
    return hosts;
}

void StreamSession::refreshActiveStatus() {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    const auto enabled = router_.enabledHosts();
    const size_t n = enabled.size();
    std::string quiet;
    for (const auto& host : control_.silentHosts()) {
        if (enabled.count(host)) quiet += (quiet.empty() ? "" : ", ") + host;
    }
    if (!quiet.empty()) {
        state_.status.set(L10n::format("status_not_answering", {quiet}));
    } else if (n == 1) {
        state_.status.set(L10n::tr("status_sending"));
    } else if (n == 0) {
        state_.status.set(L10n::tr("status_paused"));
    } else {
        state_.status.set(L10n::format("status_sending_n", {std::to_string(n)}));
    }
}

void StreamSession::updateDestinations(const std::vector<std::string>& hosts) {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    if (!state_.isRunning.get() || isStopping_) return;
    destinations_->update(normalizeHosts(hosts));
}

bool StreamSession::acceptsDestinationChanges() const { return state_.isRunning.get() && !isStopping_; }

void StreamSession::greetDestination(const std::string& host) {
    control_.sendHello(host);
    onMain([this, host] { volume_->primeVolume(host); });
}

void StreamSession::destinationsChanged(std::vector<std::string> hosts, bool anyAdded) {
    onMain([this, hosts = std::move(hosts), anyAdded] {
        if (isStopping_ || !state_.isRunning.get()) return;
        hosts_ = hosts;
        hostCount_ = hosts_.size();
        if (anyAdded) cursor_->resendShape();
        refreshActiveStatus();
    });
}

void StreamSession::handleContentProtected(bool isProtected) {
    onMain([this, isProtected] {
        if (state_.contentProtected.get() == isProtected) return;
        state_.contentProtected.set(isProtected);
        if (isProtected) {
            state_.status.set(L10n::tr("status_protected_blocked"));
            Log::line("Telvoria: CONTENT_NOTICE DRM on");
        } else {
            refreshActiveStatus();
            Log::line("Telvoria: CONTENT_NOTICE DRM off");
        }
        control_.sendContentNotice(isProtected);
    });
}

void StreamSession::forceImmediateKeyframe(const std::string& reason) { video_->forceImmediateKeyframe(reason); }

void StreamSession::onKeyframeRequest(const std::string& host) {
    const auto decision = keyframeRequests_.onRequest(host, env_.clock->monotonicUs(), router_.enabledHosts());
    for (const auto& transport : router_.transports()) {
        if (transport->remoteHost() == host) transport->repeatFramesUntil(decision.copies, decision.lossyUntilUs);
    }
    // Once per lossy spell of a receiver (at most every 10 s).
    if (decision.becameLossy) Log::line("Telvoria: " + host + " reports video loss — its frames go out repeated");
    updateLossState();
    if (decision.honour) forceImmediateKeyframe("keyframeReq");
}

void StreamSession::onFirstTestPatternAnswer() {
    onMain([this] {
        state_.status.set(L10n::tr("status_sending"));
        video_->startTestPatternAndRefine();
    });
}

void StreamSession::clampEncodeToPanel(int width, int height) { video_->clampEncodeToPanel(width, height); }

void StreamSession::onDeviceIdFromCaps(const std::string& host, const std::string& deviceId) {
    onMain([this, host, deviceId] {
        auto ids = state_.hostDeviceIds.get();
        ids[host] = deviceId;
        state_.hostDeviceIds.set(std::move(ids));
        volume_->deviceReported(host, deviceId);
        cursor_->sendCursorScale(host);
    });
}

void StreamSession::onVolumeAck(const std::string& host, uint8_t gain, bool muted) {
    onMain([this, host, gain, muted] {
        const auto ids = state_.hostDeviceIds.get();
        auto it = ids.find(host);
        const std::string deviceId = it == ids.end() ? std::string() : it->second;
        volume_->acknowledged(deviceId, gain, muted);
    });
}

void StreamSession::resendPointerShape() {
    onMain([this] { cursor_->resendShape(); });
}

void StreamSession::onRoundTrip(double ms) {
    onMain([this, ms] { state_.lastRTTMs.set(ms); });
}

void StreamSession::onReceiverEnded(const std::string& host, const std::string& reason) {
    onMain([this, host, reason] {
        if (!state_.isRunning.get()) return;
        const char* what = reason == "tv-preempted" ? "PREEMPTED" : "GOODBYE";
        Log::line(std::string("Telvoria: ") + what + " from TV " + host + " → stop");
        stop(reason);
    });
}

void StreamSession::notifyUser(const std::string& titleKey, const std::string& bodyKey, const std::string& argument) {
    onMain([this, titleKey, bodyKey, argument] {
        if (env_.notifier) env_.notifier->notify(L10n::tr(titleKey), L10n::format(bodyKey, {argument}));
    });
}

void StreamSession::idleTick() {
    updateLossState();
    video_->idleTick();
}

void StreamSession::updateLossState() {
    const uint64_t nowUs = env_.clock->monotonicUs();
    const bool reduce = keyframeRequests_.requestsKeepComing(nowUs);
    if (lossReduced_.exchange(reduce) != reduce) video_->setLossReduction(reduce);
}

void StreamSession::housekeep() {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    const std::set<std::string> hostSet(hosts_.begin(), hosts_.end());
    auto ids = state_.hostDeviceIds.get();
    std::erase_if(ids, [&](const auto& entry) { return hostSet.count(entry.first) == 0; });
    std::set<std::string> deviceIds;
    for (const auto& [host, id] : ids) deviceIds.insert(id);
    state_.hostDeviceIds.set(std::move(ids));
    volume_->prune(hostSet, deviceIds);
    router_.pruneDisabled(hostSet.size());
    if (state_.framesSent.get() > 2'000'000) {
        state_.framesSent.set(0);
        state_.bytesSent.set(0);
    }
}

}  // namespace telvoria
