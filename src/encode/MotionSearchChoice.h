#pragma once
// Picks libx264's motion search for each P-frame. The wide search (UMH)
// follows fast motion that the small diamond misses, at many times the
// bytes when it does. On a picture that has nothing in common with the last
// one (another page, slide or desktop) it searches every macroblock in vain,
// and that search is most of the frame's time: the diamond codes such a
// frame in about half of it. So a large change that comes after a pause gets
// the diamond, and changes that follow each other closely (motion, video,
// scrolling) keep the wide search.
//
// Pure, owned by the encoder's single caller: times are passed in.

#include <cstdint>
#include <optional>
#include <span>

#include "core/Time.h"
#include "media/DirtyRect.h"

namespace telvoria {

enum class MotionSearch : uint8_t { wide, quick };

class MotionSearchChoice {
public:
    // A change covering at least this share of the picture is large.
    static constexpr float kLargeShare = 0.25f;
    // Frames closer than this are one motion (20 frames/s and more).
    static constexpr Duration kPause = 50ms;

    // The search for a frame taken at `time` whose change covers
    // changedShare of the picture (0...1).
    MotionSearch next(MonoTime time, float changedShare);

private:
    std::optional<MonoTime> lastFrame_;
};

// The share of a width x height picture that the rectangles cover, at most 1;
// 1 when there are none (nobody said what changed).
float changedShare(std::span<const DirtyRect> rects, int width, int height);

}  // namespace telvoria
