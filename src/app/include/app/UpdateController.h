#pragma once
// The one object between the updater and the rest of the program. Besides
// passing on what the updater finds, it turns a critical release into a
// requirement that blocks new sessions, never lets an installation restart
// the program during a session without the user's consent (the user may
// defer it to the session's end), and keeps a user's check that arrives
// while the updater is busy until the updater's current cycle ends.
// State and alerts live on the main queue; the updater's callbacks may come
// from any thread and re-post themselves there.

#include <functional>
#include <memory>
#include <optional>

#include "app/UpdateSource.h"
#include "core/TaskQueue.h"
#include "update/Updater.h"

namespace telvoria {

// Why a program has no updater; a check by the user says it on screen.
enum class UpdatesOff {
    noKey,           // built without the update signing key
    packageManager,  // installed by the package manager, which updates it
    notPortable,     // neither: a build tree, a `cmake --install` prefix
};

// The controller's own modal alerts.
class UpdateAlerts {
public:
    virtual ~UpdateAlerts() = default;
    // The answer to a check by the user in a program without an updater.
    virtual void showUpdatesOff(UpdatesOff why) = 0;
    // "Update required", one button; returns once dismissed.
    virtual void showUpdateRequired() = 0;
    // "Update ready" during a session: true to install now, false to
    // install after the session.
    virtual bool askInstallNow() = 0;
};

class UpdateController final : public UpdateSource,
                               public UpdaterDelegate,
                               public std::enable_shared_from_this<UpdateController> {
    Q_OBJECT
public:
    struct Environment {
        TaskQueuePtr mainQueue;
        std::shared_ptr<Updater> updater;  // empty: this program has no updater, for `updatesOff`
        UpdatesOff updatesOff = UpdatesOff::noKey;
        std::shared_ptr<UpdateAlerts> alerts;
        // Raises the updater's windows (a check by the user brings them up).
        std::function<void()> bringToFront;
        // Registers a handler for every end of a streaming session.
        std::function<void(std::function<void()>)> observeSessionStop;
    };

    static std::shared_ptr<UpdateController> create(Environment env);

    // UpdateSource
    void start(std::function<bool()> isSessionRunning) override;
    void checkForUpdates() override;
    bool updateRequired() const override { return updateRequired_; }
    bool updateAvailable() const override { return updateAvailable_; }
    std::string availableVersion() const override { return availableVersion_.value_or(""); }

    // UpdaterDelegate
    void updaterDidFindValidUpdate(const FeedItem& item) override;
    void updaterDidNotFindUpdate(const std::optional<UpdateError>& error) override;
    void updaterDidFinishCycle() override;
    bool updaterShouldPostponeInstall(std::function<void()> installNow) override;

    bool hasPendingInstall() const { return bool(pendingInstallAfterSession_); }
    bool hasPendingUserCheck() const { return pendingUserCheck_; }

private:
    explicit UpdateController(Environment env) : env_(std::move(env)) {}
    void applyFoundUpdate(const FeedItem& item);
    void markCriticalRequired();
    void promptDeferInstall(std::function<void()> installNow);
    void onMain(std::function<void(UpdateController&)> work);

    Environment env_;
    bool updateRequired_ = false;
    bool updateAvailable_ = false;
    std::optional<std::string> availableVersion_;
    bool started_ = false;
    std::function<void()> pendingInstallAfterSession_;
    bool observingSessionEnd_ = false;
    bool pendingUserCheck_ = false;
    std::function<bool()> sessionIsRunning_ = [] { return false; };
};

}  // namespace telvoria
