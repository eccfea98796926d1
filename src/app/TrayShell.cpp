/*
 * Hosts the panel either as a popup under a system tray icon or, on a desktop with no tray, as an
 * ordinary window. The constructor routes the panel's show callback to place, makes its close
 * callback hide the panel only in tray mode, and watches the panel with an event filter. The
 * filter records when the popup hid, which onActivated uses to tell a closing click from an
 * opening one. In window mode the filter also turns closing the window into a quit question,
 * unless quitRequested has already set quitting_.
 */
#include "app/TrayShell.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>

#include "app/AppIcons.h"
#include "core/L10n.h"
#include "core/Log.h"
#include "icon/MenuWaveIcon.h"

namespace telvoria {

namespace {

QString text(const char* key) { return QString::fromStdString(L10n::tr(key)); }

// A click on the tray icon while the popup is open first closes the popup
// (the click lands outside it); the icon's own click then arrives. Within
// this time after closing, that click means "close", not "open again".
constexpr qint64 kReopenGuardMs = 300;

}  // namespace

TrayShell::Mode TrayShell::modeForThisDesktop() {
    return QSystemTrayIcon::isSystemTrayAvailable() ? Mode::tray : Mode::window;
}

TrayShell::TrayShell(std::shared_ptr<AppController> controller, Mode mode)
    : controller_(std::move(controller)), mode_(mode) {
    Panel::Placement placement;
    placement.show = [this](QWidget& panel) { place(panel); };
    placement.close = [this](QWidget& panel) {
        if (mode_ == Mode::tray) panel.hide();  // a window stays: closing it asks to quit
    };
    panel_ = std::make_unique<Panel>(controller_, placement);
    panel_->installEventFilter(this);

    const QString product = MenuWaveIcon::isPocBuild() ? "Telvoria PoC" : "Telvoria";
    if (mode_ == Mode::tray) {
        // Qt::Popup makes a click outside close the panel, which is what kReopenGuardMs has to
        // allow for.
        panel_->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
        menu_ = std::make_unique<QMenu>();
        auto* check = menu_->addAction(text("check_for_updates"));
        connect(check, &QAction::triggered, this, [this] { controller_->checkForUpdates(); });
        menu_->addSeparator();
        auto* quit = menu_->addAction(text("quit"));
        quit->setShortcut(QKeySequence("Ctrl+Q"));
        connect(quit, &QAction::triggered, this, [this] { controller_->quit(); });
        tray_ = std::make_unique<QSystemTrayIcon>();
        tray_->setIcon(telvoria::trayIcon(QApplication::palette().color(QPalette::WindowText)));
        tray_->setToolTip(product);
        tray_->setContextMenu(menu_.get());
        connect(tray_.get(), &QSystemTrayIcon::activated, this, &TrayShell::onActivated);
        tray_->show();
    } else {
        panel_->setWindowFlags(Qt::Window | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
        panel_->setWindowTitle(product);
        panel_->setWindowIcon(QIcon(panelLogo(64, 1.0)));
        Log::line("Telvoria: no system tray on this desktop — the panel opens as a window");
    }
    // Ctrl+Q quits from the panel too.
    auto* quitShortcut = new QAction(panel_.get());
    quitShortcut->setShortcut(QKeySequence("Ctrl+Q"));
    connect(quitShortcut, &QAction::triggered, this, [this] { controller_->quit(); });
    panel_->addAction(quitShortcut);
    // Once set, eventFilter lets a later Close through instead of asking again.
    connect(controller_.get(), &AppController::quitRequested, this, [this] { quitting_ = true; });
}

TrayShell::~TrayShell() {
    // Removed here because the panel is destroyed after this body runs, and its events must not
    // then reach this half-destroyed object.
    if (panel_) panel_->removeEventFilter(this);
}

void TrayShell::onActivated(QSystemTrayIcon::ActivationReason reason) {
    // The menu shows on its own on a right click; only a left click toggles.
    if (reason != QSystemTrayIcon::Trigger) return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // E.g. the popup hid at t = 1000 ms and the click arrives at 1150: 150 < 300, so the click
    // only confirms the close.
    if (!panel_->isVisible() && now - panelHiddenAtMs_ < kReopenGuardMs) return;
    controller_->togglePanel();
}

// Example: icon (1880, 0, 24×24), panel 300×400, area 1920×1080 at the origin. The icon's centre y
// of 12 lies in the top half, so y = 23 + 3 = 26, while x = 1892 − 150 = 1742 is clamped to 1920 −
// 300 = 1620, giving (1620, 26).
QPoint TrayShell::panelPosition(const QRect& icon, const QSize& panel, const QRect& area) {
    const int iconMidX = icon.x() + icon.width() / 2;
    const int iconMidY = icon.y() + icon.height() / 2;
    const bool iconAtBottom = iconMidY > area.y() + area.height() / 2;
    int x = iconMidX - panel.width() / 2;
    int y = iconAtBottom ? icon.top() - panel.height() - 2 : icon.bottom() + 3;
    // std::max keeps the upper bound no lower than the lower one when the panel is wider than the
    // area, as std::clamp requires; the panel then pins to the left edge.
    x = std::clamp(x, area.left(), std::max(area.left(), area.right() + 1 - panel.width()));
    y = std::clamp(y, area.top(), std::max(area.top(), area.bottom() + 1 - panel.height()));
    return {x, y};
}

void TrayShell::place(QWidget& panel) {
    // The size is updated first, so placement uses the size of the current contents.
    panel.adjustSize();
    if (mode_ == Mode::tray) {
        QRect icon = tray_ ? tray_->geometry() : QRect();
        QScreen* screen = icon.isValid() ? QGuiApplication::screenAt(icon.center()) : nullptr;
        if (!screen) screen = QGuiApplication::primaryScreen();
        // With no screen at all, placement uses a 1920×1080 area at the origin.
        const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
        // A tray that reports no geometry: the top right corner, where trays usually are.
        if (!icon.isValid()) icon = QRect(area.right() - 24, area.top(), 24, 24);
        panel.move(panelPosition(icon, panel.size(), area));
    }
    panel.show();
    panel.raise();
    panel.activateWindow();
    auto* start = panel_->startButton();
    // Listeners get the panel's frame and the start button's centre, both in global screen
    // coordinates.
    Q_EMIT panelShown(panel.frameGeometry(), start->mapToGlobal(start->rect().center()));
}

bool TrayShell::eventFilter(QObject* watched, QEvent* event) {
    if (watched == panel_.get()) {
        if (event->type() == QEvent::Hide) {
            panelHiddenAtMs_ = QDateTime::currentMSecsSinceEpoch();
            Log::line("Telvoria panel: hidden");
        }
        if (event->type() == QEvent::Close && mode_ == Mode::window && !quitting_) {
            // Ignoring the event keeps the window open whatever the answer; only the quit path
            // closes it.
            event->ignore();
            QMessageBox ask(QMessageBox::Question, text("quit_confirm_title"), text("quit_confirm_body"),
                            QMessageBox::NoButton, panel_.get());
            auto* quit = ask.addButton(text("quit"), QMessageBox::AcceptRole);
            ask.addButton(text("keep_open"), QMessageBox::RejectRole);
            ask.exec();
            if (ask.clickedButton() == static_cast<QAbstractButton*>(quit)) controller_->quit();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace telvoria
