#pragma once
// The updater's windows and the update controller's alerts, in Qt: a
// progress window while a check by the user runs, "up to date", "update
// ready", failure, and the two modal alerts of the controller.

#include <QPointer>
#include <QProgressDialog>

#include "app/UpdateController.h"
#include "update/SelfUpdater.h"

namespace telvoria {

class QtUpdateAlerts final : public UpdateAlerts {
public:
    void showUpdateRequired() override;
    bool askInstallNow() override;
    void showUpdatesOff(UpdatesOff why) override;
};

class QtUpdaterWindows final : public UpdaterUserDriver {
public:
    ~QtUpdaterWindows() override;
    void showChecking() override;
    void showDownloading(const FeedItem& item) override;
    void showUpToDate() override;
    void showFailure(const UpdateError& error) override;
    void dismiss() override;
    bool askInstall(const FeedItem& item) override;
    bool askSystemInstall(const FeedItem& item, const std::string& pageUrl) override;
    // Raises and activates the progress window when one is shown.
    void bringToFront();

private:
    void showProgress(const QString& text);
    QPointer<QProgressDialog> progress_;
};

}  // namespace telvoria
