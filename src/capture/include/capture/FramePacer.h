#pragma once
// Keeps a capture at or under a frame rate. Frames sit on a grid of one
// interval per slot, so a capture that wakes a little late does not drift
// below the rate, and a frame never comes earlier than its slot: in any span
// of k intervals there are at most k + 1 frames. After an idle spell the grid
// restarts at the next frame.

#include "core/Time.h"

namespace telvoria {

class FramePacer {
public:
    explicit FramePacer(Duration interval) : interval_(interval) {}

    // 1/rate seconds, rounded up to the microsecond so the rate is never exceeded.
    static FramePacer perSecond(unsigned framesPerSecond) {
        return FramePacer(std::chrono::microseconds((1'000'000 + framesPerSecond - 1) / framesPerSecond));
    }

    // How long until a frame may be taken; zero means now.
    Duration wait(MonoTime now) const { return now >= next_ ? Duration::zero() : next_ - now; }

    // Records a frame taken at `now` (which wait() allowed).
    void frameTaken(MonoTime now) {
        next_ = (started_ && now < next_ + interval_) ? next_ + interval_ : now + interval_;
        started_ = true;
    }

    Duration interval() const { return interval_; }

private:
    Duration interval_;
    MonoTime next_;
    bool started_ = false;
};

}  // namespace telvoria
