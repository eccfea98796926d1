#pragma once
// Decodes the encoder benchmarks' H.264 access units with libavcodec and
// measures each picture against its source: the luma's mean squared error.

#include <memory>

#include "core/Bytes.h"
#include "frame/Frame.h"

namespace telvoria::bench {

class PictureDecoder {
public:
    PictureDecoder();
    ~PictureDecoder();

    // Decodes one access unit (Annex B); returns the luma's mean squared
    // error of the picture it yields against source, or a negative value
    // when no picture came out.
    double decodeAndCompare(ByteView annexB, const FramePtr& source);

    // PSNR in dB of a mean squared error (99 for none).
    static double psnr(double meanSquaredError);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace telvoria::bench
