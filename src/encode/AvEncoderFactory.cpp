#include "encode/AvEncoderFactory.h"

#include "encode/H264Encoder.h"

namespace telvoria {

AvEncoderFactory::AvEncoderFactory(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

std::variant<std::shared_ptr<VideoEncoding>, std::string> AvEncoderFactory::create(int width, int height,
                                                                                   int bitrateBps, float quality) {
    auto encoder = std::make_shared<H264Encoder>(width, height, VTEncodeMode::fromEnvironment(),
                                                 VTCodecChoice::fromEnvironment(),
                                                 EncoderBackendChoice::fromEnvironment(), clock_);
    if (auto error = encoder->start(bitrateBps, quality)) return error->description();
    return std::shared_ptr<VideoEncoding>(std::move(encoder));
}

}  // namespace telvoria
