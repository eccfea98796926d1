#include "x11/X11Monitors.h"

#include <xcb/randr.h>

#include <charconv>
#include <cstdlib>
#include <memory>

#include "frame/Rounding.h"

namespace telvoria {

namespace {

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <typename T>
Reply<T> reply(T* raw) {
    return Reply<T>(raw, &std::free);
}

constexpr double kStandardDpi = 96.0;

bool randrHasMonitors(xcb_connection_t* c) {
    auto version = reply(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    return version && (version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 5));
}

std::string rootResources(const X11Connection& connection) {
    xcb_connection_t* c = connection.get();
    // 64 KiB of resources is far beyond any real database.
    auto prop = reply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, connection.root(), XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 0, 16384),
        nullptr));
    if (!prop || prop->format != 8) return {};
    return std::string(static_cast<const char*>(xcb_get_property_value(prop.get())),
                       size_t(xcb_get_property_value_length(prop.get())));
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::vector<X11Monitor> listMonitors(const X11Connection& connection) {
    xcb_connection_t* c = connection.get();
    std::vector<X11Monitor> monitors;
    if (connection.hasExtension(&xcb_randr_id) && randrHasMonitors(c)) {
        auto list = reply(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, connection.root(), 1), nullptr));
        if (list) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(list.get()); it.rem;
                 xcb_randr_monitor_info_next(&it)) {
                const xcb_randr_monitor_info_t* m = it.data;
                X11Monitor monitor;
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

std::optional<X11Monitor> mainMonitor(const std::vector<X11Monitor>& monitors) {
    for (const X11Monitor& m : monitors) {
        if (m.primary) return m;
    }
    if (monitors.empty()) return std::nullopt;
    return monitors.front();
}

std::string monitorIdList(const std::vector<X11Monitor>& monitors) {
    std::string text = "[";
    for (size_t i = 0; i < monitors.size(); ++i) {
        if (i) text += ", ";
        text += std::to_string(monitors[i].id);
    }
    return text + "]";
}

std::optional<double> xftDpi(std::string_view resources) {
    while (!resources.empty()) {
        const size_t end = resources.find('\n');
        std::string_view line = resources.substr(0, end);
        resources = end == std::string_view::npos ? std::string_view{} : resources.substr(end + 1);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || trim(line.substr(0, colon)) != "Xft.dpi") continue;
        const std::string_view value = trim(line.substr(colon + 1));
        double dpi = 0;
        const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), dpi);
        if (ec == std::errc() && ptr == value.data() + value.size() && dpi > 0 && dpi < 10000) return dpi;
        return std::nullopt;
    }
    return std::nullopt;
}

double backingScale(const X11Connection& connection) {
    if (const char* gdk = std::getenv("GDK_SCALE")) {
        const std::string_view text(gdk);
        int scale = 0;
        const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), scale);
        if (ec == std::errc() && ptr == text.data() + text.size() && scale >= 1 && scale <= 8) return scale;
    }
    if (const auto dpi = xftDpi(rootResources(connection))) return std::max(1.0, *dpi / kStandardDpi);
    return 1.0;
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
    if (!monitor) return noDisplay();
    const double scale = backingScale(connection);
    CaptureDisplay display;
    display.displayID = monitor->id;
    display.logicalWidth = roundToInt(monitor->width / scale);
    display.logicalHeight = roundToInt(monitor->height / scale);
    display.backingScale = scale;
    if (display.logicalWidth < 1 || display.logicalHeight < 1) return noDisplay();
    return display;
}

}  // namespace telvoria
