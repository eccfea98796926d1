#pragma once
// The panel's two secondary surfaces: the add-destination dialog and the
// pointer-size popover.

#include <QWidget>
#include <functional>
#include <optional>
#include <string>

namespace telvoria {

namespace AddHostDialog {
// Modal: the typed text when Add was chosen, nothing when cancelled.
std::optional<std::string> ask(QWidget* parent);
}  // namespace AddHostDialog

namespace CursorScalePopover {
inline constexpr int kWidth = 220;
inline constexpr int kHeight = 72;
// Opens a new popover above `anchor` with a slider from 1.0 to 2.5 at
// `scale`; `changed` gets every new value. It closes when the user clicks
// elsewhere and deletes itself when closed.
QWidget* open(QWidget* anchor, float scale, std::function<void(float)> changed);
}  // namespace CursorScalePopover

}  // namespace telvoria
