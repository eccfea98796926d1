#include "X264Session.h"

#include <cerrno>
#include <cmath>
#include <cstdio>

extern "C" {
#include <x264.h>
}

#include "../LibraryThreadName.h"
#include "../MotionSearchChoice.h"

namespace telvoria {

namespace {

// ultrafast keeps a 1080p frame within a few milliseconds on two cores; the
// settings below replace what it chooses where measurement said so.
constexpr const char* kPreset = "ultrafast";
constexpr const char* kTune = "zerolatency";

constexpr int kMiddleQp = 30;

int failed(int errnoValue) { return -errnoValue; }

}  // namespace

struct X264Session::Impl {
    x264_t* encoder = nullptr;
    QpController controller;
    MotionSearchChoice searchChoice;
    // The encoder's settings with each motion search; a frame that changes
    // the search carries the other set (x264 applies it from that frame on).
    x264_param_t wideSearch{};
    x264_param_t quickSearch{};
    MotionSearch search = MotionSearch::wide;
    x264_picture_t input{};
    x264_picture_t output{};
    // The last coded frame, as x264 returned it: valid until the next encode call.
    ByteView ready;
    bool readyKeyframe = false;
    int64_t readyPts = 0;
    bool hasReady = false;
    int lastQp = 0;
    bool drained = false;

    Impl(int64_t pixels, QpController::Rates rates) : controller(pixels, rates) {}
    ~Impl() {
        if (encoder) x264_encoder_close(encoder);
    }
};

QpController::Rates X264Session::controllerRates(const RateSettings& rates) {
    return {rates.averageBitrateBps, EncodeRules::dataRateLimitBytes(rates.limitBitrateBps, rates.dataRateBurst),
            rates.quality};
}

std::variant<std::unique_ptr<X264Session>, int> X264Session::open(const CodecSessionConfig& config) {
    // 4:2:0 needs even sides.
    if (config.codec != CodecChoice::h264 || config.width < 2 || config.height < 2 ||
        config.width > Frame::kMaxSide || config.height > Frame::kMaxSide || config.width % 2 != 0 ||
        config.height % 2 != 0) {
        return failed(EINVAL);
    }
    x264_param_t param;
    if (x264_param_default_preset(&param, kPreset, kTune) < 0) return failed(EINVAL);
    param.i_width = config.width;
    param.i_height = config.height;
    param.i_csp = X264_CSP_NV12;
    param.i_bitdepth = 8;
    param.vui.b_fullrange = 0;
    param.i_fps_num = uint32_t(EncodeRules::kPlannedFrameRate);
    param.i_fps_den = 1;
    param.i_timebase_num = 1;
    param.i_timebase_den = uint32_t(EncodeRules::kPlannedFrameRate);
    param.b_vfr_input = 0;
    if (EncodeRules::h264LevelForWidth(config.width) > 0) param.i_level_idc = EncodeRules::h264LevelForWidth(config.width);

    // Slice threads: every core works on the frame and it leaves as soon as it
    // is coded; frame threads would hold frames back.
    param.i_threads = X264_THREADS_AUTO;
    param.b_sliced_threads = 1;
    // One reference: the rewritten SPS promises a one-frame decoder buffer.
    param.i_frame_reference = 1;
    param.i_bframe = 0;
    param.rc.i_lookahead = 0;
    param.i_sync_lookahead = 0;
    // Keyframes only where the controller puts them.
    param.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    param.i_keyint_min = 1;
    param.i_scenecut_threshold = 0;
    // CABAC costs 3-5x on an IDR for little gain on P-frames.
    param.b_cabac = 0;
    // Without it ultrafast falls to Constrained Baseline; with it the stream
    // is the High profile the SPS promises, at no measurable cost.
    param.analyse.b_transform_8x8 = 1;
    // With a fixed quantizer the default diamond search loses fast motion
    // (many times the bytes); UMH finds it and is no slower there.
    param.analyse.i_me_method = X264_ME_UMH;
    // Quantizers come from the controller frame by frame. With a constant
    // quantizer x264 clamps forced quantizers to the span between its I-, P-
    // and B-frame constants; the factors stretch that span over the
    // controller's whole range (they have no other effect here: every
    // frame's quantizer is forced and there are no B-frames).
    param.rc.i_rc_method = X264_RC_CQP;
    param.rc.i_qp_constant = kMiddleQp;
    param.rc.f_ip_factor = std::exp2f(float(kMiddleQp - QpController::kMinQp) / 6.0f);
    param.rc.f_pb_factor = std::exp2f(float(QpController::kMaxQp - kMiddleQp) / 6.0f);
    param.b_repeat_headers = 1;
    param.b_annexb = 1;
    param.i_log_level = X264_LOG_ERROR;
    if (x264_param_apply_profile(&param, "high") < 0) return failed(EINVAL);

    auto impl = std::make_unique<Impl>(int64_t(config.width) * config.height, controllerRates(config.rates));
    {
        // Its worker threads start here.
        const LibraryThreadName threads("libx264");
        impl->encoder = x264_encoder_open(&param);
    }
    if (!impl->encoder) return failed(EINVAL);
    x264_encoder_parameters(impl->encoder, &impl->wideSearch);
    impl->quickSearch = impl->wideSearch;
    impl->quickSearch.analyse.i_me_method = X264_ME_DIA;
    return std::unique_ptr<X264Session>(new X264Session(config, std::move(impl)));
}

X264Session::X264Session(CodecSessionConfig config, std::unique_ptr<Impl> impl)
    : CodecSession(config), impl_(std::move(impl)) {}

X264Session::~X264Session() = default;

std::string X264Session::optionsSummary() const {
    const QpController::Rates rates = impl_->controller.rates();
    char text[256];
    std::snprintf(text, sizeof text,
                  "libx264 preset=%s tune=%s threads=%d slices me=umh/dia cavlc rc=qp %d+ avg=%lldk limit=%lldB/1s "
                  "refs=1 bframes=0 idr=asked+%llus",
                  kPreset, kTune, impl_->wideSearch.i_threads, QpController::qpForQuality(rates.quality),
                  static_cast<long long>(rates.averageBitrateBps / 1000),
                  static_cast<long long>(rates.limitBytesPerSecond),
                  static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::seconds>(QpController::kSafetyKeyframe).count()));
    return text;
}

