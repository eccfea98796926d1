/*
 * Sits between the updater and the app: it starts the updater once, forwards user checks, and
 * turns the updater's callbacks into state changes and signals on the main queue. Callbacks hop
 * through onMain, which holds the controller weakly, so work queued after the controller is gone
 * is dropped. A user check made while the updater is busy waits in pendingUserCheck_ until
 * updaterDidFinishCycle. An install offered during a streaming session can wait for
 * observeSessionStop.
 */
#include "app/UpdateController.h"

#include "core/Check.h"
#include "core/Log.h"

namespace telvoria {

namespace {

std::optional<std::string> trimmedVersion(const std::string& text) {
    const char* space = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string::npos) return std::nullopt;
    // E.g. "  2.1\n" gives "2.1"; empty or all-whitespace text gives no version.
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

const char* updatesOffReason(UpdatesOff why) {
    switch (why) {
    case UpdatesOff::noKey: return "this build has no signing key";
    case UpdatesOff::packageManager: return "the package manager updates this copy";
    case UpdatesOff::notPortable: return "this copy is neither a portable copy nor a package";
    }
    return "unknown";
}

}  // namespace

std::shared_ptr<UpdateController> UpdateController::create(Environment env) {
    // Always held by shared_ptr, since onMain and promptDeferInstall call shared_from_this.
    return std::shared_ptr<UpdateController>(new UpdateController(std::move(env)));
}

void UpdateController::onMain(std::function<void(UpdateController&)> work) {
    std::weak_ptr<UpdateController> weak = shared_from_this();
    env_.mainQueue->post([weak, work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

void UpdateController::start(std::function<bool()> isSessionRunning) {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    // Stored even on a repeat call; started_ keeps the updater itself from starting twice.
    sessionIsRunning_ = std::move(isSessionRunning);
    if (!env_.updater || started_) return;
    started_ = true;
    env_.updater->start(weak_from_this());
}

void UpdateController::checkForUpdates() {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    if (env_.bringToFront) env_.bringToFront();
    if (!env_.updater) {
        Log::line(std::string("Telvoria update: no updater — ") + updatesOffReason(env_.updatesOff));
        if (env_.alerts) env_.alerts->showUpdatesOff(env_.updatesOff);
        return;
    }
    // An updater that start has not yet started takes no check.
    if (!started_) return;
    if (env_.updater->canCheckForUpdates()) {
        pendingUserCheck_ = false;
        env_.updater->checkForUpdatesByUser();
    } else {
        pendingUserCheck_ = true;
        Log::line("Telvoria update: your check is queued — the updater is busy");
    }
}

void UpdateController::updaterDidFindValidUpdate(const FeedItem& item) {
    onMain([item](UpdateController& self) { self.applyFoundUpdate(item); });
}

void UpdateController::applyFoundUpdate(const FeedItem& item) {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    const auto version = trimmedVersion(item.displayVersion);
    // Finding the same version again sends no updateAvailableChanged.
    const bool same = updateAvailable_ && version == availableVersion_;
    updateAvailable_ = true;
    availableVersion_ = version;
    if (!same) Q_EMIT updateAvailableChanged();
    // Only the first critical item alerts; later ones find updateRequired_ already set.
    if (item.critical && !updateRequired_) markCriticalRequired();
}

void UpdateController::markCriticalRequired() {
    updateRequired_ = true;
    Q_EMIT updateRequiredChanged();
    if (env_.alerts) env_.alerts->showUpdateRequired();
    // The updater then offers the installation; a busy updater takes the
    // check at the end of its cycle.
    if (!started_) return;
    if (env_.updater->canCheckForUpdates()) {
        env_.updater->checkForUpdatesByUser();
    } else {
        pendingUserCheck_ = true;
    }
}

void UpdateController::updaterDidNotFindUpdate(const std::optional<UpdateError>& error) {
    // Logged before the hop to the main queue, on whichever thread calls.
    if (!error) {
        Log::line("Telvoria update: Telvoria " TELVORIA_VERSION " is up to date");
    } else {
        Log::line(std::string("Telvoria update: check failed (") + kindName(error->kind) + "): " + error->message);
    }
    onMain([](UpdateController& self) {
        // Nothing was available, so no signal is sent.
        if (!self.updateAvailable_ && !self.availableVersion_) return;
        self.updateAvailable_ = false;
        self.availableVersion_.reset();
        Q_EMIT self.updateAvailableChanged();
    });
}

void UpdateController::updaterDidFinishCycle() {
    onMain([](UpdateController& self) {
        // The queued check runs only once the updater can take it; otherwise it stays pending for
        // the next cycle.
        if (!self.pendingUserCheck_ || !self.started_ || !self.env_.updater->canCheckForUpdates()) return;
        self.pendingUserCheck_ = false;
        if (self.env_.bringToFront) self.env_.bringToFront();
        self.env_.updater->checkForUpdatesByUser();
    });
}

bool UpdateController::updaterShouldPostponeInstall(std::function<void()> installNow) {
    // False when no session is running, so the install goes ahead at once; true hands the decision
    // to the prompt.
    if (!sessionIsRunning_()) return false;
    onMain([installNow = std::move(installNow)](UpdateController& self) { self.promptDeferInstall(installNow); });
    return true;
}

void UpdateController::promptDeferInstall(std::function<void()> installNow) {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    // With no alerts to ask through, the install runs immediately.
    if (!env_.alerts || env_.alerts->askInstallNow()) {
        installNow();
        return;
    }
    pendingInstallAfterSession_ = std::move(installNow);
    Log::line("Telvoria update: the installation waits for the end of the streaming session");
    // The session observer is registered once; a later deferral only replaces the waiting install.
    if (observingSessionEnd_ || !env_.observeSessionStop) return;
    observingSessionEnd_ = true;
    std::weak_ptr<UpdateController> weak = shared_from_this();
    env_.observeSessionStop([weak] {
        auto self = weak.lock();
        if (!self) return;
        auto pending = std::move(self->pendingInstallAfterSession_);
        // Reset explicitly because a moved-from std::function is left in an unspecified state;
        // this way each deferred install runs at most once.
        self->pendingInstallAfterSession_ = nullptr;
        if (pending) pending();
    });
}

}  // namespace telvoria
