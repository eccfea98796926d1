#pragma once
// Brings a captured frame to the receiver's frame size by the fit mode, into
// one of eight rotating output slots, with the fallbacks of each mode: a
// failed operation degrades to a simpler one and finally to the frame as it
// is, so a frame is always encoded. Runs on the session's state queue.
//
// A frame planned for the output (ContentLayout) needs at most a crop; any
// other frame, such as one still coming from the capture planned for the
// encode size before it changed, is scaled by the mode's rule from its own
// size: fit letterboxes, fill covers and crops what overflows, stretch
// stretches the picture.

#include <array>
#include <optional>

#include "frame/ContentLayout.h"
#include "frame/DisplayFitMode.h"
#include "frame/Frame.h"

namespace telvoria {

// Where the picture lies inside a captured frame of `frame`'s size (stretch
// mode: the capture letterboxes, the fitter cuts the picture out).
struct PictureArea {
    PixelRect picture;
    PixelSize frame;
    friend bool operator==(const PictureArea&, const PictureArea&) = default;
};

class FrameFitter {
public:
    static constexpr size_t kSlots = 8;

    FramePtr fit(const FramePtr& frame, DisplayFitMode mode, int width, int height,
                 const std::optional<PictureArea>& stretchContent);
    // Puts eight empty slots back (stop).
    void reset();

private:
    FramePtr fitOrLetterbox(const FramePtr& frame, int width, int height, FramePtr& slot);
    FramePtr cover(const FramePtr& frame, int width, int height, FramePtr& slot);
    FramePtr stretchWhole(const FramePtr& frame, int width, int height, FramePtr& slot);

    std::array<FramePtr, kSlots> pool_;
    size_t poolIdx_ = 0;
    FramePtr cropScratch_;   // the stretch mode's crop, kept apart from the pool
    FramePtr coverScratch_;  // the fill mode's scaled frame before its crop
};

}  // namespace telvoria
