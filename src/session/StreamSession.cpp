/*
 * Owns a streaming session on the main queue. The constructor builds the work queues and the
 * shared parts that each Run receives through parts(). start normalizes the hosts and launches a
 * Run. stop moves the Run into ending_ and ends it on the lifecycle queue. finishStop, back on the
 * main queue, clears ending_, calls onStopFinished_ and launches any start that was deferred
 * meanwhile. The session must be made through create, because stop relies on weak_from_this.
 */
#include "session/StreamSession.h"

#include <algorithm>
#include <cctype>

#include "core/Check.h"
#include "core/Log.h"
#include "session/VolumeStore.h"

namespace telvoria {

namespace {

// An all-blank string leaves begin at or past end, which yields an empty string. For example, "
// tv " becomes "tv".
std::string trim(const std::string& s) {
    auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
    auto begin = std::find_if_not(s.begin(), s.end(), isSpace);
    auto end = std::find_if_not(s.rbegin(), s.rend(), isSpace).base();
    return begin < end ? std::string(begin, end) : std::string();
}

// The sound setting as it stands: stored, unless sound is off for this process.
class StoredSoundSwitch final : public SoundSwitch {
public:
    StoredSoundSwitch(std::shared_ptr<SettingsStore> settings, bool soundOff)
        : settings_(std::move(settings)), soundOff_(soundOff) {}
    // The per-process switch overrides the stored setting, so a stored "on" still yields false.
    bool soundEnabled() const override { return !soundOff_ && VolumeStore::audioEnabled(*settings_); }

private:
    const std::shared_ptr<SettingsStore> settings_;
    const bool soundOff_;
};

}  // namespace

std::shared_ptr<StreamSession> StreamSession::create(SessionEnvironment env) {
    return std::shared_ptr<StreamSession>(new StreamSession(std::move(env)));
}

StreamSession::StreamSession(SessionEnvironment env)
    : env_(std::move(env)),
      stateQueue_(env_.queues->createQueue(TELVORIA_BUNDLE_PREFIX ".session")),
      emitQueue_(env_.queues->createQueue(TELVORIA_BUNDLE_PREFIX ".emit")),
      lifecycleQueue_(env_.queues->createQueue(TELVORIA_BUNDLE_PREFIX ".lifecycle")),
      controlQueue_(env_.queues->createQueue(TELVORIA_BUNDLE_PREFIX ".control")),
      emitter_(std::make_shared<VideoEmitter>(env_.clock, emitQueue_)),
      sound_(std::make_shared<StoredSoundSwitch>(env_.settings, env_.soundOff)),
      audio_(std::make_shared<AudioPath>(env_.clock, sound_)),
      pointer_(std::make_shared<PointerRouting>(
          PointerRouting::Environment{env_.clock, env_.mainQueue, env_.pointers, env_.screens, env_.settings})),
      volume_(std::make_shared<RemoteVolume>(
          RemoteVolume::Environment{env_.clock, env_.mainQueue, env_.settings,
                                    env_.queues->createQueue(TELVORIA_BUNDLE_PREFIX ".settings")},
          *state_)) {
    // Until the first start, hosts() answers with the fallback host.
    state_->status.set(SessionStatus{SessionStatus::Kind::ready, {}}.text());
    state_->audioEnabled.set(soundEnabled());
    // On when the variable is exactly "1" or the setting is true.
    state_->drmTestEnabled.set(env_.drmTestVariable == "1" || env_.settings->boolOr("telvoria.drmTest", false));
    hosts_ = {env_.settings->stringOr("telvoria.fallbackHost", "127.0.0.1")};
}

StreamSession::~StreamSession() = default;

SessionParts StreamSession::parts() {
    return {env_, state_, stateQueue_, emitQueue_, lifecycleQueue_, controlQueue_, emitter_, audio_, pointer_, volume_};
}

bool StreamSession::soundEnabled() const { return sound_->soundEnabled(); }

// Keeps the first occurrence, in order, and drops blanks. For example, {" tv ", "tv", ""} gives
// {"tv"}.
std::vector<std::string> StreamSession::normalizeHosts(const std::vector<std::string>& hosts) {
    std::vector<std::string> out;
    for (const auto& h : hosts) {
        std::string t = trim(h);
        if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
        out.push_back(std::move(t));
    }
    return out;
}

void StreamSession::start(const std::vector<std::string>& requestedHosts, int width, int height, RunSource source,
                          DisplayFitMode fit) {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    auto hosts = normalizeHosts(requestedHosts);
    if (hosts.empty()) hosts = {env_.settings->stringOr("telvoria.fallbackHost", "127.0.0.1")};
    RunRequest request{std::move(hosts), width, height, source, fit};
    // Stopping a running run sets ending_, so a start while running always waits for that stop.
    if (run_) stop(StopReason::user());
    if (ending_) {
        // The stop still owns the transports and the encoder: start once it is done.
        deferredStart_ = std::move(request);
        return;
    }
    hosts_ = request.hosts;
    state_->audioEnabled.set(soundEnabled());
    run_ = Run::start(parts(), *this, std::move(request));
}

void StreamSession::stop(const StopReason& reason) {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    // A second stop while one finishes, with nothing running, is ignored.
    if (ending_ && !run_) return;  // the stop in progress finishes on its own
    if (!run_) {
        // Nothing runs: the stop still completes, as a program waiting for it expects.
        Log::line("Telvoria: stop reason=" + reason.text());
        state_->status.set(SessionStatus{SessionStatus::Kind::ready, {}}.text());
        // finishStop still runs, always later and on the main queue, never inside this call.
        lifecycleQueue_->post([weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->env_.mainQueue->post([weak] {
                    if (auto session = weak.lock()) session->finishStop();
                });
            }
        });
        return;
    }
    // Kept so hosts() still answers after run_ is cleared.
    hosts_ = run_->hosts();
    ending_ = std::move(run_);
    ending_->beginStop(reason);
    // Receivers are told goodbye only when the reason says so.
    lifecycleQueue_->post([run = std::weak_ptr<Run>(ending_), weak = weak_from_this(), sayGoodbye = reason.tellsReceivers()] {
        auto ending = run.lock();
        if (!ending) return;
        ending->end(sayGoodbye, [weak] {
            if (auto self = weak.lock()) self->finishStop();
        });
    });
}

