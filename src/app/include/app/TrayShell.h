#pragma once
// Where the panel lives: under (or over, for a bottom panel) the tray icon,
// as a frameless popup that closes when the user clicks elsewhere; or, on a
// desktop with no tray, as a small ordinary window whose closing asks
// whether to quit, so the program is never invisible.

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <memory>

#include "app/AppController.h"
#include "app/Panel.h"

namespace telvoria {

class TrayShell : public QObject {
    Q_OBJECT
public:
    enum class Mode { tray, window };

    TrayShell(std::shared_ptr<AppController> controller, Mode mode);
    ~TrayShell() override;

    // A tray when the desktop has one (a StatusNotifier or XEmbed host), else a window.
    static Mode modeForThisDesktop();

    Panel& panel() { return *panel_; }
    Mode mode() const { return mode_; }
    QSystemTrayIcon* trayIcon() const { return tray_.get(); }
    QMenu* menu() const { return menu_.get(); }

    // Where the panel goes for an icon at `icon` on a screen whose free area
    // is `area`: centred under the icon, or over it when the icon sits in
    // the lower half of the screen; always inside the area.
    static QPoint panelPosition(const QRect& icon, const QSize& panel, const QRect& area);

    bool eventFilter(QObject* watched, QEvent* event) override;

Q_SIGNALS:
    // The panel was placed and shown; `startButton` is the start button's
    // centre, in screen coordinates.
    void panelShown(const QRect& geometry, const QPoint& startButton);

private:
    void place(QWidget& panel);
    void onActivated(QSystemTrayIcon::ActivationReason reason);

    std::shared_ptr<AppController> controller_;
    Mode mode_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::unique_ptr<Panel> panel_;
    qint64 panelHiddenAtMs_ = 0;
    bool quitting_ = false;
};

}  // namespace telvoria
