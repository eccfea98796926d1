#pragma once
// The updater as the rest of the program sees it: checks on its own
// schedule and on request, reports what it found to a delegate, and asks
// the delegate before an installation that restarts the program.

#include <functional>
#include <memory>
#include <optional>

#include "update/Feed.h"
#include "update/UpdateError.h"

namespace telvoria {

// Called on the main queue, except updaterShouldPostponeInstall, which may
// be called on any thread and must answer at once.
class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    virtual void updaterDidFindValidUpdate(const FeedItem& item) = 0;
    // `error` is empty when this version is up to date.
    virtual void updaterDidNotFindUpdate(const std::optional<UpdateError>& error) = 0;
    virtual void updaterDidFinishCycle() = 0;
    // An installation (which ends this process) is about to run. True: the
    // delegate takes charge and runs `installNow` itself, later or never.
    virtual bool updaterShouldPostponeInstall(std::function<void()> installNow) = 0;
};

class Updater {
public:
    virtual ~Updater() = default;
    // Begins the scheduled checks (one soon after launch, then periodic).
    virtual void start(std::weak_ptr<UpdaterDelegate> delegate) = 0;
    // False while a check, download or installation runs.
    virtual bool canCheckForUpdates() const = 0;
    // A check the user asked for: its progress and result are shown, and a
    // release found is offered for installation.
    virtual void checkForUpdatesByUser() = 0;
};

}  // namespace telvoria
