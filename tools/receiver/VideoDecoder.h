#pragma once
// Decodes reassembled frames with libavcodec and takes RGB snapshots of them.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SnapshotWriter.h"
#include "core/Bytes.h"

struct AVCodecContext;
struct AVFrame;

namespace telvoria::receiver {

struct DecodedPicture {
    int width = 0;
    int height = 0;
    bool keyframe = false;
};

// A picture in NV12 with tight rows: width bytes of luma per row, then
// height/2 (rounded up) rows of interleaved U, V pairs.
struct Nv12Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> luma;
    std::vector<uint8_t> chroma;
};

class VideoDecoder {
public:
    VideoDecoder();
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    // Decodes one access unit of the codec (1 HEVC, 2 H.264); nothing on error.
    std::optional<DecodedPicture> decode(uint8_t codec, ByteView annexB);
    // Draws over a snapshot: R, G, B bytes, rows of width x 3.
    using Overlay = std::function<void(uint8_t* rgb, int width, int height)>;
    // The last decoded picture in RGB, with the overlay drawn; none before any.
    std::optional<RgbImage> snapshot(const Overlay& overlay = {}) const;
    // Converts the last decoded picture into `picture` (its buffers reused);
    // false before any picture or for a pixel format it does not know.
    bool copyNv12(Nv12Picture& picture) const;
    // Luma of the last decoded picture at (x, y), or -1 outside it.
    int lumaAt(int x, int y) const;

private:
    bool open(uint8_t codec);
    uint8_t codec_ = 0;
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    bool haveFrame_ = false;
};

}  // namespace telvoria::receiver
