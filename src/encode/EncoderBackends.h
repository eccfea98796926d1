#pragma once
// Which backend an encoder gets: hardware first (VAAPI, NVENC, through
// libavcodec) when asked for "auto", each one kept only if it opens and
// really encodes a test frame, then the software encoder of the codec
// (libx264's own API for H.264, libx265 through libavcodec for HEVC).

#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "CodecSession.h"
#include "media/EncoderSettings.h"

namespace telvoria::EncoderBackends {

// The backends to try, in order.
std::vector<EncoderBackend> candidates(EncoderBackendChoice choice, CodecChoice codec);

// The short name the logs carry ("libx264", "vaapi", ...).
std::string_view displayName(EncoderBackend backend);

// Opens one backend: a session, or the codec's status (negative).
std::variant<std::unique_ptr<CodecSession>, int> open(const CodecSessionConfig& config);

// The first candidate that opens (and, for hardware, encodes a frame), or the
// status of the last failure.
std::variant<std::unique_ptr<CodecSession>, int> openFirstWorking(CodecSessionConfig config,
                                                                  EncoderBackendChoice choice);

}  // namespace telvoria::EncoderBackends
