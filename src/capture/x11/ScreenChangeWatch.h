#pragma once
// Tells a running capture when the screen it captures has changed under it:
// a new resolution, a monitor added, removed or moved, or another monitor
// made primary. It asks RandR for its screen, CRTC and output change events
// on the capture's own connection; once they have settled (one change sends
// several), it compares the main monitor with the one captured.
// Used on the capture loop's thread only.

#include <cstdint>
#include <memory>
#include <optional>

#include "core/Time.h"
#include "x11/X11Connection.h"
#include "x11/X11Monitors.h"

namespace telvoria {

class ScreenChangeWatch {
public:
    static constexpr Duration kSettle = 60ms;

    // Nothing when the server has no RandR to report changes.
    static std::unique_ptr<ScreenChangeWatch> create(const X11Connection& connection, X11Monitor captured);

    // Whether the event is RandR's; it then starts (or restarts) the settling.
    bool takeEvent(const xcb_generic_event_t* event, MonoTime now);
    // How long until the settled layout is due to be compared, if it is.
    std::optional<Duration> dueIn(MonoTime now) const;
    // Once settled: whether the main monitor is no longer the one captured.
    // Reports a change once; the capture is restarted for it.
    bool settledChange(const X11Connection& connection, MonoTime now);

private:
    ScreenChangeWatch(uint8_t firstEvent, X11Monitor captured) : firstEvent_(firstEvent), captured_(captured) {}

    uint8_t firstEvent_;
    X11Monitor captured_;
    // Due at once: a change made between picking the monitor and asking for
    // the events sends no event to this connection, so the first pass of the
    // loop compares once (two changes in a row, the second during a restart).
    std::optional<MonoTime> settleAt_ = MonoTime{};
    bool reported_ = false;
};

}  // namespace telvoria
