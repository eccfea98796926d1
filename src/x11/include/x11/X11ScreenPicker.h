#pragma once
// The main display of an X server, as the session captures it: the primary
// RandR monitor (else the first), with its id and its size in pixels.

#include <string>

#include "media/ScreenCapture.h"

namespace telvoria {

class X11ScreenPicker final : public ScreenPicker {
public:
    // displayName empty: $DISPLAY.
    explicit X11ScreenPicker(std::string displayName = {}) : displayName_(std::move(displayName)) {}
    // Connects for the call: the display's id and size in pixels, or the
    // connection's error, or noDisplay when there is no usable monitor.
    std::variant<CaptureDisplay, CaptureError> mainDisplay() override;

private:
    std::string displayName_;
};

}  // namespace telvoria
