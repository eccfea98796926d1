#pragma once
// The X server's monitors as RandR reports them, and the main display the
// session captures: the primary monitor, named by its first RandR output.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/ScreenCapture.h"
#include "x11/X11Connection.h"
#include "x11/X11ScreenPicker.h"

namespace telvoria {

struct X11Monitor {
    uint32_t id = 0;  // first RandR output, or the monitor's name atom when it has none
    int x = 0;        // position and size on the root window, pixels
    int y = 0;
    int width = 0;
    int height = 0;
    bool primary = false;
};

// Active monitors in RandR's order. Without RandR 1.5, or when it lists
// none, the whole root window is the one monitor, with the root's id.
std::vector<X11Monitor> listMonitors(const X11Connection& connection);
std::optional<X11Monitor> findMonitor(const std::vector<X11Monitor>& monitors, uint32_t id);
// The primary monitor, else the first; nothing for an empty list.
std::optional<X11Monitor> mainMonitor(const std::vector<X11Monitor>& monitors);

// "[1, 3]": the ids as the capture's log line lists them.
std::string monitorIdList(const std::vector<X11Monitor>& monitors);

}  // namespace telvoria
