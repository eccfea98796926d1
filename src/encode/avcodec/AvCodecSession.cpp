#include "AvCodecSession.h"

#include <libyuv/convert.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

#include "../LibraryThreadName.h"

namespace telvoria {

namespace {

// Software presets, measured with bench/encode on the two-core 2 GHz build
// machine at 1920x1080: x264 "ultrafast" costs about 21-25 ms of CPU a frame,
// "superfast" 36 ms and "veryfast" 45 ms. Only ultrafast fits 60 frames/s
// on two cores (11-12 ms a frame with both slice threads busy); superfast
// would save about a fifth of the bits on motion, none on text, and cap the
// stream near 50 frames/s. Quality is then the rate factor's job.
constexpr const char* kX264Preset = "ultrafast";
constexpr const char* kX265Preset = "ultrafast";
// Slice threads split each frame so every core works on it and the frame
// leaves as soon as it is coded; frame threads would hold frames back.
constexpr int kSoftwareThreads = 0;  // 0: one per core, chosen by the codec

// The data-rate limit as a one-second VBV, in bits: maximum rate and buffer
// are the same number. Codecs count VBV in kbit/s, so at least 1 kbit keeps a
// tiny limit from reading as "no limit".
int64_t vbvBits(const RateSettings& rates) {
    const int64_t bytes = EncodeRules::dataRateLimitBytes(rates.limitBitrateBps, rates.dataRateBurst);
    return std::max<int64_t>(bytes * 8, 1000);
}

void applyCommonRates(AVCodecContext* ctx, const RateSettings& rates) {
    const int64_t vbv = vbvBits(rates);
    ctx->bit_rate = std::max<int64_t>(rates.averageBitrateBps, 1000);
    ctx->rc_max_rate = vbv;
    ctx->rc_buffer_size = int(std::min<int64_t>(vbv, INT32_MAX));
}

void releaseFrameRef(void* opaque, uint8_t*) { delete static_cast<FramePtr*>(opaque); }

std::string x264Params() {
    // ref=1: the rewritten SPS promises a one-frame decoder buffer.
    // scenecut=0: keyframes only where the sender asks or every 60 frames.
    // 8x8dct: ultrafast drops it and the stream falls to Constrained
    // Baseline; with it the stream is the High profile the SPS promises, at
    // no measurable CPU cost. CABAC would halve the bits on motion but costs
    // about 9 ms more CPU a frame on text at 1080p, more than 60 frames/s allow.
    // log=0: errors only; the sender's stdout carries its own lines.
    return "ref=1:scenecut=0:bframes=0:rc-lookahead=0:sync-lookahead=0:8x8dct=1:log=0";
}

std::string x265Params(const RateSettings& rates) {
    const std::string vbvK = std::to_string(vbvBits(rates) / 1000);
    return "bframes=0:ref=1:rc-lookahead=0:scenecut=0:open-gop=0:repeat-headers=1:frame-threads=1:"
           "log-level=error:vbv-maxrate=" +
           vbvK + ":vbv-bufsize=" + vbvK;
}

}  // namespace

std::string_view encoderName(EncoderBackend backend, CodecChoice codec) {
    const bool hevc = codec == CodecChoice::hevc;
    switch (backend) {
        case EncoderBackend::libx264:
        case EncoderBackend::libx264Avcodec: return "libx264";
        case EncoderBackend::libx265: return "libx265";
        case EncoderBackend::vaapi: return hevc ? "hevc_vaapi" : "h264_vaapi";
        case EncoderBackend::nvenc: return hevc ? "hevc_nvenc" : "h264_nvenc";
    }
    return "libx264";
}

struct AvCodecSession::Impl {
    AVCodecContext* ctx = nullptr;
    AVBufferRef* hwDevice = nullptr;
    AVFrame* input = nullptr;      // the caller's NV12 planes, referenced
    AVFrame* converted = nullptr;  // I420 copy (libx265) or GPU surface (VAAPI)
    AVPacket* packet = nullptr;
    bool drained = false;

