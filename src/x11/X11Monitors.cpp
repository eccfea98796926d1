/*
 * Lists monitors through RandR 1.5 when the server offers it, falling back to the whole root
 * screen as one primary monitor, and picks a monitor by id or by primacy. The screen picker opens
 * its own connection to report the main monitor's id and size.
 */
#include "x11/X11Monitors.h"

#include <xcb/randr.h>

#include <cstdlib>
#include <memory>

namespace telvoria {

namespace {

bool randrHasMonitors(xcb_connection_t* c) {
    // Asks for version 1.5, the first with monitor requests; the server answers with the version
    // it supports.
    auto version = xcbReply(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    return version && (version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 5));
}

}  // namespace

std::vector<X11Monitor> listMonitors(const X11Connection& connection) {
    xcb_connection_t* c = connection.get();
    std::vector<X11Monitor> monitors;
    if (connection.hasExtension(&xcb_randr_id) && randrHasMonitors(c)) {
        // The last argument 1 asks for active monitors only.
        auto list = xcbReply(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, connection.root(), 1), nullptr));
        if (list) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(list.get()); it.rem;
                 xcb_randr_monitor_info_next(&it)) {
                const xcb_randr_monitor_info_t* m = it.data;
                X11Monitor monitor;
                // The id is the monitor's first output, or its name atom when it has no outputs.
                monitor.id = m->nOutput > 0 ? xcb_randr_monitor_info_outputs(m)[0] : m->name;
                monitor.x = m->x;
                monitor.y = m->y;
                monitor.width = m->width;
                monitor.height = m->height;
                monitor.primary = m->primary != 0;
                monitors.push_back(monitor);
            }
        }
    }
    // Also reached when RandR is absent, older than 1.5, or lists nothing; the root window's id
    // becomes the monitor's id.
    if (monitors.empty()) {
        const xcb_screen_t* s = connection.screen();
        monitors.push_back({connection.root(), 0, 0, s->width_in_pixels, s->height_in_pixels, true});
    }
    return monitors;
}

std::optional<X11Monitor> findMonitor(const std::vector<X11Monitor>& monitors, uint32_t id) {
    for (const X11Monitor& m : monitors) {
        if (m.id == id) return m;
    }
    return std::nullopt;
}

// The primary monitor, else the first, else nothing for an empty list.
std::optional<X11Monitor> mainMonitor(const std::vector<X11Monitor>& monitors) {
    for (const X11Monitor& m : monitors) {
        if (m.primary) return m;
    }
    if (monitors.empty()) return std::nullopt;
    return monitors.front();
}

// Ids as text, for example "[66, 67]".
std::string monitorIdList(const std::vector<X11Monitor>& monitors) {
    std::string text = "[";
    for (size_t i = 0; i < monitors.size(); ++i) {
        if (i) text += ", ";
        text += std::to_string(monitors[i].id);
    }
    return text + "]";
}

std::variant<CaptureDisplay, CaptureError> X11ScreenPicker::mainDisplay() {
    auto opened = X11Connection::open(displayName_);
    if (auto* error = std::get_if<CaptureError>(&opened)) return *error;
    const auto& connection = *std::get<std::unique_ptr<X11Connection>>(opened);
    const auto monitor = mainMonitor(listMonitors(connection));
    auto noDisplay = [&] {
        return CaptureError{CaptureError::Kind::noDisplay,
                            "X display \"" + connection.displayName() + "\" has no usable monitor"};
    };
    // A monitor with zero width or height counts as none.
    if (!monitor || monitor->width < 1 || monitor->height < 1) return noDisplay();
    return CaptureDisplay{monitor->id, {monitor->width, monitor->height}};
}

}  // namespace telvoria
