#include "capture/FramePool.h"

namespace telvoria {

FramePtr* FramePool::acquire() {
    for (size_t i = 1; i <= slots_.size(); ++i) {
        const size_t index = (last_ + i) % slots_.size();
        // Only this thread hands out references to pool frames, so a count
        // of one cannot grow behind our back.
        if (!slots_[index] || slots_[index].use_count() == 1) {
            last_ = index;
            return &slots_[index];
        }
    }
    return nullptr;
}

void FramePool::clear() {
    for (FramePtr& slot : slots_) slot.reset();
}

}  // namespace telvoria