    ~Impl() {
        av_packet_free(&packet);
        av_frame_free(&converted);
        av_frame_free(&input);
        avcodec_free_context(&ctx);
        av_buffer_unref(&hwDevice);
    }
};

std::variant<std::unique_ptr<AvCodecSession>, int> AvCodecSession::open(const CodecSessionConfig& config) {
    // The threads of libavcodec, of the codec library behind it and of a
    // hardware device start while the session opens.
    const LibraryThreadName threads("libavcodec");
    if (config.width < 2 || config.height < 2 || config.width > Frame::kMaxSide || config.height > Frame::kMaxSide) {
        return AVERROR(EINVAL);
    }
    // libx264 through its own API is X264Session's.
    if (config.backend == EncoderBackend::libx264) return AVERROR(EINVAL);
    const AVCodec* codec = avcodec_find_encoder_by_name(std::string(encoderName(config.backend, config.codec)).c_str());
    if (!codec) return AVERROR_ENCODER_NOT_FOUND;

    auto impl = std::make_unique<Impl>();
    impl->ctx = avcodec_alloc_context3(codec);
    impl->input = av_frame_alloc();
    impl->converted = av_frame_alloc();
    impl->packet = av_packet_alloc();
    if (!impl->ctx || !impl->input || !impl->converted || !impl->packet) return AVERROR(ENOMEM);

    AVCodecContext* ctx = impl->ctx;
    const bool hevc = config.codec == CodecChoice::hevc;
    ctx->width = config.width;
    ctx->height = config.height;
    ctx->time_base = AVRational{1, EncodeRules::kPlannedFrameRate};
    ctx->framerate = AVRational{EncodeRules::kPlannedFrameRate, 1};
    ctx->gop_size = EncodeRules::kKeyFrameInterval;
    ctx->max_b_frames = 0;
    ctx->refs = 1;
    ctx->color_range = AVCOL_RANGE_MPEG;
    ctx->pix_fmt = AV_PIX_FMT_NV12;
    ctx->profile = hevc ? FF_PROFILE_HEVC_MAIN : FF_PROFILE_H264_HIGH;
    if (!hevc && EncodeRules::h264LevelForWidth(config.width) > 0) {
        ctx->level = EncodeRules::h264LevelForWidth(config.width);
    }
    applyCommonRates(ctx, config.rates);
    const double crf = EncodeRules::crfForQuality(config.rates.quality);
    void* priv = ctx->priv_data;

    switch (config.backend) {
        case EncoderBackend::libx264: break;
        case EncoderBackend::libx264Avcodec:
            ctx->thread_type = FF_THREAD_SLICE;
            ctx->thread_count = kSoftwareThreads;
            av_opt_set(priv, "preset", kX264Preset, 0);
            av_opt_set(priv, "tune", "zerolatency", 0);
            av_opt_set(priv, "profile", "high", 0);
            av_opt_set_double(priv, "crf", crf, 0);
            av_opt_set_int(priv, "forced-idr", 1, 0);
            av_opt_set(priv, "x264-params", x264Params().c_str(), 0);
            break;
        case EncoderBackend::libx265:
            ctx->pix_fmt = AV_PIX_FMT_YUV420P;  // libx265 takes no NV12
            ctx->thread_count = kSoftwareThreads;
            av_opt_set(priv, "preset", kX265Preset, 0);
            av_opt_set(priv, "tune", "zerolatency", 0);
            av_opt_set_double(priv, "crf", crf, 0);
            av_opt_set_int(priv, "forced-idr", 1, 0);
            av_opt_set(priv, "x265-params", x265Params(config.rates).c_str(), 0);
            break;
        case EncoderBackend::nvenc:
            av_opt_set(priv, "preset", "p1", 0);
            av_opt_set(priv, "tune", "ull", 0);
            av_opt_set(priv, "rc", "vbr", 0);
            av_opt_set_int(priv, "cq", int64_t(crf + 0.5), 0);
            av_opt_set_int(priv, "zerolatency", 1, 0);
            av_opt_set_int(priv, "delay", 0, 0);
            av_opt_set_int(priv, "forced-idr", 1, 0);
            av_opt_set_int(priv, "no-scenecut", 1, 0);
            break;
        case EncoderBackend::vaapi: {
            const int made = av_hwdevice_ctx_create(&impl->hwDevice, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0);
            if (made < 0) return made;
            AVBufferRef* frames = av_hwframe_ctx_alloc(impl->hwDevice);
            if (!frames) return AVERROR(ENOMEM);
            auto* framesCtx = reinterpret_cast<AVHWFramesContext*>(frames->data);
            framesCtx->format = AV_PIX_FMT_VAAPI;
            framesCtx->sw_format = AV_PIX_FMT_NV12;
            framesCtx->width = config.width;
            framesCtx->height = config.height;
            framesCtx->initial_pool_size = 4;
            const int ready = av_hwframe_ctx_init(frames);
            if (ready < 0) {
                av_buffer_unref(&frames);
                return ready;
            }
            ctx->hw_frames_ctx = frames;  // the context owns the reference now
            ctx->pix_fmt = AV_PIX_FMT_VAAPI;
            av_opt_set(priv, "rc_mode", "VBR", 0);
            av_opt_set_int(priv, "async_depth", 1, 0);  // one frame in, one packet out
            break;
        }
    }

    const int opened = avcodec_open2(ctx, codec, nullptr);
    if (opened < 0) return opened;
    return std::unique_ptr<AvCodecSession>(new AvCodecSession(config, std::move(impl)));
}

std::string AvCodecSession::optionsSummary() const {
    const AVCodecContext* ctx = impl_->ctx;
    auto option = [&](const char* name) -> std::string {
        uint8_t* value = nullptr;
        if (av_opt_get(ctx->priv_data, name, 0, &value) < 0 || !value) return "-";
        std::string text(reinterpret_cast<char*>(value));
        av_free(value);
        return text.empty() ? "-" : text;
    };
    char rc[64];
    switch (config_.backend) {
        case EncoderBackend::libx264:
        case EncoderBackend::libx264Avcodec:
        case EncoderBackend::libx265:
            std::snprintf(rc, sizeof rc, "crf %.1f", EncodeRules::crfForQuality(config_.rates.quality));
            break;
        case EncoderBackend::nvenc: std::snprintf(rc, sizeof rc, "vbr cq=%s", option("cq").c_str()); break;
        case EncoderBackend::vaapi: std::snprintf(rc, sizeof rc, "vbr"); break;
    }
    std::string text = std::string(encoderName(config_.backend, config_.codec));
    if (config_.backend != EncoderBackend::vaapi) text += " preset=" + option("preset") + " tune=" + option("tune");
    text += " threads=" + (ctx->thread_count == 0 ? std::string("auto") : std::to_string(ctx->thread_count));
    if (ctx->thread_type == FF_THREAD_SLICE) text += " slices";
    text += std::string(" rc=") + rc + " vbv=" + std::to_string(ctx->rc_max_rate / 1000) + "k/" +
            std::to_string(ctx->rc_buffer_size / std::max<int64_t>(ctx->rc_max_rate, 1)) + "s";
    text += " refs=" + std::to_string(ctx->refs) + " bframes=" + std::to_string(ctx->max_b_frames) +
            " gop=" + std::to_string(ctx->gop_size);
    return text;
}

AvCodecSession::AvCodecSession(CodecSessionConfig config, std::unique_ptr<Impl> impl)
    : CodecSession(config), impl_(std::move(impl)) {}

AvCodecSession::~AvCodecSession() = default;

void AvCodecSession::applyRates(const RateSettings& rates) {
    // libx264 compares these fields with its running configuration before
    // every frame and reconfigures the encoder when they differ.
    applyCommonRates(impl_->ctx, rates);
    av_opt_set_double(impl_->ctx->priv_data, "crf", EncodeRules::crfForQuality(rates.quality), 0);
    config_.rates = rates;
}

int AvCodecSession::send(const FramePtr& frame, const CodecFrameInfo& info) {
    if (impl_->drained) return AVERROR_EOF;
    if (!frame || !isNV12(frame->pixelFormat()) || frame->width() != config_.width ||
        frame->height() != config_.height) {
        return AVERROR(EINVAL);
    }
    const PlaneView luma = frame->plane(0);
    const PlaneView chroma = frame->plane(1);

    // The frame's own planes, with a reference held for as long as the codec
    // keeps the picture, so nothing is copied on the way in.
    AVFrame* view = impl_->input;
    av_frame_unref(view);
    view->format = AV_PIX_FMT_NV12;
    view->width = config_.width;
    view->height = config_.height;
    view->data[0] = const_cast<uint8_t*>(luma.data);
    view->data[1] = const_cast<uint8_t*>(chroma.data);
    view->linesize[0] = luma.bytesPerRow;
    view->linesize[1] = chroma.bytesPerRow;
    auto* holder = new FramePtr(frame);
    view->buf[0] = av_buffer_create(view->data[0], size_t(luma.bytesPerRow) * size_t(luma.height), releaseFrameRef,
                                    holder, AV_BUFFER_FLAG_READONLY);
    if (!view->buf[0]) {
        delete holder;
        return AVERROR(ENOMEM);
    }

    AVFrame* toSend = view;
    if (config_.backend == EncoderBackend::libx265) {
        AVFrame* i420 = impl_->converted;
        if (!i420->buf[0]) {
            i420->format = AV_PIX_FMT_YUV420P;
            i420->width = config_.width;
            i420->height = config_.height;
            if (const int got = av_frame_get_buffer(i420, 0); got < 0) return got;
        }
        if (const int writable = av_frame_make_writable(i420); writable < 0) return writable;
        libyuv::NV12ToI420(luma.data, luma.bytesPerRow, chroma.data, chroma.bytesPerRow, i420->data[0],
                           i420->linesize[0], i420->data[1], i420->linesize[1], i420->data[2], i420->linesize[2],
                           config_.width, config_.height);
        toSend = i420;
    } else if (config_.backend == EncoderBackend::vaapi) {
        AVFrame* surface = impl_->converted;
        av_frame_unref(surface);
        if (const int got = av_hwframe_get_buffer(impl_->ctx->hw_frames_ctx, surface, 0); got < 0) return got;
        if (const int copied = av_hwframe_transfer_data(surface, view, 0); copied < 0) return copied;
        toSend = surface;
    }
    toSend->pts = info.pts;
    toSend->pict_type = info.forceIdr ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    const int status = avcodec_send_frame(impl_->ctx, toSend);
    av_frame_unref(view);
    if (toSend != view && config_.backend == EncoderBackend::vaapi) av_frame_unref(toSend);
    return status;
}

void AvCodecSession::receive(const PacketSink& sink) {
    AVPacket* packet = impl_->packet;
    while (avcodec_receive_packet(impl_->ctx, packet) == 0) {
        sink(ByteView(packet->data, size_t(packet->size)), (packet->flags & AV_PKT_FLAG_KEY) != 0, packet->pts);
        av_packet_unref(packet);
    }
}

void AvCodecSession::drain(const PacketSink& sink) {
    if (!impl_->drained) {
        impl_->drained = true;
        avcodec_send_frame(impl_->ctx, nullptr);
    }
    receive(sink);
}

ByteView AvCodecSession::globalHeader() const {
    const AVCodecContext* ctx = impl_->ctx;
    if (!ctx->extradata || ctx->extradata_size <= 0) return {};
    return ByteView(ctx->extradata, size_t(ctx->extradata_size));
}

}  // namespace telvoria
