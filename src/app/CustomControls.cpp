/*
 * Small Qt widgets for the panel: a label that shows an IP while hovered, a rounded fill whose
 * colours follow the palette, a tool button with its own delayed tip window, and a flat update
 * button. Colours are taken from the palette at paint time, so they follow palette changes.
 * QuickTipButton keeps at most one tip window: each presentation replaces the old one, and leaving
 * or pressing closes it.
 */
#include "app/CustomControls.h"

#include <QApplication>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

#include "app/Symbols.h"

namespace telvoria {

// Starts from the application font, so the family follows the desktop, then fixes the pixel size
// and weight.
QFont panelFont(int sizePx, QFont::Weight weight) {
    QFont font = QApplication::font();
    font.setPixelSize(sizePx);
    font.setWeight(weight);
    return font;
}

void HostNameIPLabel::setNames(const QString& displayName, const QString& hostIP) {
    displayName_ = displayName;
    hostIP_ = hostIP;
    // When the mouse is already over the label, the new IP shows at once rather than waiting for
    // the next enter event.
    setText(underMouse() && !hostIP_.isEmpty() ? hostIP_ : displayName_);
}

void HostNameIPLabel::enterEvent(QEnterEvent* event) {
    // With no IP known, the display name stays during hover.
    if (!hostIP_.isEmpty()) setText(hostIP_);
    QLabel::enterEvent(event);
}

void HostNameIPLabel::leaveEvent(QEvent* event) {
    setText(displayName_);
    QLabel::leaveEvent(event);
}

QColor AppearanceFillView::backgroundColour() const {
    const QPalette& p = palette();
    QColor c;
    // Chrome gets a faint Mid tone, a selected host row a Highlight tint, and anything else a very
    // faint WindowText wash.
    if (style_ == FillStyle::chrome) {
        c = p.color(QPalette::Mid);
        c.setAlphaF(0.14f);
    } else if (selected_) {
        c = p.color(QPalette::Highlight);
        c.setAlphaF(0.2f);
    } else {
        c = p.color(QPalette::WindowText);
        c.setAlphaF(0.06f);
    }
    return c;
}

QColor AppearanceFillView::borderColour() const {
    // Only a selected host row has a border. Transparent makes paintEvent skip the stroke.
    if (style_ != FillStyle::hostRow || !selected_) return Qt::transparent;
    QColor c = palette().color(QPalette::Highlight);
    c.setAlphaF(0.4f);
    return c;
}

void AppearanceFillView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The half-pixel inset puts the 1px stroke on whole pixels inside the widget instead of
    // clipping it at the edge.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_, radius_);
    p.fillPath(path, backgroundColour());
    const QColor border = borderColour();
    if (border.alpha() > 0) {
        p.setPen(QPen(border, 1));
        p.drawPath(path);
    }
}

QuickTipButton::QuickTipButton(QWidget* parent) : QToolButton(parent) {
    setAutoRaise(true);
    setCursor(Qt::ArrowCursor);
    showTimer_.setSingleShot(true);
    // The tip appears only after kShowDelayMs of hovering, and leaving or pressing earlier stops
    // the timer.
    showTimer_.setInterval(kShowDelayMs);
    connect(&showTimer_, &QTimer::timeout, this, &QuickTipButton::presentTip);
}

void QuickTipButton::setQuickTip(const QString& tip) {
    quickTip_ = tip;
    // A tip already on screen is rebuilt so that it shows the new text.
    if (tipPanel_) presentTip();
}

void QuickTipButton::enterEvent(QEnterEvent* event) {
    showTimer_.start();
    QToolButton::enterEvent(event);
}

void QuickTipButton::leaveEvent(QEvent* event) {
    showTimer_.stop();
    dismissTip();
    QToolButton::leaveEvent(event);
}

void QuickTipButton::mousePressEvent(QMouseEvent* event) {
    showTimer_.stop();
    dismissTip();
    QToolButton::mousePressEvent(event);
}

void QuickTipButton::presentTip() {
    // Shows nothing for an empty tip, a missing window or a hidden button.
    if (quickTip_.isEmpty() || !window() || !isVisible()) return;
    dismissTip();
    // A tool-tip window: above the panel, never focused, ignoring the mouse.
    auto* tip = new QWidget(window(), Qt::ToolTip | Qt::FramelessWindowHint);
    tip->setAttribute(Qt::WA_TransparentForMouseEvents);
    tip->setAttribute(Qt::WA_ShowWithoutActivating);
    // Closing frees the window, and dismissTip clears tipPanel_ right after the close.
    tip->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QHBoxLayout(tip);
    layout->setContentsMargins(8, 4, 8, 4);
    auto* label = new QLabel(quickTip_, tip);
    // Plain text, so the tip is never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setFont(panelFont(11, QFont::Medium));
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
    tip->adjustSize();
    // Centred horizontally under the button, 4px below its bottom edge.
    const QPoint below = mapToGlobal(QPoint(width() / 2, height()));
    tip->move(below.x() - tip->width() / 2, below.y() + 4);
    tip->show();
    tipPanel_ = tip;
}

void QuickTipButton::dismissTip() {
    if (tipPanel_) tipPanel_->close();
    tipPanel_ = nullptr;
}

UpdateAvailableButton::UpdateAvailableButton(QWidget* parent) : QPushButton(parent) {
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
}

}  // namespace telvoria
