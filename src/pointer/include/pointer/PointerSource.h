#pragma once
// What the pointer tracker reads of the windowing system: where the pointer
// is, which monitors there are, what the pointer looks like, and a signal
// when it moves. The X11 backend (X11PointerSource) implements it; tests
// inject their own. Every call is made on the tracker's queue, and the
// motion signal arrives there too.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/Bytes.h"
#include "frame/ContentLayout.h"

namespace telvoria {

// A point on the root window in pixels, origin at its top-left corner.
struct RootPoint {
    int x = 0;
    int y = 0;
    friend bool operator==(const RootPoint&, const RootPoint&) = default;
};

// A monitor as the pointer sees it: its place on the root window in pixels
// and the id the capture knows it by.
struct PointerScreen {
    uint32_t id = 0;
    PixelRect frame;
    bool primary = false;
};

// The image the pointer shows. `identity` names the image: two reads with
// the same identity return the same pixels and hot spot.
struct PointerImage {
    uint64_t identity = 0;
    int width = 0;
    int height = 0;
    int hotX = 0;  // from the image's top-left corner
    int hotY = 0;
    Bytes bgra;    // width x height pixels, rows top to bottom, B G R A, premultiplied
};

class PointerSource {
public:
    virtual ~PointerSource() = default;

    // Calls onMotion (on the tracker's queue) whenever the pointer moved,
    // whatever window it is over, during drags too; several moves that are
    // waiting together give one call. False when the system offers no such
    // signal: the tracker then polls.
    virtual bool startMotionEvents(std::function<void()> onMotion) = 0;
    virtual void stopMotionEvents() = 0;

    // Nothing when the pointer cannot be located (it is on another X screen,
    // or the server is gone).
    virtual std::optional<RootPoint> location() = 0;
    // In the system's order; may be empty.
    virtual const std::vector<PointerScreen>& screens() = 0;
    // The identity of the image shown now, known without reading its
    // pixels; nothing when it is not known that cheaply.
    virtual std::optional<uint64_t> imageIdentity() = 0;
    // The image shown now, pixels included; nothing when it cannot be read.
    virtual std::optional<PointerImage> image() = 0;
};

}  // namespace telvoria
