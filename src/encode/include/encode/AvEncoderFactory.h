#pragma once
// Builds the sender's encoders: the mode, codec and backend are read from
// the environment (TELVORIA_VT_MODE, TELVORIA_CODEC, TELVORIA_ENCODER) each
// time an encoder is made, as the session rebuilds encoders on size changes.

#include <memory>

#include "core/Clock.h"
#include "media/VideoEncoding.h"

namespace telvoria {

class AvEncoderFactory final : public VideoEncoderFactory {
public:
    explicit AvEncoderFactory(std::shared_ptr<const Clock> clock = SystemClock::shared());

    // A started VideoEncoder, or its createFailed error.
    std::variant<std::shared_ptr<VideoEncoding>, EncoderError> create(int width, int height, int bitrateBps,
                                                                      float quality) override;

private:
    std::shared_ptr<const Clock> clock_;
};

}  // namespace telvoria
