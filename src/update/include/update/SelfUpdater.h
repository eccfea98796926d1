#pragma once
// The updater: every `checkInterval` (and shortly after launch) it reads the
// feed and, when a newer release is offered, downloads and verifies it in
// the background; a check by the user shows its progress through the user
// driver and offers to install and restart. A portable copy is replaced in
// place and restarted, its old tree kept until the new program confirms its
// start; a critical flag reaches the delegate only once its release has been
// downloaded and verified; a package-manager install is handed to the system's
// installer when the user agrees, else the release's address is shown.
// State lives on the main queue; the network and the disk run on `worker`.

#include <chrono>
#include <filesystem>
#include <memory>

#include "core/TaskQueue.h"
#include "core/Timer.h"
#include "update/UpdateCheck.h"
#include "update/Updater.h"

namespace telvoria {

// The updater's windows.
class UpdaterUserDriver {
public:
    virtual ~UpdaterUserDriver() = default;
    virtual void showChecking() = 0;
    virtual void showDownloading(const FeedItem& item) = 0;
    virtual void showUpToDate() = 0;
    virtual void showFailure(const UpdateError& error) = 0;
    virtual void dismiss() = 0;
    // "Update ready": true to install and restart now.
    virtual bool askInstall(const FeedItem& item) = 0;
    // A package-manager install: true to hand the package to the system's
    // installer; false shows `pageUrl` instead.
    virtual bool askSystemInstall(const FeedItem& item, const std::string& pageUrl) = 0;
};

class SelfUpdater final : public Updater, public std::enable_shared_from_this<SelfUpdater> {
public:
    struct Environment {
        TaskQueuePtr mainQueue;
        TaskQueuePtr worker;
        UpdateConfig config;
        std::shared_ptr<UpdaterUserDriver> driver;
        Duration firstCheckDelay = std::chrono::seconds(10);
        Duration checkInterval = std::chrono::hours(6);
        // The portable tree to replace; empty for a package-manager install.
        std::optional<std::filesystem::path> portableRoot;
        // Ends the program and starts `executable` in its place.
        std::function<void(const std::filesystem::path& executable)> relaunch;
        // Runs the system's package installer on a verified package whose
        // signed SHA-256 is given (on the worker); true when it succeeded.
        std::function<bool(const std::filesystem::path& package, const std::string& sha256Hex)> systemInstall;
        // How long a newly installed program may take to show that it runs.
        std::chrono::milliseconds startLimit{30000};
    };

    static std::shared_ptr<SelfUpdater> create(Environment env);
    // Aborts a transfer in progress, so that quitting never waits for it.
    ~SelfUpdater() override;

    void start(std::weak_ptr<UpdaterDelegate> delegate) override;
    bool canCheckForUpdates() const override;
    void checkForUpdatesByUser() override;
    void checkInBackground();
    // At quit: installs a release downloaded in the background into the
    // portable tree, without restarting; blocking, on the main queue.
    void installOnQuit();

private:
    explicit SelfUpdater(Environment env);
    void beginCycle(bool byUser);
    void found(std::variant<std::optional<FeedItem>, UpdateError> result);
    void downloaded(FeedItem item, std::shared_ptr<VerifiedDownload> download, std::optional<UpdateError> error);
    void offerInstall(const FeedItem& item, std::shared_ptr<VerifiedDownload> download);
    void install(const FeedItem& item, std::shared_ptr<VerifiedDownload> download);
    void fail(const UpdateError& error);
    void finishCycle();
    std::shared_ptr<UpdaterDelegate> delegate() const { return delegate_.lock(); }

    Environment env_;
    std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<UpdaterDelegate> delegate_;
    std::unique_ptr<RepeatingTimer> timer_;
    TaskHandlePtr firstCheck_;
    bool busy_ = false;
    bool byUser_ = false;
    // A release verified in the background, waiting for a user's consent or
    // the program's quit.
    std::optional<FeedItem> readyItem_;
    std::shared_ptr<VerifiedDownload> ready_;
};

}  // namespace telvoria
