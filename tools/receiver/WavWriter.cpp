/*
 * Writes a 44-byte WAV header with zero sizes on open, appends samples converted to 16-bit, and on
 * finish seeks back to fill in the RIFF size at offset 4 and the data size at offset 40. Calls go
 * open, any number of appends, then finish; open finishes any file still open first.
 */
#include "WavWriter.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace telvoria::receiver {

namespace {
// Low byte first: 16 in 2 bytes is written as 0x10, 0x00.
void putLE(std::FILE* f, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) std::fputc(int((v >> (8 * i)) & 0xFF), f);
}
// The most a 32-bit RIFF size can describe.
constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - 36;
}  // namespace

bool WavWriter::open(const std::string& path, int sampleRate, int channels) {
    finish();
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) return false;
    rate_ = sampleRate;
    channels_ = channels;
    samplesWritten_ = 0;
    std::fwrite("RIFF", 1, 4, file_);
    putLE(file_, 36, 4);
    std::fwrite("WAVEfmt ", 1, 8, file_);
    putLE(file_, 16, 4);
    putLE(file_, 1, 2);  // PCM
    putLE(file_, uint32_t(channels), 2);
    putLE(file_, uint32_t(sampleRate), 4);
    // Bytes per second and per sample frame; 48000 Hz stereo gives 192000 and 4.
    putLE(file_, uint32_t(sampleRate * channels * 2), 4);
    putLE(file_, uint32_t(channels * 2), 2);
    putLE(file_, 16, 2);
    std::fwrite("data", 1, 4, file_);
    putLE(file_, 0, 4);
    return true;
}

void WavWriter::append(const float* samples, size_t count) {
    if (!file_) return;
    // Caps the total at what the 32-bit sizes can hold; once the cap is reached, further samples
    // are dropped.
    count = size_t(std::min<uint64_t>(count, kMaxDataBytes / 2 - samplesWritten_));
    std::vector<int16_t> pcm(count);
    for (size_t i = 0; i < count; ++i) {
        // NaN becomes silence; 1.0 maps to 32767, -1.0 to -32767, and 0.5 rounds 16383.5 away from
        // zero to 16384.
        const float v = std::isnan(samples[i]) ? 0.0f : std::clamp(samples[i], -1.0f, 1.0f);
        pcm[i] = int16_t(std::lround(v * 32767.0f));
    }
    // WAV is little-endian, as this machine is.
    samplesWritten_ += std::fwrite(pcm.data(), sizeof(int16_t), count, file_);
}

void WavWriter::finish() {
    if (!file_) return;
    // Two bytes per sample; the cap in append keeps this within 32 bits.
    const auto dataBytes = uint32_t(samplesWritten_ * 2);
    std::fseek(file_, 4, SEEK_SET);
    putLE(file_, 36 + dataBytes, 4);
    std::fseek(file_, 40, SEEK_SET);
    putLE(file_, dataBytes, 4);
    std::fclose(file_);
    file_ = nullptr;
}

}  // namespace telvoria::receiver
