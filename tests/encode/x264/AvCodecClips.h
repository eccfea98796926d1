#pragma once
// Encoding, decoding and syntax tracing of short H.264 clips through
// libavcodec, for tests that need real encoder output.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/Bytes.h"

namespace telvoria::test {

struct ClipConfig {
    int width = 64;
    int height = 64;
    int frames = 9;
    int keyInterval = 4;
    std::string pixelFormat = "yuv420p";
    std::string profile;       // libx264 profile name; empty for the default
    std::string x264Params;    // passed as the "x264-params" option
};

struct Packet {
    Bytes annexB;
    int64_t pts = 0;
    bool keyframe = false;
};

// Encodes a moving, noisy test picture with libx264. Fails the calling test
// (and returns nothing) when the encoder refuses the configuration.
std::optional<std::vector<Packet>> encodeClip(const ClipConfig& config);

struct DecodedClip {
    // Every plane of every picture, keyed by presentation time.
    std::map<int64_t, Bytes> pictures;
    // The decoder's view of the stream, one "name=value" per field.
    std::vector<std::string> streamFields;
    int hasBFrames = 0;
};

DecodedClip decodeClip(const std::vector<Packet>& packets);

// libavcodec's own H.264 syntax trace of one Annex B buffer: every syntax
// element as (name, value), in bitstream order.
using SyntaxTrace = std::vector<std::pair<std::string, int64_t>>;
SyntaxTrace traceSyntax(const Bytes& annexB);

}  // namespace telvoria::test
