#pragma once
// The frames a damage-driven capture hands on by reference. Each frame is
// written into a buffer nobody else holds: the newest frame itself while no
// consumer keeps it, otherwise another buffer, brought up to date by copying
// forward from the newest frame only what changed since that buffer was
// last written. So a small change costs a small write, however long the
// consumers keep their frames, and no frame is ever written under a reader.
//
// Used on the capture's thread only.

#include <vector>

#include "frame/ContentLayout.h"
#include "frame/Frame.h"

namespace telvoria {

class FrameChain {
public:
    // Past this many separate stale rectangles a buffer is copied whole.
    static constexpr size_t kMaxStaleRects = 16;

    explicit FrameChain(size_t buffers) : slots_(buffers) {}

    enum class Start {
        upToDate,  // the buffer shows the newest frame: write the change on top
        whole,     // there is no newest frame to build on: write the whole picture
        allHeld,   // every buffer is held by a consumer: drop this frame
    };
    // Picks the buffer for the next frame. `out` points at its slot (its
    // frame may be null when `whole`); the frame stays this chain's until
    // commit() or the next begin().
    Start begin(FramePtr*& out);

    // The frame begun is written; `changed` (luma pixels, even edges) is
    // what differs from the newest frame before it. It becomes the newest.
    void commit(const PixelRect& changed);

    // Forgets what every buffer shows (after a write that failed half way):
    // the next frame is written whole.
    void reset();

private:
    struct Slot {
        FramePtr frame;
        std::vector<PixelRect> stale;  // where it differs from the newest frame
        bool unknown = true;           // differs everywhere (new, or too many rects)
    };
    // Whether a consumer holds the slot's frame; when not, the frame may be
    // written from here on.
    static bool held(const Slot& slot);
    // Makes `slot` show the newest frame; false when no memory for it.
    bool bringUpToDate(Slot& slot);

    std::vector<Slot> slots_;
    int newest_ = -1;
    int current_ = -1;
};

}  // namespace telvoria
