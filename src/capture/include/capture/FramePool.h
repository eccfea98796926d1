#pragma once
// The frames a capture delivers, reused round-robin. A slot whose frame a
// consumer still holds is skipped, so a frame is never overwritten while
// someone reads it; when every slot is held the capture drops its frame.
// Used on its source's loop only; the source checks it.

#include <vector>

#include "frame/Frame.h"

namespace telvoria {

class FramePool {
public:
    explicit FramePool(size_t slots) : slots_(slots) {}

    // The next slot nobody else holds, for a BgraToNV12 / NV12CenterCrop
    // reuse argument; nullptr when all are held. Call on the capture's
    // thread only.
    FramePtr* acquire();

    // Forgets every frame (the memory goes once consumers let go).
    void clear();

private:
    std::vector<FramePtr> slots_;
    size_t last_ = 0;
};

}  // namespace telvoria
