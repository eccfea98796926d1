#include "session/AudioPath.h"

#include <cmath>

#include "core/Log.h"
#include "protocol/MediaDatagrams.h"

namespace telvoria {

void AudioPath::setEncoder(std::shared_ptr<AudioEncoding> encoder) {
    std::lock_guard lock(mutex_);
    encoder_ = std::move(encoder);
}

bool AudioPath::hasEncoder() const {
    std::lock_guard lock(mutex_);
    return encoder_ != nullptr;
}

float AudioPath::peakOf(const float* samples, size_t count) {
    float peak = 0.0f;
    for (size_t i = 0; i < count; ++i) peak = std::fmax(peak, std::fabs(samples[i]));
    return peak;
}

void AudioPath::handleAudio(const float* samples, size_t count) {
    if (samples == nullptr) count = 0;
    std::lock_guard lock(mutex_);
    if (env_.notePeak) env_.notePeak(peakOf(samples, count), env_.clock->uptimeNs());
    if (!encoder_ || count == 0 || !env_.sendEnabled()) return;
    // Every packet of one buffer carries the same send time.
    bufferTimestampUs_ = env_.clock->monotonicUs();
    encoder_->encode(samples, ptrdiff_t(count), *this);
}

void AudioPath::onAudioPacket(ByteView packet, bool decoderReset) {
    ++audioFrameId_;
    // A packet too large for one datagram is dropped; its frame id stays
    // used, so the receiver counts it as lost.
    auto datagram = MediaDatagrams::audio({audioFrameId_, bufferTimestampUs_, decoderReset, packet});
    if (!datagram) return;
    env_.sendAll(*datagram);
    const uint64_t n = packetsLogged_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n == 1 || n % kLogEvery == 0) {
        Log::line("Telvoria audio emit n=" + std::to_string(n) + " frameId=" + std::to_string(audioFrameId_) +
                  " opusBytes=" + std::to_string(packet.size()) + " hosts=" + std::to_string(env_.hostCount()));
    }
}

}  // namespace telvoria