void StreamSession::finishStop() {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    ending_.reset();
    if (onStopFinished_) onStopFinished_();
    // Cleared before start runs, so start sees no pending request.
    if (deferredStart_) {
        auto request = std::move(*deferredStart_);
        deferredStart_.reset();
        start(request.hosts, request.width, request.height, request.source, request.fit);
    }
}

void StreamSession::runWantsStop(const StopReason& reason) { stop(reason); }

void StreamSession::runFailed() {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    // Hands the current status text to the failure callback.
    if (onFailed_) onFailed_(state_->status.get());
}

void StreamSession::updateDestinations(const std::vector<std::string>& hosts) {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    // Ignored while no run is active.
    if (run_) run_->updateDestinations(normalizeHosts(hosts));
}

void StreamSession::setCursorScale(float scale) {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    pointer_->setCursorScale(scale);
}

void StreamSession::setVolume(const std::string& host, int gain, bool muted) {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    volume_->setVolume(host, gain, muted);
}

void StreamSession::noteDeviceId(const std::string& host, const std::string& deviceId) {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    volume_->noteDeviceId(host, deviceId);
}

bool StreamSession::isStopping() const {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    return ending_ != nullptr;
}

std::vector<std::string> StreamSession::hosts() const {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    return run_ ? run_->hosts() : hosts_;
}

std::optional<LayoutPlan> StreamSession::layout() const {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    return run_ ? run_->layout() : std::nullopt;
}

Run* StreamSession::run() {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    return run_.get();
}

std::vector<SessionRouter::TransportPtr> StreamSession::transports() {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    if (run_) return run_->router().transports();
    // During a stop, these are the ending run's transports.
    return ending_ ? ending_->router().transports() : std::vector<SessionRouter::TransportPtr>{};
}

}  // namespace telvoria
