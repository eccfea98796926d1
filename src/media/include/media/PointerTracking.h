#pragma once
// What the session needs of a pointer tracker: positions already mapped into
// the pixels of the picture the receivers get (top-left origin), and images,
// each with an id that positions refer to, so an image is sent once and
// positions stay small. Backends implement it; nothing here names a window
// system type.

#include <cstdint>
#include <memory>
#include <optional>

#include "core/Bytes.h"
#include "core/Time.h"
#include "frame/ContentLayout.h"

namespace telvoria {

struct PointerPosition {
    int32_t x = 0;  // hot spot in the receiver's frame, pixels
    int32_t y = 0;  // 0 at the top
    uint32_t shapeId = 1;  // the shape in force; 1 before any shape exists
    bool visible = false;
    MonoTime time;
    friend bool operator==(const PointerPosition&, const PointerPosition&) = default;
};

struct PointerShape {
    uint32_t id = 0;
    uint16_t hotX = 0;
    uint16_t hotY = 0;
    uint16_t width = 0;  // 1 to the tracker's largest side
    uint16_t height = 0;
    std::shared_ptr<const Bytes> bgra;  // width x height x 4, premultiplied B G R A
};

// Receives a tracker's output, on the tracker's own queue.
class PointerSink {
public:
    virtual ~PointerSink() = default;
    virtual void pointerMoved(const PointerPosition& position) = 0;
    virtual void pointerShapeChanged(const PointerShape& shape) = 0;
};

class PointerTracking {
public:
    virtual ~PointerTracking() = default;
    // Any thread. Output goes to `sink`, held weakly, until stop; a start of
    // a running tracker restarts it.
    virtual void start(std::weak_ptr<PointerSink> sink) = 0;
    // Any thread: no output after it returns (one already running finishes).
    virtual void stop() = 0;
    // Any thread: the last shape again, same id and bytes; with no shape
    // yet, a forced shape check.
    virtual void resendLastShape() = 0;
};

// Makes the tracker of a run; tests make trackers over a source of their own.
class PointerTrackerFactory {
public:
    virtual ~PointerTrackerFactory() = default;
    // A tracker, not started yet, mapping the pointer by `layout` and
    // showing it over `captureDisplayID` only (anywhere when none); nothing
    // when the pointer cannot be followed here (the reason is logged).
    virtual std::shared_ptr<PointerTracking> make(const ContentLayout& layout,
                                                  std::optional<uint32_t> captureDisplayID) = 0;
};

}  // namespace telvoria