void X264Session::applyRates(const RateSettings& rates) {
    impl_->controller.setRates(controllerRates(rates));
    config_.rates = rates;
}

int X264Session::send(const FramePtr& frame, const CodecFrameInfo& info) {
    if (impl_->drained) return failed(EPIPE);
    if (!frame || !isNV12(frame->pixelFormat()) || frame->width() != config_.width ||
        frame->height() != config_.height) {
        return failed(EINVAL);
    }
    const PlaneView luma = frame->plane(0);
    const PlaneView chroma = frame->plane(1);
    const QpController::Plan plan = impl_->controller.plan(info.time, info.forceIdr);
    const MotionSearch search = impl_->searchChoice.next(info.time, info.changedShare);

    // x264 copies the planes into its own picture, so the frame is not held.
    x264_picture_t& in = impl_->input;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.plane[0] = const_cast<uint8_t*>(luma.data);
    in.img.plane[1] = const_cast<uint8_t*>(chroma.data);
    in.img.i_stride[0] = luma.bytesPerRow;
    in.img.i_stride[1] = chroma.bytesPerRow;
    in.i_pts = info.pts;
    in.i_type = plan.idr ? X264_TYPE_IDR : X264_TYPE_P;
    in.i_qpplus1 = plan.qp + 1;
    if (search != impl_->search) {
        in.param = search == MotionSearch::quick ? &impl_->quickSearch : &impl_->wideSearch;
        impl_->search = search;
    }

    x264_nal_t* nals = nullptr;
    int nalCount = 0;
    impl_->hasReady = false;
    const int bytes = x264_encoder_encode(impl_->encoder, &nals, &nalCount, &in, &impl_->output);
    if (bytes < 0) return failed(EIO);
    if (bytes > 0 && nalCount > 0) {
        // The payloads of one frame's NAL units follow each other in memory.
        impl_->ready = ByteView(nals[0].p_payload, size_t(bytes));
        impl_->readyKeyframe = impl_->output.b_keyframe != 0;
        impl_->readyPts = impl_->output.i_pts;
        impl_->hasReady = true;
        impl_->lastQp = plan.qp;
        impl_->controller.record(info.time, {plan.qp, impl_->readyKeyframe}, size_t(bytes));
    }
    return 0;
}

void X264Session::receive(const PacketSink& sink) {
    if (!impl_->hasReady) return;
    impl_->hasReady = false;
    sink(impl_->ready, impl_->readyKeyframe, impl_->readyPts);
}

void X264Session::drain(const PacketSink& sink) {
    receive(sink);
    impl_->drained = true;
    // Nothing is held back with this configuration; a codec that did would
    // hand its frames over here.
    while (x264_encoder_delayed_frames(impl_->encoder) > 0) {
        x264_nal_t* nals = nullptr;
        int nalCount = 0;
        const int bytes = x264_encoder_encode(impl_->encoder, &nals, &nalCount, nullptr, &impl_->output);
        if (bytes <= 0 || nalCount <= 0) break;
        sink(ByteView(nals[0].p_payload, size_t(bytes)), impl_->output.b_keyframe != 0, impl_->output.i_pts);
    }
}

int X264Session::lastQp() const { return impl_->lastQp; }

}  // namespace telvoria
