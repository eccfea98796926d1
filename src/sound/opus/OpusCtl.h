#pragma once
// The one way this program makes Opus encoder control calls: a function of
// fixed signature around the variadic opus_encoder_ctl, for the requests
// that take one 32-bit integer (bitrate, complexity, signal type...).

#include <cstdint>

struct OpusEncoder;  // libopus's opaque encoder

extern "C" int32_t telvoria_opus_encoder_ctl_int(OpusEncoder* encoder, int32_t request, int32_t value);
