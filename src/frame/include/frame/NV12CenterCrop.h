#pragma once
// The four operations that bring a captured NV12 frame to a receiver's frame
// size: copy, stretch, letterbox and crop. Each accepts only "420v"/"420f"
// input, produces the input's format and writes into a caller-owned reuse
// slot, so a steady stream of same-sized frames allocates nothing.
//
// Reuse slot: the operation writes into the slot's frame when it has exactly
// the destination size and the input's format; otherwise it creates a frame,
// stores it in the slot and writes there. When creation fails the operation
// fails and the slot keeps what it had. The caller must not hand a slot whose
// frame someone else is still reading.
//
// Destination sizes are rounded down to even. Each operation returns the
// resulting frame (possibly the input itself when no work is needed) or
// nullptr on failure; a failure never touches the input.

#include "frame/Frame.h"

namespace telvoria::NV12CenterCrop {

// Duplicates the frame at its size rounded down to even (an odd frame loses
// its last row and column). Returns the input when the slot already holds it.
FramePtr copy(const FramePtr& frame, FramePtr& reuse);

// Scales to exactly width x height (rounded down to even). Returns the input
// when it already has that size. Needs width and height above 1.
FramePtr stretch(const FramePtr& frame, int width, int height, FramePtr& reuse);

// Scales to fit inside width x height with the aspect ratio kept, centred on
// video-range black (luma 16, chroma 128). The picture is scaled straight
// into the destination, so no intermediate frame is needed.
FramePtr letterbox(const FramePtr& frame, int width, int height, FramePtr& reuse);

// Cuts the rectangle out: x and y round down to even (negative becomes 0),
// width and height round down to even and must be above 1; a rectangle
// reaching outside the frame fails. The whole frame returns the input.
FramePtr crop(const FramePtr& frame, int x, int y, int width, int height, FramePtr& reuse);

}  // namespace telvoria::NV12CenterCrop
