/*
 * Passes one integer request to opus_encoder_ctl through a fixed, non-variadic signature.
 */
#include "OpusCtl.h"

#include <opus.h>

extern "C" int32_t telvoria_opus_encoder_ctl_int(OpusEncoder* encoder, int32_t request, int32_t value) {
    return opus_encoder_ctl(encoder, request, static_cast<opus_int32>(value));
}
