#pragma once
// Watches the root window for drawing with the DAMAGE extension. The server
// sends one event when the accumulated damage goes from empty to non-empty,
// however much is drawn after, so a burst of drawing costs one event per
// captured frame, not one per request.
//
// Used on its source's loop only; the source checks it.

#include <xcb/damage.h>
#include <xcb/xfixes.h>

#include <memory>
#include <vector>

#include "x11/X11Connection.h"
#include "frame/ContentLayout.h"

namespace telvoria {

class DamageTracker {
public:
    // Nothing when DAMAGE or XFIXES is missing or too old.
    static std::unique_ptr<DamageTracker> create(const X11Connection& connection);

    // Destroys the damage object and its region; the connection must still
    // be open.
    ~DamageTracker();
    DamageTracker(const DamageTracker&) = delete;
    DamageTracker& operator=(const DamageTracker&) = delete;

    // True for the event that says something was drawn since the last take().
    bool isDamageEvent(const xcb_generic_event_t* event) const;

    // True for a damage event that the last take() already covered: the
    // server sent it before it handled that take, so its damage was in what
    // take() returned. Such events come in while take() waits for its answer
    // (drawing by other clients in the meantime); acting on them would cost
    // a round trip for an empty frame.
    bool coveredByLastTake(const xcb_generic_event_t* event) const;

    // Empties the accumulated damage and writes its rectangles, in root
    // window pixels, into `out` (cleared first, capacity kept). Drawing after
    // this call raises a new damage event. False when the server did not
    // answer (the connection broke).
    bool take(std::vector<PixelRect>& out);

private:
    DamageTracker(xcb_connection_t* c, xcb_damage_damage_t damage, xcb_xfixes_region_t region, uint8_t firstEvent)
        : connection_(c), damage_(damage), region_(region), firstEvent_(firstEvent) {}

    xcb_connection_t* connection_;
    xcb_damage_damage_t damage_;
    xcb_xfixes_region_t region_;
    uint8_t firstEvent_;
    uint32_t lastTakeSequence_ = 0;  // of the subtract request; 0 before the first take
};

}  // namespace telvoria
