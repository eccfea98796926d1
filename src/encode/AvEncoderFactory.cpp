#include "encode/AvEncoderFactory.h"

#include "VideoEncoder.h"

extern "C" {
#include <libavutil/log.h>
}

namespace telvoria {

AvEncoderFactory::AvEncoderFactory(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {
    // Probing hardware backends that this machine lacks makes libavcodec print
    // its own errors; our log lines already say which backend was chosen.
    av_log_set_level(AV_LOG_FATAL);
}

std::variant<std::shared_ptr<VideoEncoding>, EncoderError> AvEncoderFactory::create(int width, int height,
                                                                                   int bitrateBps, float quality) {
    auto encoder = std::make_shared<VideoEncoder>(width, height, LatencyMode::fromEnvironment(),
                                                 CodecChoice::fromEnvironment(),
                                                 EncoderBackendChoice::fromEnvironment(), clock_);
    if (auto error = encoder->start(bitrateBps, quality)) return *error;
    return std::shared_ptr<VideoEncoding>(std::move(encoder));
}

}  // namespace telvoria
