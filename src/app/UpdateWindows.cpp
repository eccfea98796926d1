/*
 * Shows the update dialogs with Qt. QtUpdateAlerts puts up modal message boxes for a required
 * update, a disabled updater and the install-now question. QtUpdaterWindows keeps one busy
 * progress dialog for checking and downloading, and closes it before each result box. Texts come
 * from L10n keys, with the version and page filled in through L10n::format.
 */
#include "app/UpdateWindows.h"

#include <QMessageBox>
#include <QPushButton>

#include "app/AppIcons.h"
#include "core/L10n.h"

namespace telvoria {

namespace {

QString text(const char* key) { return QString::fromStdString(L10n::tr(key)); }
QString text(const char* key, std::initializer_list<std::string> args) {
    return QString::fromStdString(L10n::format(key, args));
}
std::string shownVersion(const FeedItem& item) {
    // Falls back to the raw version when no display version is set.
    return item.displayVersion.empty() ? item.version : item.displayVersion;
}

// Two buttons; true when the first was chosen.
bool ask(QMessageBox::Icon icon, const QString& title, const QString& body, const QString& yes, const QString& no) {
    QMessageBox box(icon, title, body);
    box.setIconPixmap(panelLogo(64, box.devicePixelRatioF()));
    auto* first = box.addButton(yes, QMessageBox::AcceptRole);
    box.addButton(no, QMessageBox::RejectRole);
    // The first button is the default, so Enter chooses it; any other way out, Escape or closing
    // included, counts as no.
    box.setDefaultButton(first);
    box.exec();
    return box.clickedButton() == static_cast<QAbstractButton*>(first);
}

}  // namespace

void QtUpdateAlerts::showUpdateRequired() {
    QMessageBox box(QMessageBox::Critical, text("update_required_title"), text("update_required_body"));
    // The single button only acknowledges; the box's result is not read.
    box.addButton(text("update_now"), QMessageBox::AcceptRole);
    box.exec();
}

void QtUpdateAlerts::showUpdatesOff(UpdatesOff why) {
    const char* body = why == UpdatesOff::packageManager ? "updater_off_package"
                       : why == UpdatesOff::notPortable  ? "updater_off_not_portable"
                                                         : "updater_off_no_key";
    QMessageBox box(QMessageBox::Information, text("updater_off_title"), text(body));
    box.setIconPixmap(panelLogo(64, box.devicePixelRatioF()));
    box.exec();
}

bool QtUpdateAlerts::askInstallNow() {
    return ask(QMessageBox::Information, text("update_ready_title"), text("update_ready_body"),
               text("update_install_now"), text("update_install_after_session"));
}

QtUpdaterWindows::~QtUpdaterWindows() { dismiss(); }

void QtUpdaterWindows::showProgress(const QString& label) {
    if (!progress_) {
        progress_ = new QProgressDialog();
        // WA_DeleteOnClose frees the dialog once it is closed.
        progress_->setAttribute(Qt::WA_DeleteOnClose);
        progress_->setWindowTitle("Telvoria");
        progress_->setRange(0, 0);  // busy: the transfer's size shows in the log
        // Without a cancel button, the user cannot stop the transfer from this dialog.
        progress_->setCancelButton(nullptr);
        // A zero minimum duration shows the dialog at once, rather than after Qt's default delay.
        progress_->setMinimumDuration(0);
    }
    // Later calls reuse the same dialog and only change its label.
    progress_->setLabelText(label);
    progress_->show();
    bringToFront();
}

void QtUpdaterWindows::bringToFront() {
    // Does nothing unless the progress dialog is on screen.
    if (!progress_ || !progress_->isVisible()) return;
    progress_->raise();
    progress_->activateWindow();
}

void QtUpdaterWindows::showChecking() { showProgress(text("updater_checking")); }

void QtUpdaterWindows::showDownloading(const FeedItem& item) {
    showProgress(text("updater_downloading", {shownVersion(item)}));
}

void QtUpdaterWindows::dismiss() {
    if (progress_) progress_->close();
}

void QtUpdaterWindows::showUpToDate() {
    // Each result closes the progress dialog first, so it does not stay behind the box.
    dismiss();
    QMessageBox box(QMessageBox::Information, text("updater_up_to_date_title"),
                    text("updater_up_to_date_body", {TELVORIA_VERSION}));
    box.exec();
}

void QtUpdaterWindows::showFailure(const UpdateError& error) {
    dismiss();
    QMessageBox box(QMessageBox::Warning, text("updater_failed_title"), QString::fromStdString(error.message));
    box.exec();
}

bool QtUpdaterWindows::askInstall(const FeedItem& item) {
    dismiss();
    return ask(QMessageBox::Information, text("update_ready_title"),
               text("updater_ready_version_body", {shownVersion(item)}), text("updater_install_restart"),
               text("updater_later"));
}

bool QtUpdaterWindows::askSystemInstall(const FeedItem& item, const std::string& pageUrl) {
    dismiss();
    return ask(QMessageBox::Information, text("update_ready_title"),
               text("updater_system_install_body", {shownVersion(item), pageUrl}), text("updater_system_install"),
               text("updater_later"));
}

}  // namespace telvoria
