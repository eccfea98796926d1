/*
 * AddHostDialog::ask runs a modal dialog for an address, and CursorScalePopover::open builds a
 * pointer-scale popup. Pressing add does not close the dialog: it runs the caller's asynchronous
 * check, shows a looking-up message and disables the button until the check answers. An error
 * turns the message red and keeps the dialog open; success stores the checked host and accepts.
 * The popover is a self-deleting popup whose slider reports scale changes through a callback,
 * placed above its anchor or below it when there is no room.
 */
#include "app/PanelDialogs.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QVBoxLayout>

#include "app/AppIcons.h"
#include "app/CustomControls.h"
#include "app/HostList.h"
#include "app/Symbols.h"
#include "core/L10n.h"

namespace telvoria {

namespace {
QString text(const char* key) { return QString::fromStdString(L10n::tr(key)); }
}  // namespace

std::optional<std::string> AddHostDialog::ask(QWidget* parent, const AddressCheck& check) {
    // Owned by the parent's top-level window so it stays over it; a null parent gives an unowned
    // dialog.
    QDialog dialog(parent ? parent->window() : nullptr, Qt::Dialog);
    dialog.setWindowTitle(text("add_device_title"));
    dialog.setModal(true);
    auto* outer = new QHBoxLayout(&dialog);
    outer->setContentsMargins(20, 20, 20, 16);
    outer->setSpacing(16);
    auto* logo = new QLabel(&dialog);
    logo->setPixmap(panelLogo(64, dialog.devicePixelRatioF()));
    logo->setAlignment(Qt::AlignTop);
    outer->addWidget(logo, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(8);
    auto* title = new QLabel(text("add_device_title"), &dialog);
    title->setFont(panelFont(13, QFont::Bold));
    auto* info = new QLabel(text("add_device_info"), &dialog);
    info->setFont(panelFont(11));
    info->setWordWrap(true);
    auto* field = new QLineEdit(&dialog);
    field->setFixedSize(260, 24);
    field->setPlaceholderText("192.168.1.42");
    QFont digits = panelFont(13);
    digits.setStyleHint(QFont::Monospace);
    digits.setFamily("monospace");
    field->setFont(digits);
    field->setObjectName("addressField");
    // What the check says: looking a name up, or why the text is refused.
    auto* problem = new QLabel(&dialog);
    problem->setObjectName("addressProblem");
    problem->setTextFormat(Qt::PlainText);
    problem->setFont(panelFont(11));
    problem->setWordWrap(true);
    problem->hide();
    auto* buttons = new QDialogButtonBox(&dialog);
    auto* add = buttons->addButton(text("add"), QDialogButtonBox::AcceptRole);
    buttons->addButton(text("cancel"), QDialogButtonBox::RejectRole);
    add->setDefault(true);
    add->setObjectName("addButton");
    // Filled only by a successful check, just before the dialog is accepted.
    std::optional<std::string> checkedHost;
    // A check may answer after the dialog was cancelled and destroyed.
    const QPointer<QDialog> alive(&dialog);
    // The lambda captures locals of ask by reference; they live only as long as the dialog, which
    // is why alive travels with it.
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, [&, alive] {
        const std::string typed = field->text().toStdString();
        // Disabled while a check is pending, so a second add cannot start another check.
        add->setEnabled(false);
        // Resets the message to the dialog's palette, clearing the red left by an earlier error.
        problem->setPalette(dialog.palette());
        problem->setText(QString::fromStdString(L10n::format("address_looking_up", {HostList::trimmed(typed)})));
        problem->show();
        check(typed, [&, alive](AddressEntry::Checked checked) {
            // The dialog is gone when alive is null; returning before any captured reference is
            // touched avoids using freed locals.
            if (!alive) return;
            add->setEnabled(true);
            if (checked.error) {
                QPalette red = problem->palette();
                red.setColor(QPalette::WindowText, tintColour(Tint::red, dialog.palette()));
                problem->setPalette(red);
                problem->setText(QString::fromStdString(*checked.error));
                field->setFocus();
                field->selectAll();
                return;
            }
            // The host reported by the check is what gets returned, not the raw typed text.
            checkedHost = checked.host;
            dialog.accept();
        });
    });
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    // Any edit hides the previous message.
    QObject::connect(field, &QLineEdit::textEdited, problem, &QLabel::hide);
    column->addWidget(title);
    column->addWidget(info);
    column->addWidget(field);
    column->addWidget(problem);
    column->addWidget(buttons);
    outer->addLayout(column);
    field->setFocus();
    dialog.raise();
    dialog.activateWindow();
    // Cancel or closing the window gives nullopt; acceptance happens only after checkedHost is
    // set.
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return checkedHost;
}

QWidget* CursorScalePopover::open(QWidget* anchor, float scale, std::function<void(float)> changed) {
    auto* popover = new QWidget(anchor->window(), Qt::Popup | Qt::FramelessWindowHint);
    // Qt::Popup closes on a click outside, and closing deletes the widget.
    popover->setAttribute(Qt::WA_DeleteOnClose);
    popover->setFixedSize(kWidth, kHeight);
    popover->setAutoFillBackground(true);
    auto* title = new QLabel(text("cursor_scale_title"), popover);
    title->setFont(panelFont(11, QFont::DemiBold));
    title->adjustSize();
    title->move(12, 10);
    auto* hint = new QLabel(text("cursor_scale_hint"), popover);
    hint->setFont(panelFont(10));
    hint->adjustSize();
    // Right-aligned 12 px from the edge and centred vertically on the title.
    hint->move(kWidth - 12 - hint->width(), 10 + (title->height() - hint->height()) / 2);
    QPalette secondary = title->palette();
    secondary.setColor(QPalette::WindowText, tintColour(Tint::secondary, popover->palette()));
    title->setPalette(secondary);
    QPalette tertiary = hint->palette();
    tertiary.setColor(QPalette::WindowText, tintColour(Tint::tertiary, popover->palette()));
    hint->setPalette(tertiary);
    // Hundredths of the scale: a slider steps in integers.
    auto* slider = new QSlider(Qt::Horizontal, popover);
    slider->setObjectName("cursorScaleSlider");
    slider->setRange(100, 250);
    // Rounds to the nearest hundredth, e.g. 1.5 becomes 150; a scale outside 1.00 to 2.50 is
    // clamped by the range. The value is set before the signal is connected, so opening reports no
    // change.
    slider->setValue(int(scale * 100.0f + 0.5f));
    const int sliderY = title->y() + title->height() + 10;
    // The slider fills the remaining height, keeping a 12 px margin.
    slider->setGeometry(12, sliderY, kWidth - 24, kHeight - 12 - sliderY);
    QObject::connect(slider, &QSlider::valueChanged, popover,
                     [changed = std::move(changed)](int value) { changed(float(value) / 100.0f); });
    // Above the button, centred on it; below when there is no room above.
    const QPoint top = anchor->mapToGlobal(QPoint(anchor->width() / 2, 0));
    QPoint at(top.x() - kWidth / 2, top.y() - kHeight - 4);
    if (const QScreen* screen = anchor->screen()) {
        const QRect area = screen->availableGeometry();
        // If the popover would cross the top of the screen area, it goes 4 px below the anchor
        // instead.
        if (at.y() < area.top()) at.setY(anchor->mapToGlobal(QPoint(0, anchor->height())).y() + 4);
        // Keeps the popover within the screen horizontally; the std::max keeps the bounds ordered
        // when the area is narrower than the popover.
        at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - kWidth)));
    }
    popover->move(at);
    popover->show();
    return popover;
}

}  // namespace telvoria
