/*
 * Runs the periodic and user-requested update cycles on the main queue, while the feed check, the
 * download and the system installer run on a worker queue and post their results back. Only one
 * cycle runs at a time, guarded by busy_. A cycle goes beginCycle, found, downloaded,
 * offerInstall, install, and ends through finishCycle() or fail(). A verified download and its
 * feed item stay in ready_ and readyItem_ between cycles, so a later user request or
 * installOnQuit() can install them without downloading again. Worker tasks hold only weak
 * pointers, so results that arrive after the updater is gone are dropped.
 */
#include "update/SelfUpdater.h"

#include "core/Check.h"
#include "core/Log.h"
#include "update/PortableInstaller.h"

namespace telvoria {

// Returns a shared_ptr because start() and the cycle steps call shared_from_this().
std::shared_ptr<SelfUpdater> SelfUpdater::create(Environment env) {
    return std::shared_ptr<SelfUpdater>(new SelfUpdater(std::move(env)));
}

// The config copied into each worker task carries cancel_, so every task shares the one flag.
SelfUpdater::SelfUpdater(Environment env) : env_(std::move(env)) { env_.config.cancel = cancel_; }

// Sets the shared flag so any worker task still holding the config can see that the updater is
// gone.
SelfUpdater::~SelfUpdater() { cancel_->store(true); }

void SelfUpdater::start(std::weak_ptr<UpdaterDelegate> delegate) {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    delegate_ = std::move(delegate);
    // The tick holds only a weak pointer, so neither the one-off post nor the timer keeps the
    // updater alive.
    std::weak_ptr<SelfUpdater> weak = shared_from_this();
    auto tick = [weak] {
        if (auto self = weak.lock()) self->checkInBackground();
    };
    // A tick that arrives while a cycle is busy does nothing. In the log line the interval is
    // truncated to whole minutes, so 90 s shows as 1 min.
    firstCheck_ = env_.mainQueue->postAfter(env_.firstCheckDelay, tick);
    timer_ = RepeatingTimer::start(env_.mainQueue, env_.checkInterval, tick);
    Log::line("Telvoria update: checking " + env_.config.feedUrl + " at launch and every " +
              std::to_string(std::chrono::duration_cast<std::chrono::minutes>(env_.checkInterval).count()) + " min");
}

bool SelfUpdater::canCheckForUpdates() const {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    return !busy_;
}

void SelfUpdater::checkForUpdatesByUser() {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    if (busy_) return;
    // The feed is read again even with a release verified in the
    // background: it may have been withdrawn since.
    beginCycle(true);
}

void SelfUpdater::checkInBackground() {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    if (busy_) return;
    beginCycle(false);
}

// byUser_ decides whether the driver shows progress and whether a found release is offered for
// install at once; background cycles only download.
void SelfUpdater::beginCycle(bool byUser) {
    busy_ = true;
    byUser_ = byUser;
    if (byUser_ && env_.driver) env_.driver->showChecking();
    std::weak_ptr<SelfUpdater> weak = shared_from_this();
    // The config is copied by value, so the worker task reads no member of the updater.
    env_.worker->post([weak, config = env_.config, main = env_.mainQueue] {
        auto result = UpdateCheck::findUpdate(config);
        main->post([weak, result = std::move(result)]() mutable {
            if (auto self = weak.lock()) self->found(std::move(result));
        });
    });
}

// An error reaches the delegate as "no update found" together with the error, then ends the cycle
// through fail().
void SelfUpdater::found(std::variant<std::optional<FeedItem>, UpdateError> result) {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    if (auto* error = std::get_if<UpdateError>(&result)) {
        if (auto d = delegate()) d->updaterDidNotFindUpdate(*error);
        return fail(*error);
    }
    auto& item = std::get<std::optional<FeedItem>>(result);
    if (!item) {
        // A release withdrawn from the feed is not installed later.
        ready_.reset();
        readyItem_.reset();
        if (auto d = delegate()) d->updaterDidNotFindUpdate(std::nullopt);
        if (byUser_ && env_.driver) env_.driver->showUpToDate();
        return finishCycle();
    }
    Log::line("Telvoria update: version " + item->version + (item->critical ? " (critical)" : "") + " is available");
    // The hint shows at once; a critical flag only counts once the file it
    // comes with has been verified (downloaded()).
    if (auto d = delegate()) {
        FeedItem hint = *item;
        hint.critical = false;
        d->updaterDidFindValidUpdate(hint);
    }
    // The release verified earlier is reused only while the feed still
    // offers that very file.
    const FeedDownload* offered = item->download(env_.config.format);
    const FeedDownload* kept = readyItem_ ? readyItem_->download(env_.config.format) : nullptr;
    // Reuse needs the same version and the same sha256 for the configured format. A feed that
    // republishes 1.4.0 with a new file hash forces a fresh download.
    if (ready_ && readyItem_ && readyItem_->version == item->version && offered && kept &&
        offered->sha256Hex == kept->sha256Hex) {
        if (byUser_) return offerInstall(*readyItem_, ready_);
        return finishCycle();
    }
    if (byUser_ && env_.driver) env_.driver->showDownloading(*item);
    std::weak_ptr<SelfUpdater> weak = shared_from_this();
    env_.worker->post([weak, config = env_.config, item = *item, main = env_.mainQueue] {
        auto fetched = UpdateCheck::download(item, config);
        std::shared_ptr<VerifiedDownload> file;
        std::optional<UpdateError> error;
        if (auto* e = std::get_if<UpdateError>(&fetched)) {
            error = *e;
        } else {
            file = std::make_shared<VerifiedDownload>(std::move(std::get<VerifiedDownload>(fetched)));
        }
        main->post([weak, item, file, error] {
            if (auto self = weak.lock()) self->downloaded(item, file, error);
        });
    });
}

// On error, any release kept from an earlier cycle is left untouched. A critical item is reported
// to the delegate again here, this time with its flag set.
void SelfUpdater::downloaded(FeedItem item, std::shared_ptr<VerifiedDownload> download,
                             std::optional<UpdateError> error) {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    if (error) return fail(*error);
    readyItem_ = item;
    ready_ = download;
    if (item.critical) {
        if (auto d = delegate()) d->updaterDidFindValidUpdate(item);
    }
    if (!byUser_) {
        Log::line("Telvoria update: version " + item.version + " is ready; it is installed when you choose to or at quit");
        return finishCycle();
    }
    offerInstall(item, download);
}

void SelfUpdater::offerInstall(const FeedItem& item, std::shared_ptr<VerifiedDownload> download) {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    if (env_.driver) env_.driver->dismiss();
    // Without a portable root, the driver is asked about a system install and given the download
    // address. With no driver, or if the user declines, the release is left to the package
    // manager.
    if (!env_.portableRoot) {
        const FeedDownload* source = item.download(env_.config.format);
        const std::string page = source ? source->url : "";
        if (!env_.driver || !env_.driver->askSystemInstall(item, page)) {
            Log::line("Telvoria update: version " + item.version + " left to the package manager: " + page);
            return finishCycle();
        }
    } else if (env_.driver && !env_.driver->askInstall(item)) {
        return finishCycle();
    }
    std::weak_ptr<SelfUpdater> weak = shared_from_this();
    auto installNow = [weak, main = env_.mainQueue, item, download] {
        main->post([weak, item, download] {
            if (auto self = weak.lock()) self->install(item, download);
        });
    };
    // The delegate may postpone the install: it keeps installNow, which later posts install() back
    // to the main queue. The cycle ends now, and ready_ is kept.
    if (auto d = delegate(); d && d->updaterShouldPostponeInstall(installNow)) {
        Log::line("Telvoria update: installation of " + item.version + " waits for the streaming session");
        return finishCycle();
    }
    install(item, download);
}

void SelfUpdater::install(const FeedItem& item, std::shared_ptr<VerifiedDownload> download) {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    if (!download) return;
    // System path: the installer runs on the worker with the file and the expected sha256. The
    // kept release is cleared only when that install succeeds.
    if (!env_.portableRoot) {
        if (!env_.systemInstall) return;
        std::weak_ptr<SelfUpdater> weak = shared_from_this();
        const FeedDownload* source = item.download(env_.config.format);
        const std::string sha256 = source ? source->sha256Hex : "";
        env_.worker->post([weak, download, item, sha256, run = env_.systemInstall, main = env_.mainQueue] {
            const bool ok = run(download->file(), sha256);
            Log::line("Telvoria update: the system installer " + std::string(ok ? "installed " : "did not install ") +
                      item.version);
            main->post([weak, ok] {
                if (auto self = weak.lock(); self && ok) {
                    self->ready_.reset();
                    self->readyItem_.reset();
                }
            });
        });
        return;
    }
    auto result = PortableInstaller::install(download->file(), *env_.portableRoot, item.version);
    if (auto* error = std::get_if<UpdateError>(&result)) {
        Log::line("Telvoria update: installation of " + item.version + " failed: " + error->message);
        // A file that cannot be installed is not offered again.
        ready_.reset();
        readyItem_.reset();
        return fail(*error);
    }
    ready_.reset();
    readyItem_.reset();
    // relaunch receives the path of the new executable that PortableInstaller::install returned.
    if (env_.relaunch) env_.relaunch(std::get<std::filesystem::path>(result));
}

void SelfUpdater::installOnQuit() {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    // Only a portable copy is installed at quit, and only when a verified release is kept.
    if (!ready_ || !readyItem_ || !env_.portableRoot) return;
    auto result = PortableInstaller::install(ready_->file(), *env_.portableRoot, readyItem_->version);
    if (auto* error = std::get_if<UpdateError>(&result)) {
        Log::line("Telvoria update: installation at quit failed: " + error->message);
    } else if (!PortableInstaller::runsVersion(std::get<std::filesystem::path>(result), env_.startLimit)) {
        // Nobody waits for a start at quit: the new program must at least
        // load and run, else the old tree goes back. The old tree is kept
        // until the next launch confirms.
        Log::line("Telvoria update: " + readyItem_->version + " does not run here; going back");
        PortableInstaller::rollback(*env_.portableRoot);
    }
    ready_.reset();
    readyItem_.reset();
}

void SelfUpdater::fail(const UpdateError& error) {
    // The driver shows the error only for user-started cycles; background failures end silently.
    if (byUser_ && env_.driver) env_.driver->showFailure(error);
    finishCycle();
}

void SelfUpdater::finishCycle() {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    // Clearing busy_ lets the next tick or user request start a new cycle.
    busy_ = false;
    byUser_ = false;
    if (auto d = delegate()) d->updaterDidFinishCycle();
}

}  // namespace telvoria
