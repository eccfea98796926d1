#pragma once
// One destination row: icon, name (the address while hovered), the extend
// and active/remove buttons, and, while sound is on, the mute button and
// the volume slider. Built from a HostRowState; rows are rebuilt, never patched.

#include <QSlider>
#include <functional>

#include "app/CustomControls.h"
#include "app/PanelState.h"

namespace telvoria {

class HostRowWidget : public AppearanceFillView {
    Q_OBJECT
public:
    static constexpr int kWidth = 276;

    struct Actions {
        std::function<void(size_t)> clicked;
        std::function<void(size_t)> remove;
        std::function<void(size_t)> extend;
        std::function<void(size_t)> muteToggled;
        std::function<void(size_t, int)> volumeChanged;
    };

    HostRowWidget(const HostRowState& state, Actions actions, QWidget* parent = nullptr);

    const HostRowState& state() const { return state_; }
    HostNameIPLabel* nameLabel() const { return name_; }
    QuickTipButton* actionButton() const { return action_; }
    QuickTipButton* muteButton() const { return mute_; }
    QSlider* volumeSlider() const { return volume_; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void applyColours();

    HostRowState state_;
    Actions actions_;
    QLabel* icon_ = nullptr;
    HostNameIPLabel* name_ = nullptr;
    QuickTipButton* extend_ = nullptr;
    QuickTipButton* action_ = nullptr;
    QuickTipButton* mute_ = nullptr;
    QSlider* volume_ = nullptr;
};

}  // namespace telvoria
