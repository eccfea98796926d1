#pragma once
// Keeps a capture at or under a frame rate. Frames sit on a grid of one
// interval per slot, so a capture that wakes a little late does not drift
// below the rate, and a frame never comes earlier than its slot: in any span
// of k intervals there are at most k + 1 frames. After an idle spell the grid
// restarts at the next frame.

#include <cstdint>

namespace telvoria {

class FramePacer {
public:
    explicit FramePacer(uint64_t intervalUs) : intervalUs_(intervalUs) {}

    // 1/rate seconds, rounded up so the rate is never exceeded.
    static FramePacer perSecond(unsigned framesPerSecond) {
        return FramePacer((1'000'000 + framesPerSecond - 1) / framesPerSecond);
    }

    // Microseconds until a frame may be taken; 0 means now.
    uint64_t waitUs(uint64_t nowUs) const { return nowUs >= nextUs_ ? 0 : nextUs_ - nowUs; }

    // Records a frame taken at nowUs (which waitUs allowed).
    void frameTaken(uint64_t nowUs) {
        nextUs_ = (started_ && nowUs < nextUs_ + intervalUs_) ? nextUs_ + intervalUs_ : nowUs + intervalUs_;
        started_ = true;
    }

    uint64_t intervalUs() const { return intervalUs_; }

private:
    uint64_t intervalUs_;
    uint64_t nextUs_ = 0;
    bool started_ = false;
};

}  // namespace telvoria
