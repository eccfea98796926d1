#pragma once
// One opened libavcodec encoder of one backend (libx265, VAAPI, NVENC, and
// libx264 as the benchmark's yardstick). The libavcodec types stay inside
// the .cpp file.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "../CodecSession.h"

namespace telvoria {

// The libavcodec encoder name of a backend for a codec ("libx264", "hevc_vaapi").
std::string_view encoderName(EncoderBackend backend, CodecChoice codec);

class AvCodecSession final : public CodecSession {
public:
    // An opened encoder, or the libavcodec status (negative) of the failure.
    static std::variant<std::unique_ptr<AvCodecSession>, int> open(const CodecSessionConfig& config);

    ~AvCodecSession() override;
    AvCodecSession(const AvCodecSession&) = delete;
    AvCodecSession& operator=(const AvCodecSession&) = delete;

    // "libx265 preset=ultrafast tune=zerolatency threads=auto slices rc=crf 26.0 vbv=20000k/1s refs=1 bframes=0 gop=60".
    std::string optionsSummary() const override;

    // libavcodec's libx264 compares its rate fields with the running
    // configuration before every frame; the other backends cannot.
    bool reconfiguresInPlace() const override { return config_.backend == EncoderBackend::libx264Avcodec; }
    void applyRates(const RateSettings& rates) override;

    int send(const FramePtr& frame, const CodecFrameInfo& info) override;
    void receive(const PacketSink& sink) override;
    void drain(const PacketSink& sink) override;
    ByteView globalHeader() const override;

private:
    struct Impl;
    AvCodecSession(CodecSessionConfig config, std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> impl_;
};

}  // namespace telvoria
