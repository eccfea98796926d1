#include "DamageTracker.h"

#include <cstdlib>

namespace telvoria {

std::unique_ptr<DamageTracker> DamageTracker::create(const X11Connection& connection) {
    xcb_connection_t* c = connection.get();
    if (!connection.hasExtension(&xcb_damage_id) || !connection.hasExtension(&xcb_xfixes_id)) return nullptr;
    // Both extensions refuse requests from a client that has not announced
    // the version it speaks; regions need XFIXES 2, damage regions DAMAGE 1.1.
    auto* fixes = xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr);
    auto* damageVersion = xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr);
    const bool usable = fixes && damageVersion && fixes->major_version >= 2 &&
                        (damageVersion->major_version > 1 || damageVersion->minor_version >= 1);
    std::free(fixes);
    std::free(damageVersion);
    if (!usable) return nullptr;

    const xcb_xfixes_region_t region = xcb_generate_id(c);
    xcb_xfixes_create_region(c, region, 0, nullptr);
    const xcb_damage_damage_t damage = xcb_generate_id(c);
    xcb_generic_error_t* error = xcb_request_check(
        c, xcb_damage_create_checked(c, damage, connection.root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY));
    if (error) {
        std::free(error);
        xcb_xfixes_destroy_region(c, region);
        return nullptr;
    }
    const uint8_t firstEvent = xcb_get_extension_data(c, &xcb_damage_id)->first_event;
    return std::unique_ptr<DamageTracker>(new DamageTracker(c, damage, region, firstEvent));
}

DamageTracker::~DamageTracker() {
    xcb_damage_destroy(connection_, damage_);
    xcb_xfixes_destroy_region(connection_, region_);
    xcb_flush(connection_);
}

bool DamageTracker::isDamageEvent(const xcb_generic_event_t* event) const {
    return event && (event->response_type & 0x7f) == firstEvent_ + XCB_DAMAGE_NOTIFY;
}

bool DamageTracker::coveredByLastTake(const xcb_generic_event_t* event) const {
    // An event carries the sequence number of the last request of ours the
    // server had handled when it sent the event; xcb widens it to 32 bits.
    // Wrapping is a distance, not an order, so compare the difference.
    return lastTakeSequence_ != 0 && int32_t(event->full_sequence - lastTakeSequence_) < 0;
}

bool DamageTracker::take(std::vector<PixelRect>& out) {
    out.clear();
    // Moves the damage into our region and empties it in one request, so
    // nothing drawn in between is lost: it lands in the next damage.
    lastTakeSequence_ = xcb_damage_subtract(connection_, damage_, XCB_NONE, region_).sequence;
    auto* fetched = xcb_xfixes_fetch_region_reply(connection_, xcb_xfixes_fetch_region(connection_, region_), nullptr);
    if (!fetched) return false;
    const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(fetched);
    const int count = xcb_xfixes_fetch_region_rectangles_length(fetched);
    for (int i = 0; i < count; ++i) out.push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
    std::free(fetched);
    return true;
}

}  // namespace telvoria
