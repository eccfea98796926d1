#pragma once
// NV12 pictures for the encoder tests: flat, noisy and detailed content.

#include <cstdint>

#include "frame/Frame.h"

namespace telvoria::test {

// Every luma sample `luma`, every chroma sample 128.
FramePtr flatFrame(int width, int height, uint8_t luma);

// Luma noise from the seed (each seed a new picture), neutral chroma.
FramePtr noiseFrame(int width, int height, uint32_t seed);

// Fine black-on-white strokes like small text, shifted by `offset` rows: the
// content whose sharpness the quality setting decides.
FramePtr textLikeFrame(int width, int height, int offset);

// A detailed texture panning 5 pixels right and 2 down a frame, with grain
// that changes every frame: motion the encoder has to search for and detail
// it cannot predict, as in a video.
FramePtr motionFrame(int width, int height, int index);

}  // namespace telvoria::test
