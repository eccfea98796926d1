/*
 * Wraps libavcodec's H.264 decoder behind a pimpl to score encoded pictures against their sources.
 * The constructor opens one single-threaded, low-delay decoder and allocates one packet and one
 * picture, which every call reuses. decodeAndCompare copies an access unit into the packet,
 * decodes it, and averages the squared luma differences. psnr turns that mean into decibels.
 */
#include "PictureDecoder.h"

#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace telvoria::bench {

// Owns the decoder context, packet and picture; the destructor frees all three when the decoder
// goes away.
struct PictureDecoder::Impl {
    AVCodecContext* ctx = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* picture = nullptr;
    ~Impl() {
        av_frame_free(&picture);
        av_packet_free(&packet);
        avcodec_free_context(&ctx);
    }
};

PictureDecoder::PictureDecoder() : impl_(std::make_unique<Impl>()) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    impl_->ctx = avcodec_alloc_context3(codec);
    // One thread and low delay make each packet give back its picture within the same call, which
    // decodeAndCompare needs because it receives only once.
    impl_->ctx->thread_count = 1;
    impl_->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(impl_->ctx, codec, nullptr);
    impl_->packet = av_packet_alloc();
    impl_->picture = av_frame_alloc();
}

PictureDecoder::~PictureDecoder() = default;

double PictureDecoder::decodeAndCompare(ByteView annexB, const FramePtr& source) {
    av_packet_unref(impl_->packet);
    if (av_new_packet(impl_->packet, int(annexB.size())) < 0) return -1;
    std::copy(annexB.begin(), annexB.end(), impl_->packet->data);
    if (avcodec_send_packet(impl_->ctx, impl_->packet) < 0) return -1;
    // Only one receive per send, so a picture the decoder holds back counts as a failure (-1).
    if (avcodec_receive_frame(impl_->ctx, impl_->picture) < 0) return -1;
    const PlaneView y = source->plane(0);
    double sum = 0;
    // Loops over the source's width and height, but steps through the decoded picture by its own
    // linesize.
    for (int row = 0; row < y.height; ++row) {
        const uint8_t* a = y.row(row);
        const uint8_t* b = impl_->picture->data[0] + ptrdiff_t(row) * impl_->picture->linesize[0];
        for (int x = 0; x < y.width; ++x) {
            const int d = int(a[x]) - int(b[x]);
            sum += double(d * d);
        }
    }
    av_frame_unref(impl_->picture);
    // For example, a 1920x1080 picture whose squared differences sum to 2,073,600 gives a mean
    // squared error of 1.0.
    return sum / (double(y.width) * double(y.height));
}

double PictureDecoder::psnr(double meanSquaredError) {
    // An error of 1.0 gives 10·log10(65025) ≈ 48.1 dB; zero or negative error is capped at 99.
    return meanSquaredError <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / meanSquaredError);
}

}  // namespace telvoria::bench
