/*
 * Connects the panel view, the session, settings and the update source on the main queue. state_
 * is the model that every refresh writes into, and render() pushes it to the view. A periodic
 * timer and delayed tasks drive refreshStats and scans. Callbacks hold only a weak reference, so
 * they do nothing once the controller is gone. launch must run after construction, and it may run
 * after setView, because the view is checked for null at each use.
 */
#include "app/AppController.h"

#include "app/ChosenReceivers.h"
#include "core/Check.h"
#include "core/L10n.h"
#include "core/Log.h"
#include "session/VolumeStore.h"

namespace telvoria {

// weak_from_this in later() and in the callbacks works only when a shared_ptr owns the object, so
// every controller must be built through create.
std::shared_ptr<AppController> AppController::create(AppEnvironment env) {
    return std::shared_ptr<AppController>(new AppController(std::move(env)));
}

// The settings are read before restoreSavedHosts and updateControls, because row heights and
// button tints depend on audioEnabled_ and fitMode_.
AppController::AppController(AppEnvironment env) : env_(std::move(env)) {
    audioEnabled_ = VolumeStore::audioEnabled(*env_.settings);
    fitMode_ = DisplayFitStore(env_.settings).mode();
    restoreSavedHosts();
    state_.status = env_.session->state().status.get();
    updateControls(false);
}

AppController::~AppController() = default;

// The task keeps only a weak pointer, so a delay that ends after the controller is destroyed runs
// nothing.
void AppController::later(Duration delay, std::function<void(AppController&)> f) {
    std::weak_ptr<AppController> weak = weak_from_this();
    env_.mainQueue->postAfter(delay, [weak, f = std::move(f)] {
        if (auto self = weak.lock()) f(*self);
    });
}

// The rows are rebuilt so that a newly attached view gets the current list at once.
void AppController::setView(PanelView* view) {
    view_ = view;
    rebuildHostsList();
}

void AppController::launch(const std::string& autoMire, const std::string& autoCapture) {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    if (env_.updates) {
        connect(env_.updates, &UpdateSource::updateRequiredChanged, this, [this] {
            updateControls(running());
            refreshUpdateAvailableHint();
            if (env_.updates->updateRequired()) setStatus(L10n::tr("update_blocks_start"));
        });
        connect(env_.updates, &UpdateSource::updateAvailableChanged, this, [this] { refreshUpdateAvailableHint(); });
        std::weak_ptr<AppController> weak = weak_from_this();
        // The update source asks this predicate whether a session is running; it returns false
        // once the controller is gone.
        env_.updates->start([weak] {
            auto self = weak.lock();
            return self && self->running();
        });
    }
    // The panel opens by itself at every launch; its opening starts a scan
    // when nothing is selected, so the second request finds one in flight.
    later(kPanelOpenDelay, [](AppController& self) {
        self.showPanel();
        // With 2 retries left, performScan tries up to three scans spaced by kScanRetryDelay when
        // none finds a receiver.
        self.scanNetworkIfEmpty(2);
    });
    // The TVs listed last time are asked at once; each shows as answering
    // when it does.
    if (!hosts_.targets().empty()) probeNames();
    std::weak_ptr<AppController> weak = weak_from_this();
    // The timer holds a weak pointer, so it never keeps the controller alive; each tick re-reads
    // the session state and the update hint.
    uiTimer_ = RepeatingTimer::start(env_.mainQueue, kRefreshPeriod, [weak] {
        if (auto self = weak.lock()) {
            self->refreshStats();
            self->refreshUpdateAvailableHint();
        }
    });
    // autoMire takes priority over autoCapture; both only choose the source that toggleStream
    // reads from mireMode_, after kAutoStartDelay.
    if (autoMire == "1") {
        mireMode_ = true;
        later(kAutoStartDelay, [](AppController& self) { self.toggleStream(); });
    } else if (autoCapture == "1") {
        mireMode_ = false;
        later(kAutoStartDelay, [](AppController& self) { self.toggleStream(); });
    }
}

void AppController::showPanel() {
    if (view_) view_->showPanel();
    scanNetworkIfEmpty(1);
}

void AppController::togglePanel() {
    if (view_ && view_->isPanelShown()) {
        view_->closePanel();
    } else {
        showPanel();
    }
}

void AppController::closePanel() {
    if (view_) view_->closePanel();
}

void AppController::quit() {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    // The session is stopped before quitRequested is emitted, so whoever handles the quit sees a
    // stopped session.
    env_.session->stop(StopReason::quit());
    Q_EMIT quitRequested();
}

void AppController::checkForUpdates() {
    if (env_.updates) env_.updates->checkForUpdates();
}

void AppController::openAvailableUpdate() { checkForUpdates(); }

void AppController::setStatus(const std::string& text) {
    // The message is stored with the current time and session status; statusNow() later chooses
    // between it and the session's own status.
    statusLine_.showMessage(text, env_.discovery.clock->now(), env_.session->state().status.get());
    state_.status = statusNow();
    render();
}

std::string AppController::statusNow() {
    return statusLine_.text(env_.discovery.clock->now(), env_.session->state().status.get());
}

void AppController::toggleStream() {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    auto& session = *env_.session;
    // While running, the same button stops the session; otherwise the checks run in order: a
    // required update blocks the start and triggers a check, and an empty selection asks the user
    // to pick a device.
    if (running()) {
        statusLine_.clearMessage();
        session.stop(StopReason::user());
        updateControls(false);
        return;
    }
    if (env_.updates && env_.updates->updateRequired()) {
        setStatus(L10n::tr("update_blocks_start"));
        env_.updates->checkForUpdates();
        return;
    }
    const std::vector<std::string> selected = hosts_.selectedOrder();
    if (selected.empty()) {
        setStatus(L10n::tr("select_device"));
        return;
    }
    statusLine_.clearMessage();
    // The sound choice and the chosen receivers are written to settings before the start, so they
    // persist even if the start fails.
    env_.settings->set(VolumeStore::kAudioEnabledKey, audioEnabled_);
    std::vector<std::pair<std::string, std::string>> chosen;
    for (const auto& host : selected) chosen.emplace_back(host, deviceIdFor(host));
    ChosenReceivers::remember(*env_.settings, chosen);
    session.state().audioEnabled.set(audioEnabled_);
    // Known devices get their remembered volume before the first receiver
    // answers, so the first SET_VOLUME already carries it.
    for (const auto& [host, deviceId] : hosts_.deviceIds()) {
        if (deviceId.empty()) continue;
        // The maps are read, changed and written back whole, because the state fields are updated
        // with get and set.
        auto ids = session.state().hostDeviceIds.get();
        ids[host] = deviceId;
        session.state().hostDeviceIds.set(ids);
        auto volumes = session.state().volumeByDevice.get();
        // A saved volume is loaded only when the session has none, so a volume changed during this
        // run is kept.
        if (volumes.count(deviceId) == 0) {
            volumes[deviceId] = VolumeStore::load(*env_.settings, deviceId);
            session.state().volumeByDevice.set(volumes);
        }
    }
    // The session is started before rebuildHostsList, so the rows are drawn as active.
    session.start(selected, kRequestedWidth, kRequestedHeight, mireMode_ ? RunSource::testPattern : RunSource::screen, fitMode_);
    rebuildHostsList();
    printStartLine(selected);
    refreshStats();
}

void AppController::printStartLine(const std::vector<std::string>& hosts) const {
    // For hosts "a" and "b" the line gets ["a", "b"] and ["a": "mirror", "b": "mirror"]; every
    // host is logged as mirror.
    std::string list = "[";
    std::string modes = "[";
    for (size_t i = 0; i < hosts.size(); ++i) {
        const std::string sep = i == 0 ? "" : ", ";
        list += sep + "\"" + hosts[i] + "\"";
        modes += sep + "\"" + hosts[i] + "\": \"mirror\"";
    }
    list += "]";
    modes += "]";
    Log::line("Telvoria: → " + list + " :" + std::to_string(env_.receiverPort) +
              " mire4K=" + (mireMode_ ? "true" : "false") + " audio=" + (audioEnabled_ ? "true" : "false") +
              " fit=" + std::string(rawValue(fitMode_)) + " modeByHost=" + modes);
}

void AppController::refreshStats() {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    const bool isRunning = running();
    state_.status = statusNow();
    updateControls(isRunning);
    // Acts only on a change in running state: the rows are rebuilt, and a stop emits
    // sessionDidStop and opens the panel again.
    if (isRunning != wasSessionRunning_) {
        wasSessionRunning_ = isRunning;
        rebuildHostsList();
        if (!isRunning) {
            Q_EMIT sessionDidStop();
            showPanel();
        }
    }
}

void AppController::refreshUpdateAvailableHint() {
    if (!env_.updates) return;
    const bool visible = env_.updates->updateAvailable() && !env_.updates->updateRequired();
    const std::string version = env_.updates->availableVersion();
    const std::string title =
        version.empty() ? L10n::tr("update_available") : L10n::format("update_available_version", {version});
    // The title counts only while the hint is visible, so a changed version text does not
    // re-render a hidden hint.
    const bool changed = visible != state_.updateHintVisible || (visible && title != state_.updateHintTitle);
    state_.updateHintVisible = visible;
    if (visible) state_.updateHintTitle = title;
    if (changed) {
        // The hint changes the panel's height, so the height is recomputed before the forced
        // render.
        state_.heightPt = PanelMetrics::panelHeight(hosts_.targets().size(), audioEnabled_, visible);
        if (view_) view_->render(state_, true);
    }
}

void AppController::updateControls(bool isRunning) {
    const size_t selectedCount = hosts_.selectedOrder().size();
    const bool blocked = !isRunning && env_.updates && env_.updates->updateRequired();
    state_.startTitle = L10n::tr(isRunning ? "stop" : "start");
    // Stop is always enabled while running. Start needs no required update and at least one
    // selected host. The tint follows the same priority: orange when running, red when blocked,
    // tertiary when nothing is selected, accent otherwise.
    state_.start.enabled = isRunning || (!blocked && selectedCount > 0);
    state_.start.tint = isRunning ? Tint::orange
                        : blocked ? Tint::red
                        : selectedCount == 0 ? Tint::tertiary
                                             : Tint::accent;
    // Sound can be sent on every Linux desktop: only a running session
    // keeps the switch from changing. A disabled control says why.
    state_.audio.enabled = !isRunning;
    state_.fit.enabled = state_.zoom.enabled = state_.stretch.enabled = !isRunning;
    state_.fit.tip = isRunning ? L10n::tr("fit_locked_tip") : std::string();
    // Adding is refused both while running and once kMaxHosts are listed; the tip gives the
    // running reason first.
    const bool full = hosts_.targets().size() >= HostList::kMaxHosts;
    const bool canAdd = !isRunning && !full;
    state_.addHost = {canAdd, canAdd ? Tint::secondary : Tint::quaternary,
                      isRunning ? L10n::tr("add_locked_tip")
                      : full    ? L10n::format("max_devices_tip", {std::to_string(HostList::kMaxHosts)})
                                : std::string()};
    // Scanning is disabled during a scan too, and the tip then reads "searching".
    const bool canScan = !isRunning && !isScanning_;
    state_.scan = {canScan, canScan ? Tint::secondary : Tint::quaternary,
                   isRunning ? L10n::tr("scan_locked_tip") : isScanning_ ? L10n::tr("searching") : std::string()};
    refreshFitButtons();
    refreshAudioButton();
    refreshPointerButton();
    render();
}

void AppController::render() {
    // The height is recomputed on every render from the row count, the sound switch and the update
    // hint.
    state_.heightPt = PanelMetrics::panelHeight(hosts_.targets().size(), audioEnabled_, state_.updateHintVisible);
    if (view_) view_->render(state_, view_->isPanelShown());
}

}  // namespace telvoria
