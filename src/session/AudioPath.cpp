/*
 * Turns captured float audio into AUDIO datagrams. attach installs the encoder, router and peak
 * sink under the mutex. soundCaptured notes the buffer's peak and feeds the samples to the
 * encoder, passing this object as the packet sink. onAudioPacket numbers, wraps and broadcasts
 * each packet the encoder returns. bufferTime_ and sendingTo_ are set only around the encode call,
 * so onAudioPacket depends on being reached from inside it.
 */
#include "session/AudioPath.h"

#include <cmath>

#include "core/Log.h"
#include "protocol/MediaDatagrams.h"

namespace telvoria {

void AudioPath::attach(std::shared_ptr<AudioEncoding> encoder, std::weak_ptr<const SessionRouter> route,
                       std::shared_ptr<SoundPeaks> peaks) {
    MutexLock lock(mutex_);
    encoder_ = std::move(encoder);
    route_ = std::move(route);
    peaks_ = std::move(peaks);
}

bool AudioPath::hasEncoder() const {
    MutexLock lock(mutex_);
    return encoder_ != nullptr;
}

// This is the largest absolute sample, or 0 for an empty buffer; for example, {0.2, -0.7, 0.5}
// gives 0.7.
float AudioPath::peakOf(const float* samples, size_t count) {
    float peak = 0.0f;
    for (size_t i = 0; i < count; ++i) peak = std::fmax(peak, std::fabs(samples[i]));
    return peak;
}

void AudioPath::soundCaptured(const float* samples, size_t count) {
    // A null buffer is treated as empty, so its peak is 0 and nothing is encoded.
    if (samples == nullptr) count = 0;
    MutexLock lock(mutex_);
    if (peaks_) peaks_->noteAudioPeak(peakOf(samples, count), clock_->now());
    if (!encoder_ || count == 0 || !sound_->soundEnabled()) return;
    // The route is held weakly; once it is gone the buffer is dropped, after its peak has already
    // been noted.
    const auto route = route_.lock();
    if (!route) return;
    // Every packet of one buffer carries the same send time.
    bufferTime_ = clock_->now();
    sendingTo_ = route.get();
    encoder_->encode(samples, ptrdiff_t(count), *this);
    sendingTo_ = nullptr;
}

void AudioPath::onAudioPacket(ByteView packet, bool decoderReset) {
    ++audioFrameId_;
    // A packet too large for one datagram is dropped; its frame id stays
    // used, so the receiver counts it as lost.
    auto datagram = MediaDatagrams::audio({audioFrameId_, wireMicros(bufferTime_), decoderReset, packet});
    if (!datagram) return;
    sendingTo_->sendSoundToAll(*datagram);
    // The first packet is logged, then every kLogEvery-th one.
    const uint64_t n = packetsLogged_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n == 1 || n % kLogEvery == 0) {
        Log::line("Telvoria audio emit n=" + std::to_string(n) + " frameId=" + std::to_string(audioFrameId_) +
                  " opusBytes=" + std::to_string(packet.size()) + " hosts=" + std::to_string(sendingTo_->enabledHosts().size()));
    }
}

}  // namespace telvoria
