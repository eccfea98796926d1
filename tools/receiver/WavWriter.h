#pragma once
// Writes 16-bit PCM WAV as it goes: the header's sizes are filled in by
// finish(), so a long run never holds its sound in memory.

#include <cstdint>
#include <cstdio>
#include <string>

namespace telvoria::receiver {

class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter() { finish(); }
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // False when the file cannot be created.
    bool open(const std::string& path, int sampleRate, int channels);
    bool isOpen() const { return file_ != nullptr; }
    // Interleaved floats, clamped to -1..1.
    void append(const float* samples, size_t count);
    // Completes the header and closes the file; safe to call twice.
    void finish();
    double seconds() const { return rate_ ? double(samplesWritten_) / channels_ / rate_ : 0.0; }

private:
    std::FILE* file_ = nullptr;
    int rate_ = 0;
    int channels_ = 0;
    uint64_t samplesWritten_ = 0;
};

}  // namespace telvoria::receiver
