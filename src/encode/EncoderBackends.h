#pragma once
// Which libavcodec backend an encoder gets: hardware first (VAAPI, NVENC)
// when asked for "auto", each one kept only if it opens and really encodes a
// test frame, then the software encoder of the codec.

#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "AvCodecSession.h"
#include "encode/EncoderSettings.h"

namespace telvoria::EncoderBackends {

// The backends to try, in order.
std::vector<EncoderBackend> candidates(EncoderBackendChoice choice, CodecChoice codec);

// The short name the logs carry ("libx264", "vaapi", ...).
std::string_view displayName(EncoderBackend backend);

// The first candidate that opens (and, for hardware, encodes a frame), or the
// status of the last failure.
std::variant<std::unique_ptr<AvCodecSession>, int> openFirstWorking(AvSessionConfig config,
                                                                    EncoderBackendChoice choice);

}  // namespace telvoria::EncoderBackends
