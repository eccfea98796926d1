/*
 * Places the pointer for the receiver: a root-window point is made relative to the screen holding
 * it (else the primary, else the first), mapped through the content layout, and shown only when it
 * maps inside the frame and lies on the captured display, or on any screen when none is given.
 */
#include "pointer/PointerPlacement.h"

#include <algorithm>

namespace telvoria {

bool screenContains(const PixelRect& frame, RootPoint p) {
    // Right and bottom edges are exclusive and summed in 64 bits, so a large origin plus width
    // cannot overflow.
    return p.x >= frame.x && p.y >= frame.y && int64_t(p.x) < int64_t(frame.x) + frame.width &&
           int64_t(p.y) < int64_t(frame.y) + frame.height;
}

namespace {

const PointerScreen* referenceScreen(const std::vector<PointerScreen>& screens, RootPoint p) {
    for (const PointerScreen& s : screens) {
        if (screenContains(s.frame, p)) return &s;
    }
    for (const PointerScreen& s : screens) {
        if (s.primary) return &s;
    }
    return screens.empty() ? nullptr : &screens.front();
}

bool onTarget(std::optional<uint32_t> captureDisplayID, const std::vector<PointerScreen>& screens, RootPoint p) {
    return std::any_of(screens.begin(), screens.end(), [&](const PointerScreen& s) {
        return (!captureDisplayID || s.id == *captureDisplayID) && screenContains(s.frame, p);
    });
}

}  // namespace

PointerPlacement placePointer(const ContentLayout& layout, std::optional<uint32_t> captureDisplayID,
                              const std::vector<PointerScreen>& screens, RootPoint p) {
    RootPoint local = p;
    if (const PointerScreen* screen = referenceScreen(screens, p)) {
        local = {p.x - screen->frame.x, p.y - screen->frame.y};
    }
    const CursorMapping mapped = layout.mapCursor(local.x, local.y);
    return {mapped.x, mapped.y, mapped.inFrame && onTarget(captureDisplayID, screens, p)};
}

}  // namespace telvoria
