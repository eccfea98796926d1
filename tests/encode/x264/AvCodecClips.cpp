/*
 * Drives libavcodec for tests in three ways. encodeClip paints synthetic frames, feeds them to
 * libx264 and collects the packets. decodeClip runs packets through the H.264 decoder, storing
 * each picture by pts along with the decoder's stream properties. traceSyntax passes one buffer
 * through the trace_headers bitstream filter and turns its log lines into (name, value) pairs. The
 * small deleter structs let unique_ptr release libavcodec objects. traceSyntax and traceCallback
 * share the file-scope activeTrace and pendingLine, because libavcodec's log hook is process-wide.
 */
#include "AvCodecClips.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <memory>
#include <regex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace telvoria::test {

namespace {

// The av_*_free functions take a pointer to the pointer, so each deleter passes the address of its
// own copy.
struct CodecContextFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct BsfFree {
    void operator()(AVBSFContext* b) const { av_bsf_free(&b); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using BsfPtr = std::unique_ptr<AVBSFContext, BsfFree>;

// Gradient that moves a little each frame plus deterministic noise, so that
// P frames carry motion vectors and residuals.
void paintFrame(AVFrame* frame, int index) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(frame->format));
    // Samples deeper than 8 bits take 16 bits each; the 8-bit value is scaled by 4 below, so 255
    // becomes 1020 and fits 10 bits.
    const bool wide = desc->comp[0].depth > 8;
    // Each frame index starts its own seed, and the generator advances once per sample, so the
    // same index always paints the same picture.
    uint32_t seed = 0x9E3779B9u * uint32_t(index + 1);
    for (int plane = 0; plane < 3; ++plane) {
        // Chroma sizes round up, so a width of 5 with log2_chroma_w 1 gives 3 chroma columns.
        const int w = plane == 0 ? frame->width : AV_CEIL_RSHIFT(frame->width, desc->log2_chroma_w);
        const int h = plane == 0 ? frame->height : AV_CEIL_RSHIFT(frame->height, desc->log2_chroma_h);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                seed = seed * 1664525u + 1013904223u;
                // seed >> 29 adds noise of 0 to 7, and & 0xFF wraps into a byte. For example, at
                // x=0, y=0, index 1 on luma the value is 10 plus noise.
                const int value = ((x + 2 * index) * 5 + y * 3 + plane * 40 + int(seed >> 29)) & 0xFF;
                if (wide) {
                    reinterpret_cast<uint16_t*>(frame->data[plane] + y * frame->linesize[plane])[x] =
                        uint16_t(value << 2);
                } else {
                    frame->data[plane][y * frame->linesize[plane] + x] = uint8_t(value);
                }
            }
        }
    }
}

void drainEncoder(AVCodecContext* ctx, std::vector<Packet>& out) {
    PacketPtr pkt(av_packet_alloc());
    // Collects every packet the encoder has ready; a nonzero return means it needs more input or
    // has finished.
    while (avcodec_receive_packet(ctx, pkt.get()) == 0) {
        out.push_back({Bytes(pkt->data, pkt->data + pkt->size), pkt->pts, (pkt->flags & AV_PKT_FLAG_KEY) != 0});
        av_packet_unref(pkt.get());
    }
}

void drainDecoder(AVCodecContext* ctx, DecodedClip& clip) {
    FramePtr frame(av_frame_alloc());
    while (avcodec_receive_frame(ctx, frame.get()) == 0) {
        // Alignment 1 packs the planes without linesize padding, so pictures compare equal byte
        // for byte.
        const int size = av_image_get_buffer_size(AVPixelFormat(frame->format), frame->width, frame->height, 1);
        Bytes picture(static_cast<size_t>(size));
        av_image_copy_to_buffer(picture.data(), size, frame->data, frame->linesize, AVPixelFormat(frame->format),
                                frame->width, frame->height, 1);
        // Two pictures with the same pts fail the test instead of overwriting each other.
        EXPECT_TRUE(clip.pictures.emplace(frame->pts, std::move(picture)).second) << "pts " << frame->pts;
        av_frame_unref(frame.get());
    }
}

// The trace of the call in progress; libavcodec logs through one global hook.
SyntaxTrace* activeTrace = nullptr;
std::string pendingLine;

void traceCallback(void* avcl, int level, const char* fmt, va_list args) {
    // Ignores messages when no trace is running and messages more verbose than INFO.
    if (!activeTrace || level > AV_LOG_INFO) return;
    char buffer[1024];
    int printPrefix = 0;
    av_log_format_line2(avcl, level, fmt, args, buffer, sizeof(buffer), &printPrefix);
    // One printed line can arrive over several calls, so text accumulates until it ends in a
    // newline.
    pendingLine += buffer;
    if (pendingLine.empty() || pendingLine.back() != '\n') return;
    // "24          level_idc                      00001010 = 10": bit position,
    // element name, its bits and its value.
    static const std::regex element(R"(^\s*\d+\s+(\S+)\s+[01]+ = (-?\d+)\s*$)");
    std::smatch m;
    // Lines that do not match the element pattern, such as NAL headers, are dropped.
    if (std::regex_search(pendingLine, m, element)) activeTrace->emplace_back(m[1].str(), std::stoll(m[2].str()));
    pendingLine.clear();
}

}  // namespace

