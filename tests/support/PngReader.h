/*
 * Loads a whole PNG file into memory, decodes it with libavcodec's PNG decoder, and copies the
 * first frame into a tightly packed RGB24 buffer. luma gives an approximate brightness per pixel
 * for checks on the content.
 */
#pragma once
// Reads a PNG written by the reference receiver (RGB, 8 bits) with libavcodec.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace telvoria::test {

struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;  // width * 3 bytes per row
    // BT.601 luma, close enough to tell stripes and text from background.
    int luma(int x, int y) const {
        const uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
        // Per-mille weights that sum to 1000, so white (255, 255, 255) gives 255. The integer
        // division rounds down.
        return (299 * p[0] + 587 * p[1] + 114 * p[2]) / 1000;
    }
};

// Returns nullopt if the file cannot be opened, the decoder does not open, decoding fails, or the
// frame is in any format other than RGB24, such as one with alpha.
inline std::optional<RgbImage> readPng(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::nullopt;
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
    // Zeroed padding past the data, as libavcodec requires of input buffers. The packet size below
    // leaves it out.
    bytes.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    std::optional<RgbImage> image;
    if (avcodec_open2(c, codec, nullptr) == 0) {
        AVPacket* p = av_packet_alloc();
        p->data = bytes.data();
        p->size = int(bytes.size() - AV_INPUT_BUFFER_PADDING_SIZE);
        AVFrame* fr = av_frame_alloc();
        if (avcodec_send_packet(c, p) == 0 && avcodec_receive_frame(c, fr) == 0 && fr->format == AV_PIX_FMT_RGB24) {
            RgbImage img;
            img.width = fr->width;
            img.height = fr->height;
            img.rgb.resize(size_t(fr->width) * fr->height * 3);
            for (int y = 0; y < fr->height; ++y) {
                // Copied row by row because linesize can be larger than width * 3. This drops the
                // padding at the end of each row.
                std::copy_n(fr->data[0] + size_t(y) * fr->linesize[0], fr->width * 3, img.rgb.data() + size_t(y) * fr->width * 3);
            }
            image = std::move(img);
        }
        av_frame_free(&fr);
        av_packet_free(&p);
    }
    avcodec_free_context(&c);
    return image;
}

}  // namespace telvoria::test
