#pragma once
// Small widgets that give the panel its look and behaviour. They hold no
// application logic: the panel creates them and sets their properties.

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QWidget>

namespace telvoria {

// The desktop's font at a size in pixels (the panel's sizes are pixels at
// scale 1; Qt scales them on high-density screens).
QFont panelFont(int sizePx, QFont::Weight weight = QFont::Normal);

// A destination's name that shows its address while the pointer is over it.
class HostNameIPLabel : public QLabel {
    Q_OBJECT
public:
    // Plain text: a name from the network is shown as typed, never as markup.
    explicit HostNameIPLabel(QWidget* parent = nullptr) : QLabel(parent) { setTextFormat(Qt::PlainText); }
    void setNames(const QString& displayName, const QString& hostIP);
    const QString& displayName() const { return displayName_; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QString displayName_;
    QString hostIP_;
};

// A rounded background: the display box (chrome) or a destination row,
// coloured from the palette each time it paints, so switching between light
// and dark recolours it without rebuilding anything.
class AppearanceFillView : public QWidget {
    Q_OBJECT
public:
    enum class FillStyle { hostRow = 0, chrome = 1 };
    explicit AppearanceFillView(FillStyle style, QWidget* parent = nullptr) : QWidget(parent), style_(style) {}
    void setSelected(bool selected) {
        selected_ = selected;
        update();
    }
    bool isSelected() const { return selected_; }
    void setCornerRadius(double radius) {
        radius_ = radius;
        update();
    }
    // The colours it paints with in the current palette.
    QColor backgroundColour() const;
    QColor borderColour() const;  // transparent when there is no border

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    FillStyle style_;
    bool selected_ = false;
    double radius_ = 10;
};

// A button with a hover tip that shows after 0.12 s, faster than the
// system's tool tip; a click removes it at once.
class QuickTipButton : public QToolButton {
    Q_OBJECT
public:
    static constexpr int kShowDelayMs = 120;
    explicit QuickTipButton(QWidget* parent = nullptr);
    void setQuickTip(const QString& tip);
    const QString& quickTip() const { return quickTip_; }
    void presentTip();
    void dismissTip();
    // The tip on screen, if any.
    QWidget* tipPanel() const { return tipPanel_; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    QString quickTip_;
    QTimer showTimer_;
    QPointer<QWidget> tipPanel_;
};

// The update hint under the start button: a flat link-like button.
class UpdateAvailableButton : public QPushButton {
    Q_OBJECT
public:
    explicit UpdateAvailableButton(QWidget* parent = nullptr);
};

}  // namespace telvoria
