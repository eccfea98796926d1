#include "sound/opus/OpusStreamEncoder.h"

#include <opus.h>

#include <algorithm>
#include <cmath>

#include "OpusCtl.h"

namespace telvoria {

std::unique_ptr<OpusStreamEncoder> OpusStreamEncoder::create() {
    int error = OPUS_OK;
    OpusEncoder* encoder = opus_encoder_create(kSampleRate, kChannels, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
    if (error != OPUS_OK || encoder == nullptr) {
        if (encoder) opus_encoder_destroy(encoder);
        return nullptr;
    }
    // Their results are not checked: libopus accepts these values, and a
    // refusal would leave its own working default in place.
    telvoria_opus_encoder_ctl_int(encoder, OPUS_SET_BITRATE_REQUEST, kBitrateBps);
    telvoria_opus_encoder_ctl_int(encoder, OPUS_SET_COMPLEXITY_REQUEST, kComplexity);
    telvoria_opus_encoder_ctl_int(encoder, OPUS_SET_SIGNAL_REQUEST, OPUS_SIGNAL_MUSIC);
    return std::unique_ptr<OpusStreamEncoder>(new OpusStreamEncoder(encoder));
}

OpusStreamEncoder::~OpusStreamEncoder() { opus_encoder_destroy(encoder_); }

int16_t OpusStreamEncoder::toInt16(float v) {
    if (v >= 1.0f) return 32767;
    if (std::isnan(v)) return 0;
    // Exact in double: adding the half then truncating rounds halves away from zero.
    const double scaled = double(std::max(v, -1.0f)) * 32767.0;
    return static_cast<int16_t>(scaled + (scaled >= 0 ? 0.5 : -0.5));
}

void OpusStreamEncoder::encode(const float* samples, ptrdiff_t count, AudioPacketSink& sink) {
    if (count <= 0 || samples == nullptr) return;
    for (ptrdiff_t i = 0; i < count;) {
        const ptrdiff_t take = std::min<ptrdiff_t>(count - i, kFrameValues - pendingCount_);
        for (ptrdiff_t k = 0; k < take; ++k) pcmScratch_[size_t(pendingCount_ + k)] = toInt16(samples[i + k]);
        pendingCount_ += int(take);
        i += take;
        if (pendingCount_ < kFrameValues) break;
        pendingCount_ = 0;
        const opus_int32 n = opus_encode(encoder_, pcmScratch_.data(), kFrameSamplesPerChannel, outBuf_.data(),
                                         kMaxPacketBytes);
        // An encoder error loses this frame only; the reset flag waits for
        // the first packet that is actually produced.
        if (n <= 0) continue;
        const bool reset = needsResetFlag_;
        needsResetFlag_ = false;
        sink.onAudioPacket(ByteView(outBuf_.data(), size_t(n)), reset);
    }
}

}  // namespace telvoria
