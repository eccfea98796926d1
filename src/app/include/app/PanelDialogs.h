#pragma once
// The panel's two secondary surfaces: the add-destination dialog and the
// pointer-size popover.

#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "app/AddressEntry.h"

namespace telvoria {

namespace AddHostDialog {
// Modal: the checked address once Add was chosen and `check` found no
// error, nothing when cancelled. While a check runs the dialog says so and
// Add waits; an error shows under the field and the dialog stays open.
std::optional<std::string> ask(QWidget* parent, const AddressCheck& check);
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
