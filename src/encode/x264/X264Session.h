#pragma once
// The software H.264 encoder: libx264 through its own API, so that our
// QpController picks every frame's quantizer and type (the codec's own rate
// control and keyframe interval are off). Slice threads, CAVLC, UMH motion
// search (the diamond for a large change after a pause: MotionSearchChoice),
// one reference frame, no B-frames and no lookahead: every frame leaves
// send() coded. IDRs carry SPS and PPS in front; there is no global
// header. x264's types stay inside the .cpp file.

#include <memory>
#include <variant>

#include "../CodecSession.h"
#include "QpController.h"

namespace telvoria {

class X264Session final : public CodecSession {
public:
    // An opened encoder, or a negative errno-style status.
    static std::variant<std::unique_ptr<X264Session>, int> open(const CodecSessionConfig& config);

    ~X264Session() override;
    X264Session(const X264Session&) = delete;
    X264Session& operator=(const X264Session&) = delete;

    // "libx264 preset=ultrafast tune=zerolatency threads=2 slices me=umh/dia cavlc
    // rc=qp 22+ avg=20000k limit=2500000B/1s refs=1 bframes=0 idr=asked+10s".
    std::string optionsSummary() const override;

    bool reconfiguresInPlace() const override { return true; }
    void applyRates(const RateSettings& rates) override;

    int send(const FramePtr& frame, const CodecFrameInfo& info) override;
    void receive(const PacketSink& sink) override;
    void drain(const PacketSink& sink) override;
    ByteView globalHeader() const override { return {}; }

    // The quantizer the last frame was coded at (0 before the first).
    int lastQp() const;

    // The controller's view of rates: the average bitrate, the one-second
    // limit in bytes and the quality.
    static QpController::Rates controllerRates(const RateSettings& rates);

private:
    struct Impl;
    X264Session(CodecSessionConfig config, std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> impl_;
};

}  // namespace telvoria
