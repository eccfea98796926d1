#pragma once
// What the session needs of a sound encoder: interleaved stereo floats in,
// 10 ms packets out. The Opus encoder implements it; the session never
// includes a codec library.

#include <cstddef>
#include <memory>

#include "core/Bytes.h"

namespace telvoria {

// Receives the packets of one encode call, oldest first, during that call.
class AudioPacketSink {
public:
    virtual ~AudioPacketSink() = default;
    // `packet` is valid only during the call. `decoderReset` is true on the
    // first packet an encoder ever produces: the receiver resets its decoder.
    virtual void onAudioPacket(ByteView packet, bool decoderReset) = 0;
};

// Not thread-safe: one thread at a time (the capture's audio thread).
class AudioEncoding {
public:
    virtual ~AudioEncoding() = default;
    // `count` floats, left/right interleaved (twice the number of sample
    // frames). Samples that do not fill a whole packet wait for the next
    // call; a count of 0 or less does nothing.
    virtual void encode(const float* samples, ptrdiff_t count, AudioPacketSink& sink) = 0;
};

class AudioEncoderFactory {
public:
    virtual ~AudioEncoderFactory() = default;
    // A new encoder (its first packet carries the reset flag), or nothing
    // when none can be made.
    virtual std::shared_ptr<AudioEncoding> create() = 0;
};

}  // namespace telvoria
