#pragma once
// The panel: header, status line, start button and update hint, the display
// and sound box, and the destination list. It draws the controller's
// PanelState and sends every user action back to the controller. Where it
// appears (under the tray icon, or as a window) is the shell's business.

#include <QVariantAnimation>
#include <QWidget>
#include <functional>

#include "app/AppController.h"

class QLabel;
class QPushButton;
class QVBoxLayout;
class QSlider;

namespace telvoria {

class QuickTipButton;
class UpdateAvailableButton;
class HostRowWidget;

class Panel : public QWidget, public PanelView {
    Q_OBJECT
public:
    // Places and shows the panel (the shell decides where); hides it.
    struct Placement {
        std::function<void(QWidget&)> show;
        std::function<void(QWidget&)> close;
    };

    // How long the panel takes to grow or shrink while it is on screen.
    static constexpr int kHeightAnimationMs = 150;

    Panel(std::shared_ptr<AppController> controller, Placement placement, QWidget* parent = nullptr);
    ~Panel() override;

    void render(const PanelState& state, bool animateHeight) override;
    void showPanel() override;
    void closePanel() override;
    bool isPanelShown() const override { return isVisible(); }
    std::optional<std::string> askForAddress(const AddressCheck& check) override;

    // The pointer-size popover: opens, or closes when open.
    void toggleCursorScalePopover();
    QWidget* cursorScalePopover() const { return cursorPopover_; }

    // For tests and screenshots.
    QPushButton* startButton() const { return startButton_; }
    QLabel* statusLabel() const { return statusLabel_; }
    QWidget* rowsContainer() const { return rowsBox_; }
    std::vector<HostRowWidget*> rows() const;
    QuickTipButton* fitButton(DisplayFitMode mode) const;
    QuickTipButton* audioButton() const { return audioButton_; }
    QuickTipButton* pointerButton() const { return pointerButton_; }
    QuickTipButton* scanButton() const { return scanButton_; }
    QuickTipButton* addButton() const { return addButton_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    QWidget* buildHeader();
    QWidget* buildStartBlock();
    QWidget* buildDisplaySoundBox();
    QWidget* buildDestinations();
    void rebuildRows(const PanelState& state);
    void applyHeight(int heightPt, bool animated);
    void applyTints(const PanelState& state);

    std::shared_ptr<AppController> controller_;
    Placement placement_;
    PanelState shown_;
    uint64_t rowsGeneration_ = 0;
    // A rebuild asked for while the user drags a volume slider waits for
    // the release: rebuilding would take the slider away mid-drag.
    bool rebuildAfterDrag_ = false;
    bool rendered_ = false;

    QLabel* logo_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    QPushButton* startButton_ = nullptr;
    UpdateAvailableButton* updateButton_ = nullptr;
    QuickTipButton* closeButton_ = nullptr;
    QuickTipButton* fitButtons_[3] = {};
    QuickTipButton* pointerButton_ = nullptr;
    QuickTipButton* audioButton_ = nullptr;
    QuickTipButton* scanButton_ = nullptr;
    QuickTipButton* addButton_ = nullptr;
    // The buttons' own tooltips, shown while the state gives no reason.
    QString fitTips_[3];
    QString scanTip_;
    QString addTip_;
    QWidget* rowsBox_ = nullptr;
    QVBoxLayout* rowsLayout_ = nullptr;
    QWidget* cursorPopover_ = nullptr;
    QVariantAnimation heightAnimation_;
};

}  // namespace telvoria
