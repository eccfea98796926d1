#pragma once
// Guesses from the frames alone that protected video is being blanked: a
// screen that showed something and then stays nearly black for a while.
// (An X server never blanks protected content itself, so there is no blank
// frame status to count; this luma test is the only signal.)

#include <optional>

#include "frame/Frame.h"

namespace telvoria {

// Mean of about 12 x 16 luma samples spread over the frame below 18. False
// for anything but NV12 and for planes of 16 pixels or less on a side.
bool isNearlyBlackNV12(const Frame& frame);

// Lives as long as its capture (start and stop do not reset it); touched on
// the capture thread only.
class ContentProtectionWatch {
public:
    static constexpr int kSampleEvery = 3;    // test every third frame
    static constexpr int kBlackStreak = 20;   // sampled black frames in a row

    // Call for each delivered frame while the test is on. Returns the new
    // verdict when it changes (true once per episode, false when it ends).
    std::optional<bool> observe(const Frame& frame);

private:
    int sampleCounter_ = 0;
    int blackStreak_ = 0;
    bool sawNonBlack_ = false;  // black before any real picture never counts
    bool reportingProtected_ = false;
};

}  // namespace telvoria