std::optional<std::vector<Packet>> encodeClip(const ClipConfig& config) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) {
        ADD_FAILURE() << "libavcodec has no libx264 encoder";
        return std::nullopt;
    }
    CodecContextPtr ctx(avcodec_alloc_context3(codec));
    ctx->width = config.width;
    ctx->height = config.height;
    ctx->pix_fmt = av_get_pix_fmt(config.pixelFormat.c_str());
    ctx->time_base = AVRational{1, 30};
    ctx->framerate = AVRational{30, 1};
    ctx->gop_size = config.keyInterval;
    av_opt_set(ctx->priv_data, "preset", "veryfast", 0);
    if (!config.profile.empty()) av_opt_set(ctx->priv_data, "profile", config.profile.c_str(), 0);
    if (!config.x264Params.empty()) av_opt_set(ctx->priv_data, "x264-params", config.x264Params.c_str(), 0);
    // Keeps the encoder quiet; traceSyntax raises the level itself and restores the saved one.
    av_log_set_level(AV_LOG_ERROR);
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) {
        ADD_FAILURE() << "libx264 refused " << config.profile << " " << config.x264Params;
        return std::nullopt;
    }

    std::vector<Packet> packets;
    FramePtr frame(av_frame_alloc());
    frame->format = ctx->pix_fmt;
    frame->width = ctx->width;
    frame->height = ctx->height;
    // The buffer is allocated once. av_frame_make_writable copies it if the encoder still holds a
    // reference, so painting never alters a frame already sent.
    av_frame_get_buffer(frame.get(), 0);
    for (int i = 0; i < config.frames; ++i) {
        av_frame_make_writable(frame.get());
        paintFrame(frame.get(), i);
        frame->pts = i;
        avcodec_send_frame(ctx.get(), frame.get());
        drainEncoder(ctx.get(), packets);
    }
    // A null frame starts draining, releasing frames held back for lookahead or B frames.
    avcodec_send_frame(ctx.get(), nullptr);
    drainEncoder(ctx.get(), packets);
    return packets;
}

DecodedClip decodeClip(const std::vector<Packet>& packets) {
    DecodedClip clip;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    CodecContextPtr ctx(avcodec_alloc_context3(codec));
    ctx->thread_count = 1;
    // AV_EF_EXPLODE makes bitstream errors fail avcodec_send_packet, which the EXPECT_EQ below
    // reports.
    ctx->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM;
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) {
        ADD_FAILURE() << "cannot open the H.264 decoder";
        return clip;
    }
    PacketPtr pkt(av_packet_alloc());
    for (const auto& p : packets) {
        // av_new_packet allocates the size plus libavcodec's input padding; the Annex B bytes are
        // then copied in.
        av_new_packet(pkt.get(), int(p.annexB.size()));
        std::memcpy(pkt->data, p.annexB.data(), p.annexB.size());
        pkt->pts = p.pts;
        EXPECT_EQ(avcodec_send_packet(ctx.get(), pkt.get()), 0) << "pts " << p.pts;
        av_packet_unref(pkt.get());
        drainDecoder(ctx.get(), clip);
    }
    // Flushes the decoder so that delayed pictures come out too.
    avcodec_send_packet(ctx.get(), nullptr);
    drainDecoder(ctx.get(), clip);

    const AVCodecContext& c = *ctx;
    // Enum fields such as pix_fmt are recorded as their integer values, for example "pix_fmt=0".
    const auto field = [&](const char* name, int64_t v) { clip.streamFields.push_back(name + ("=" + std::to_string(v))); };
    field("width", c.width);
    field("height", c.height);
    field("coded_width", c.coded_width);
    field("coded_height", c.coded_height);
    field("pix_fmt", c.pix_fmt);
    field("profile", c.profile);
    field("level", c.level);
    field("refs", c.refs);
    field("sar_num", c.sample_aspect_ratio.num);
    field("sar_den", c.sample_aspect_ratio.den);
    field("color_primaries", c.color_primaries);
    field("color_trc", c.color_trc);
    field("colorspace", c.colorspace);
    field("color_range", c.color_range);
    field("chroma_sample_location", c.chroma_sample_location);
    field("framerate_num", c.framerate.num);
    field("framerate_den", c.framerate.den);
    field("field_order", c.field_order);
    clip.hasBFrames = c.has_b_frames;
    return clip;
}

SyntaxTrace traceSyntax(const Bytes& annexB) {
    SyntaxTrace trace;
    const AVBitStreamFilter* filter = av_bsf_get_by_name("trace_headers");
    if (!filter) {
        ADD_FAILURE() << "libavcodec has no trace_headers filter";
        return trace;
    }
    AVBSFContext* raw = nullptr;
    av_bsf_alloc(filter, &raw);
    BsfPtr bsf(raw);
    bsf->par_in->codec_id = AV_CODEC_ID_H264;
    if (av_bsf_init(bsf.get()) < 0) {
        ADD_FAILURE() << "cannot start trace_headers";
        return trace;
    }
    PacketPtr pkt(av_packet_alloc());
    av_new_packet(pkt.get(), int(annexB.size()));
    std::memcpy(pkt->data, annexB.data(), annexB.size());

    const int savedLevel = av_log_get_level();
    av_log_set_level(AV_LOG_INFO);
    // The trace target is set before the callback is installed, and cleared only after the default
    // callback is back, so the hook never sees a stale pointer.
    activeTrace = &trace;
    av_log_set_callback(traceCallback);
    const int sent = av_bsf_send_packet(bsf.get(), pkt.get());
    // If sending fails, that error is reported as the result without trying to receive.
    const int received = sent == 0 ? av_bsf_receive_packet(bsf.get(), pkt.get()) : sent;
    av_log_set_callback(av_log_default_callback);
    activeTrace = nullptr;
    // Clears any unfinished line so it cannot prefix the next trace.
    pendingLine.clear();
    av_log_set_level(savedLevel);
    EXPECT_EQ(received, 0) << "trace_headers rejected the buffer";
    return trace;
}

}  // namespace telvoria::test
