/*
 * Asks RandR for screen, CRTC and output change events on the root window, and turns each of them
 * into a settle deadline. When the deadline passes, it lists the monitors and compares the main
 * one with the captured one. The loop passes each event to takeEvent, uses dueIn to time its wait,
 * and calls settledChange once the deadline is due.
 */
#include "ScreenChangeWatch.h"

#include <xcb/randr.h>

#include "core/Log.h"

namespace telvoria {

namespace {
bool sameMonitor(const X11Monitor& a, const X11Monitor& b) {
    return a.id == b.id && a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}
std::string describe(const X11Monitor& m) {
    return std::to_string(m.id) + " " + std::to_string(m.width) + "×" + std::to_string(m.height) + "+" +
           std::to_string(m.x) + "+" + std::to_string(m.y);
}
}  // namespace

std::unique_ptr<ScreenChangeWatch> ScreenChangeWatch::create(const X11Connection& connection, X11Monitor captured) {
    if (!connection.hasExtension(&xcb_randr_id)) return nullptr;
    xcb_connection_t* c = connection.get();
    const uint8_t firstEvent = xcb_get_extension_data(c, &xcb_randr_id)->first_event;
    xcb_randr_select_input(c, connection.root(),
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    xcb_flush(c);
    return std::unique_ptr<ScreenChangeWatch>(new ScreenChangeWatch(firstEvent, captured));
}

bool ScreenChangeWatch::takeEvent(const xcb_generic_event_t* event, MonoTime now) {
    const uint8_t type = event->response_type & 0x7f;
    // The mask drops the bit that marks events sent by clients. CRTC and output changes both
    // arrive as XCB_RANDR_NOTIFY, offset from the extension's first event.
    if (type != firstEvent_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY && type != firstEvent_ + XCB_RANDR_NOTIFY) return false;
    // Every new event pushes the deadline back, so a burst is compared once. After a report no
    // deadline is set again, though the event is still claimed.
    if (!reported_) settleAt_ = now + kSettle;
    return true;
}

std::optional<Duration> ScreenChangeWatch::dueIn(MonoTime now) const {
    if (!settleAt_) return std::nullopt;
    // A deadline already passed yields zero, never a negative wait.
    return *settleAt_ > now ? *settleAt_ - now : Duration::zero();
}

bool ScreenChangeWatch::settledChange(const X11Connection& connection, MonoTime now) {
    if (!settleAt_ || now < *settleAt_) return false;
    // The deadline is cleared before comparing, so each settling leads to one comparison. A
    // missing main monitor counts as a change and is logged as "none".
    settleAt_.reset();
    const auto main = mainMonitor(listMonitors(connection));
    if (main && sameMonitor(*main, captured_)) return false;  // a change elsewhere on the screen
    reported_ = true;
    Log::line("Telvoria capture: screen changed — main display " + describe(captured_) + " → " +
              (main ? describe(*main) : std::string("none")));
    return true;
}

}  // namespace telvoria
