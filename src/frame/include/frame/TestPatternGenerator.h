#pragma once
// The still test pattern streamed in test-pattern mode: a sharpness chart of
// four vertical zones of black/white stripes 1, 2, 4 and 8 pixels wide on
// neutral chroma, so that scaling, chroma subsampling or heavy compression
// on the receiver's side shows at once.

#include "frame/Frame.h"

namespace telvoria::TestPatternGenerator {

// A new "420v" frame of that size, or nullptr when it cannot be created.
FramePtr makeNV12(int width, int height);

}  // namespace telvoria::TestPatternGenerator
