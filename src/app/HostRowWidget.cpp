/*
 * Builds one fixed-size row of the receiver list from a HostRowState snapshot. The row holds a TV
 * icon, the receiver's name (with its address shown on hover), an action button, a faded extend
 * button that only explains itself, and optionally a mute button and a volume slider. Input goes
 * out through the Actions callbacks with the row's index, and nothing in the row changes its own
 * state. Icons and colours are rebuilt from the palette at construction and on each palette
 * change.
 */
#include "app/HostRowWidget.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QMouseEvent>

#include "app/Symbols.h"
#include "core/L10n.h"

namespace telvoria {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

constexpr int kIconX = 14;
constexpr int kIconY = 14;
constexpr int kIconSize = 18;
constexpr int kButtonSize = 22;
constexpr int kRightInset = 10;

}  // namespace

HostRowWidget::HostRowWidget(const HostRowState& state, Actions actions, QWidget* parent)
    : AppearanceFillView(FillStyle::hostRow, parent), state_(state), actions_(std::move(actions)) {
    setCornerRadius(11);
    setSelected(state.selected);
    setFixedSize(kWidth, state.heightPt);
    setToolTip(q(state.tip));
    setCursor(Qt::PointingHandCursor);

    // The controls on the first line centre on the icon's middle: y = 14 + 18/2 = 23.
    const int iconCentreY = kIconY + kIconSize / 2;
    icon_ = new QLabel(this);
    icon_->setGeometry(kIconX, kIconY, kIconSize, kIconSize);
    icon_->setAccessibleName(q(L10n::tr("device")));

    // The action button sits 10px from the right edge, at x = kWidth - 10 - 22.
    const int actionX = kWidth - kRightInset - kButtonSize;
    action_ = new QuickTipButton(this);
    // Centred on the icon line: y = 23 - 11 = 12.
    action_->setGeometry(actionX, iconCentreY - kButtonSize / 2, kButtonSize, kButtonSize);
    action_->setAccessibleName(q(state.actionText));
    action_->setToolTip(q(state.actionTip));
    action_->setIconSize(QSize(16, 16));
    connect(action_, &QToolButton::clicked, this, [this] {
        if (actions_.remove) actions_.remove(state_.index);
    });
    // A fade effect is installed only when the state asks for partial opacity.
    if (state.actionAlpha < 1.0) {
        auto* fade = new QGraphicsOpacityEffect(action_);
        fade->setOpacity(state.actionAlpha);
        action_->setGraphicsEffect(fade);
    }

    // Extending the desktop is not offered: the button only explains that.
    extend_ = new QuickTipButton(this);
    // Placed 4px to the left of the action button.
    extend_->setGeometry(actionX - 4 - kButtonSize, iconCentreY - kButtonSize / 2, kButtonSize, kButtonSize);
    extend_->setAccessibleName(q(L10n::tr("extend_mac_screen")));
    extend_->setQuickTip(q(L10n::tr("extend_silicon_only_tip")));
    extend_->setIconSize(QSize(16, 16));
    // Always drawn faint, at 45% opacity.
    auto* faint = new QGraphicsOpacityEffect(extend_);
    faint->setOpacity(0.45);
    extend_->setGraphicsEffect(faint);
    connect(extend_, &QToolButton::clicked, this, [this] {
        if (actions_.extend) actions_.extend(state_.index);
    });

    // The name starts 10px right of the icon, at 14 + 18 + 10 = 42.
    const int nameX = kIconX + kIconSize + 10;
    name_ = new HostNameIPLabel(this);
    name_->setFont(panelFont(13, state.selected ? QFont::DemiBold : QFont::Medium));
    // The name fills the gap up to 4px before the extend button.
    const int nameWidth = extend_->x() - 4 - nameX;
    name_->setGeometry(nameX, iconCentreY - 10, nameWidth, 20);
    // Elided by hand: a QLabel does not truncate on its own.
    const QFontMetrics metrics(name_->font());
    // Only the display name is elided; the address shown on hover is set in full.
    name_->setNames(metrics.elidedText(q(state.name), Qt::ElideRight, nameWidth), q(state.host));
    name_->setTextInteractionFlags(Qt::NoTextInteraction);

    if (state.showVolume) {
        // The volume line's top sits 30px above the row's bottom edge, so it needs heightPt tall
        // enough to clear the first line.
        const int lineY = state.heightPt - 10 - 20;
        mute_ = new QuickTipButton(this);
        mute_->setGeometry(kIconX, lineY, 20, 20);
        mute_->setAccessibleName(q(L10n::tr("mute")));
        mute_->setToolTip(q(state.muteTip));
        mute_->setIconSize(QSize(14, 14));
        connect(mute_, &QToolButton::clicked, this, [this] {
            if (actions_.muteToggled) actions_.muteToggled(state_.index);
        });
        volume_ = new QSlider(Qt::Horizontal, this);
        const int sliderX = kIconX + 20 + 6;
        volume_->setGeometry(sliderX, lineY, actionX - 4 - sliderX, 20);
        volume_->setRange(0, 100);
        volume_->setValue(state.gain);
        // Disabled while the receiver is muted.
        volume_->setEnabled(!state.muted);
        // Tracking reports each step of a drag through volumeChanged, not only the release.
        volume_->setTracking(true);
        connect(volume_, &QSlider::valueChanged, this, [this](int gain) {
            if (actions_.volumeChanged) actions_.volumeChanged(state_.index, gain);
        });
    }
    applyColours();
}

void HostRowWidget::applyColours() {
    const QPalette& p = palette();
    // A TV listed from last time that has not answered yet is drawn greyed.
    const Tint iconTint = state_.waiting ? Tint::tertiary : state_.selected ? Tint::accent : Tint::secondary;
    QPixmap tv = symbolIcon("tv", tintColour(iconTint, p), kIconSize).pixmap(kIconSize, kIconSize);
    icon_->setPixmap(tv);
    action_->setIcon(symbolIcon(state_.actionSymbol, tintColour(state_.actionTint, p), 16));
    extend_->setIcon(symbolIcon("laptopcomputer", tintColour(Tint::quaternary, p), 16));
    QPalette text = name_->palette();
    text.setColor(QPalette::WindowText, tintColour(state_.waiting ? Tint::secondary : Tint::label, p));
    name_->setPalette(text);
    if (mute_) {
        mute_->setIcon(state_.muted ? symbolIcon("speaker.slash.fill", tintColour(Tint::orange, p), 14)
                                    : symbolIcon("speaker.wave.2.fill", tintColour(Tint::secondary, p), 14));
    }
}

void HostRowWidget::changeEvent(QEvent* event) {
    // Rebuilds the tinted icons and name colour whenever the palette changes.
    if (event->type() == QEvent::PaletteChange) applyColours();
    AppearanceFillView::changeEvent(event);
}

void HostRowWidget::mousePressEvent(QMouseEvent* event) {
    // Only left clicks go to the clicked callback, and other buttons reach the base class.
    if (event->button() == Qt::LeftButton && actions_.clicked) {
        actions_.clicked(state_.index);
        return;  // the row may be gone now: the list was rebuilt
    }
    AppearanceFillView::mousePressEvent(event);
}

}  // namespace telvoria
