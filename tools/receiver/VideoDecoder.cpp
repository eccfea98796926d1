/*
 * Wraps a libavcodec decoder for codec 1 (HEVC) or 2 (H.264), reopened whenever the codec changes.
 * decode() feeds one Annex B access unit and keeps the newest output picture in frame_. lumaAt,
 * copyNv12 and snapshot all read that picture until a later decode replaces it, and a failed
 * decode leaves it in place.
 */
#include "VideoDecoder.h"

#include <cstdio>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
}
#include <libyuv.h>

namespace telvoria::receiver {

VideoDecoder::VideoDecoder() : frame_(av_frame_alloc()) {}

VideoDecoder::~VideoDecoder() {
    avcodec_free_context(&context_);
    av_frame_free(&frame_);
}

// The same codec reuses the open context. A change frees it along with its decoding state. If
// opening fails, context_ is left null and the next call tries again.
bool VideoDecoder::open(uint8_t codec) {
    if (context_ && codec == codec_) return true;
    avcodec_free_context(&context_);
    const AVCodec* decoder = avcodec_find_decoder(codec == 1 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!decoder) return false;
    context_ = avcodec_alloc_context3(decoder);
    // One thread and low delay make the decoder return a picture for the same packet instead of
    // holding it back for later ones.
    context_->thread_count = 1;  // one access unit in, one picture out
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(context_, decoder, nullptr) < 0) {
        avcodec_free_context(&context_);
        return false;
    }
    codec_ = codec;
    return true;
}

std::optional<DecodedPicture> VideoDecoder::decode(uint8_t codec, ByteView annexB) {
    if ((codec != 1 && codec != 2) || !open(codec)) return std::nullopt;
    AVPacket* packet = av_packet_alloc();
    // libavcodec may read past the end of the data, so the copy gets zeroed padding bytes; the
    // packet size still excludes them.
    std::vector<uint8_t> padded(annexB.begin(), annexB.end());
    padded.resize(annexB.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet->data = padded.data();
    packet->size = int(annexB.size());
    const int sent = avcodec_send_packet(context_, packet);
    av_packet_free(&packet);
    if (sent < 0) return std::nullopt;
    // receive_frame empties its frame before trying, so keep the last good one apart.
    std::optional<DecodedPicture> picture;
    AVFrame* next = av_frame_alloc();
    // Every picture ready now is taken and the last one is kept. When none comes out, the result
    // is nullopt even though frame_ still holds an earlier picture.
    while (avcodec_receive_frame(context_, next) == 0) {
        av_frame_unref(frame_);
        av_frame_move_ref(frame_, next);
        haveFrame_ = true;
        picture = DecodedPicture{frame_->width, frame_->height, frame_->key_frame != 0};
    }
    av_frame_free(&next);
    return picture;
}

int VideoDecoder::lumaAt(int x, int y) const {
    // -1 outside the picture or before any picture; otherwise the raw sample of plane 0.
    if (!haveFrame_ || x < 0 || y < 0 || x >= frame_->width || y >= frame_->height) return -1;
    return frame_->data[0][ptrdiff_t(y) * frame_->linesize[0] + x];
}

bool VideoDecoder::copyNv12(Nv12Picture& picture) const {
    if (!haveFrame_) return false;
    const int w = frame_->width, h = frame_->height;
    // Chroma is half size, rounded up: 1921×1081 gives 961×541 pairs, so 961 × 2 × 541 bytes of
    // interleaved U and V.
    const int chromaWidth = (w + 1) / 2, chromaHeight = (h + 1) / 2;
    picture.width = w;
    picture.height = h;
    picture.luma.resize(size_t(w) * h);
    picture.chroma.resize(size_t(chromaWidth) * 2 * chromaHeight);
    // Only planar 4:2:0 (either range) and NV12 are copied; any other format returns false after
    // the buffers were already resized.
    switch (frame_->format) {
        case AV_PIX_FMT_YUV420P:
        case AV_PIX_FMT_YUVJ420P:
            return libyuv::I420ToNV12(frame_->data[0], frame_->linesize[0], frame_->data[1], frame_->linesize[1],
                                      frame_->data[2], frame_->linesize[2], picture.luma.data(), w,
                                      picture.chroma.data(), chromaWidth * 2, w, h) == 0;
        case AV_PIX_FMT_NV12:
            libyuv::CopyPlane(frame_->data[0], frame_->linesize[0], picture.luma.data(), w, w, h);
            libyuv::CopyPlane(frame_->data[1], frame_->linesize[1], picture.chroma.data(), chromaWidth * 2,
                              chromaWidth * 2, chromaHeight);
            return true;
        default:
            return false;
    }
}

std::optional<RgbImage> VideoDecoder::snapshot(const Overlay& overlay) const {
    if (!haveFrame_) return std::nullopt;
    RgbImage image;
    image.width = frame_->width;
    image.height = frame_->height;
    image.rgb.resize(size_t(image.width) * image.height * 3);
    const int w = image.width, h = image.height;
    switch (frame_->format) {
        case AV_PIX_FMT_YUV420P:
        case AV_PIX_FMT_YUVJ420P:
            // libyuv's RAW layout is R, G, B in memory, the byte order RgbImage expects.
            libyuv::I420ToRAW(frame_->data[0], frame_->linesize[0], frame_->data[1], frame_->linesize[1],
                              frame_->data[2], frame_->linesize[2], image.rgb.data(), w * 3, w, h);
            break;
        case AV_PIX_FMT_NV12:
            libyuv::NV12ToRAW(frame_->data[0], frame_->linesize[0], frame_->data[1], frame_->linesize[1],
                              image.rgb.data(), w * 3, w, h);
            break;
        default:
            return std::nullopt;
    }
    // The overlay draws on the converted copy, so frame_ is left unchanged for later reads.
    if (overlay) overlay(image.rgb.data(), w, h);
    return image;
}

}  // namespace telvoria::receiver
