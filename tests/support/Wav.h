/*
 * Moves 16-bit PCM WAV sound to and from disk. Wav holds the format and the samples interleaved as
 * floats. writeWav writes the 44-byte RIFF header and then each sample as an int16. readWav walks
 * the file's chunks, takes the format from "fmt " and decodes "data" only once a 16-bit format has
 * been seen.
 */
#pragma once
// 16-bit PCM WAV files for sound tests: a tone to play into a sound server,
// and reading back what a receiver wrote.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace telvoria::test {

struct Wav {
    int sampleRate = 48000;
    int channels = 2;
    std::vector<float> samples;  // interleaved, -1..1
    // 96000 samples in 2 channels at 48000 Hz give 96000 / 2 / 48000 = 1.0 s.
    double seconds() const { return double(samples.size()) / channels / sampleRate; }
};

inline void writeWav(const std::string& path, const Wav& wav) {
    const uint32_t dataBytes = uint32_t(wav.samples.size() * 2);
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    // The RIFF size counts everything after its own field: 36 more header bytes plus the data.
    u32(36 + dataBytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(uint16_t(wav.channels));
    u32(uint32_t(wav.sampleRate));
    // Byte rate: at 48000 Hz in stereo that is 48000 * 2 * 2 = 192000.
    u32(uint32_t(wav.sampleRate * wav.channels * 2));
    u16(uint16_t(wav.channels * 2));
    u16(16);
    out.write("data", 4);
    u32(dataBytes);
    for (float v : wav.samples) {
        // Values outside -1..1 are clamped; -1 maps to -32767, never -32768.
        const auto s = int16_t(std::lround(std::fmax(-1.0f, std::fmin(1.0f, v)) * 32767.0f));
        out.write(reinterpret_cast<const char*>(&s), 2);
    }
}

// Reads a 16-bit PCM file (chunks other than "fmt " and "data" are skipped).
inline std::optional<Wav> readWav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        return std::nullopt;
    auto u32 = [&](size_t at) { uint32_t v; std::memcpy(&v, bytes.data() + at, 4); return v; };
    auto u16 = [&](size_t at) { uint16_t v; std::memcpy(&v, bytes.data() + at, 2); return v; };
    Wav wav;
    int bits = 0;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        const uint32_t size = u32(at + 4);
        const size_t body = at + 8;
        // A chunk whose stated size runs past the end of the file is read only up to the end.
        const size_t available = std::min<size_t>(size, bytes.size() - body);
        if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && available >= 16) {
            wav.channels = u16(body + 2);
            wav.sampleRate = int(u32(body + 4));
            bits = u16(body + 14);
        } else if (std::memcmp(bytes.data() + at, "data", 4) == 0 && bits == 16) {
            for (size_t i = 0; i + 1 < available; i += 2) wav.samples.push_back(float(int16_t(u16(body + i))) / 32767.0f);
        }
        // RIFF pads odd-sized chunks to an even length, so an odd size is stepped one byte
        // further.
        at = body + size + (size & 1);
    }
    // A file with no 16-bit "fmt " chunk gives nothing, even when it has samples.
    if (bits != 16) return std::nullopt;
    return wav;
}

}  // namespace telvoria::test
