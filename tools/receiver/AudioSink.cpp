/*
 * Decodes single-fragment Opus audio datagrams, writes the volume-scaled samples to an optional
 * WAV file and an output callback, and keeps receive statistics that summary() reports as JSON.
 * push checks the header and prefix bytes, uses frame ids to count late and lost packets, and
 * conceals up to kMaxConcealed missing frames through the decoder's loss concealment. It then
 * applies a reset flag before decoding and playing. newStream clears the ordering state and the
 * decoder, so the next frame id is not judged against a previous stream. setVolume sets the gain
 * that play applies to everything it emits.
 */
#include "AudioSink.h"

#include <opus.h>

#include <algorithm>

#include "protocol/TelvoriaProtocol.h"

namespace telvoria::receiver {

namespace P = TelvoriaProtocol;

namespace {
// The Opus payload starts at kPrefix, and a datagram must be longer than kPrefix to be accepted.
constexpr size_t kPrefix = P::kHeaderSize + 4;  // header, fixed 1, channels, duration, reset
constexpr size_t kMaxSamplesKept = 1'000'000;   // per statistic, about 2.7 hours of packets

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    // For even sizes this takes the upper middle value: {1,2,3,4} gives v[2] = 3.
    return v[v.size() / 2];
}
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    // The index is p * n, clamped to the last element. With p = 0.99, n = 100 gives index 99 (the
    // maximum), and n = 50 gives 49.
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}
}  // namespace

AudioSink::AudioSink(const std::string& wavPath) : wavPath_(wavPath), pcm_(size_t(kFrameSamples) * kChannels) {
    int error = OPUS_OK;
    decoder_ = opus_decoder_create(kSampleRate, kChannels, &error);
    // With no decoder, push counts every later datagram as malformed.
    if (error != OPUS_OK) decoder_ = nullptr;
    // If the WAV file cannot be opened, the path is cleared so that summary reports an empty path.
    if (!wavPath.empty() && !wav_.open(wavPath, kSampleRate, kChannels)) wavPath_.clear();
}

AudioSink::~AudioSink() {
    wav_.finish();
    if (decoder_) opus_decoder_destroy(decoder_);
}

void AudioSink::setVolume(uint8_t gain, bool muted) {
    // The gain is clamped to 0–100 and becomes a factor of 0.0–1.0. Muting forces 0 but keeps
    // gain_ for the summary.
    gain_ = std::min<uint8_t>(gain, 100);
    muted_ = muted;
    volume_ = muted ? 0.0f : float(gain_) / 100.0f;
}

void AudioSink::newStream() {
    lastFrameId_.reset();
    lastArrivalUs_.reset();
    if (decoder_) opus_decoder_ctl(decoder_, OPUS_RESET_STATE);
}

void AudioSink::play(const float* pcm, int frames) {
    if (!wav_.isOpen() && !output_) return;
    const size_t count = size_t(frames) * kChannels;
    std::vector<float> scaled(pcm, pcm + count);
    for (float& v : scaled) v *= volume_;
    if (wav_.isOpen()) wav_.append(scaled.data(), count);
    if (output_) output_(scaled.data(), frames);
}

void AudioSink::push(ByteView datagram, uint64_t nowUs) {
    auto header = P::readHeader(datagram);
    if (!header || header->type != uint8_t(P::DatagramType::audio) || header->fragmentCount != 1 ||
        datagram.size() <= kPrefix || datagram[25] != kChannels || datagram[26] != 10 || !decoder_) {
        ++malformed_;
        return;
    }
    const uint32_t id = header->frameId;
    if (lastFrameId_) {
        // The unsigned difference cast to signed survives wraparound: id 0 after 0xFFFFFFFF gives
        // 1. A repeated or older id gives 0 or less, is counted late, and leaves lastFrameId_
        // unchanged.
        const auto ahead = int32_t(id - *lastFrameId_);
        if (ahead <= 0) {
            ++late_;
            return;
        }
        if (ahead > 1) {
            const uint64_t missing = uint64_t(ahead - 1);
            lost_ += missing;
            ++gaps_;
            maxGapPackets_ = std::max(maxGapPackets_, missing);
            // Concealment carries the sound over a short gap, as a television does.
            for (uint64_t i = 0; i < std::min<uint64_t>(missing, kMaxConcealed); ++i) {
                const int n = opus_decode_float(decoder_, nullptr, 0, pcm_.data(), kFrameSamples, 0);
                if (n > 0) play(pcm_.data(), n);
                ++concealedFrames_;
            }
        }
    }
    lastFrameId_ = id;
    // The arrival gap is measured only when time moved forward since the last accepted packet.
    if (lastArrivalUs_ && nowUs > *lastArrivalUs_)
        maxArrivalGapMs_ = std::max(maxArrivalGapMs_, double(nowUs - *lastArrivalUs_) / 1000.0);
    lastArrivalUs_ = nowUs;

    // A reset flag clears the decoder before this packet is decoded, not after.
    if (datagram[27] == 1) {
        opus_decoder_ctl(decoder_, OPUS_RESET_STATE);
        ++resets_;
    }
    const ByteView opus = datagram.subspan(kPrefix);
    const int n = opus_decode_float(decoder_, opus.data(), opus_int32(opus.size()), pcm_.data(), kFrameSamples, 0);
    if (n <= 0) {
        ++decodeErrors_;
        return;
    }
    ++packets_;
    play(pcm_.data(), n);
    // Both sample lists stop growing at kMaxSamplesKept. Send times later than the receive time
    // are skipped, since the unsigned difference would underflow.
    if (sendToReceiveMs_.size() < kMaxSamplesKept && nowUs >= header->timestampUs)
        sendToReceiveMs_.push_back(double(nowUs - header->timestampUs) / 1000.0);
    if (opusBytes_.size() < kMaxSamplesKept) opusBytes_.push_back(opus.size());
}

nlohmann::json AudioSink::summary() const {
    nlohmann::json j;
    j["packets"] = packets_;
    j["malformed"] = malformed_;
    j["decodeErrors"] = decodeErrors_;
    j["resets"] = resets_;
    j["lost"] = lost_;
    j["late"] = late_;
    j["gaps"] = gaps_;
    j["maxGapPackets"] = maxGapPackets_;
    j["concealedFrames"] = concealedFrames_;
    j["maxArrivalGapMs"] = maxArrivalGapMs_;
    // Reported as -1 when no packet has passed the ordering check since construction or newStream.
    j["lastFrameId"] = lastFrameId_ ? int64_t(*lastFrameId_) : -1;
    std::vector<double> bytes(opusBytes_.begin(), opusBytes_.end());
    j["opusBytesMedian"] = median(bytes);
    j["sendToReceiveMsMedian"] = median(sendToReceiveMs_);
    j["sendToReceiveMsP99"] = percentile(sendToReceiveMs_, 0.99);
    j["sendToReceiveMsMax"] = sendToReceiveMs_.empty() ? 0.0 : *std::max_element(sendToReceiveMs_.begin(), sendToReceiveMs_.end());
    j["wav"] = wavPath_;
    j["wavSeconds"] = wav_.seconds();
    j["volume"] = {{"gain", gain_}, {"muted", muted_}};
    return j;
}

}  // namespace telvoria::receiver
