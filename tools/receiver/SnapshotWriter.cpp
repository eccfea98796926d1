/*
 * Encodes RGB pictures as PNG files with libavcodec, and runs one worker thread that takes jobs
 * from a bounded queue. write() adds a job or counts it as dropped. run() takes the jobs in order
 * and encodes each one with the mutex released. busy_ lets drain() also wait for the job being
 * written. The destructor lets the worker empty the queue, then joins it.
 */
#include "SnapshotWriter.h"

#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace telvoria::receiver {

// A fresh encoder is used for each picture. rgb must hold width × height × 3 bytes with no row
// padding, because the line size is set to width × 3. The time base is needed only so the encoder
// will open.
bool writePng(const std::string& path, const RgbImage& image) {
    const AVCodec* png = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (!png || image.width <= 0 || image.height <= 0) return false;
    AVCodecContext* enc = avcodec_alloc_context3(png);
    if (!enc) return false;
    enc->width = image.width;
    enc->height = image.height;
    enc->pix_fmt = AV_PIX_FMT_RGB24;
    enc->time_base = {1, 25};
    bool ok = false;
    if (avcodec_open2(enc, png, nullptr) == 0) {
        AVFrame* in = av_frame_alloc();
        AVPacket* out = av_packet_alloc();
        if (in && out) {
            in->format = AV_PIX_FMT_RGB24;
            in->width = image.width;
            in->height = image.height;
            in->data[0] = const_cast<uint8_t*>(image.rgb.data());
            in->linesize[0] = image.width * 3;
            // One frame sent and one packet received; any failure leaves ok false and writes no
            // file.
            if (avcodec_send_frame(enc, in) == 0 && avcodec_receive_packet(enc, out) == 0) {
                if (FILE* f = std::fopen(path.c_str(), "wb")) {
                    ok = std::fwrite(out->data, 1, size_t(out->size), f) == size_t(out->size);
                    // The result of fclose counts too, so a failed final flush reports failure.
                    ok = std::fclose(f) == 0 && ok;
                }
            }
        }
        av_packet_free(&out);
        av_frame_free(&in);
    }
    avcodec_free_context(&enc);
    return ok;
}

SnapshotWriter::SnapshotWriter() : thread_([this] { run(); }) {}

SnapshotWriter::~SnapshotWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void SnapshotWriter::write(std::string path, RgbImage image) {
    {
        std::lock_guard lock(mutex_);
        // With four jobs already queued, the picture is discarded and only counted.
        if (pending_.size() >= kMaxPending) {
            ++dropped_;
            return;
        }
        pending_.push_back({std::move(path), std::move(image)});
    }
    changed_.notify_all();
}

void SnapshotWriter::drain() {
    std::unique_lock lock(mutex_);
    // The queue can be empty while a job taken from it is still being encoded outside the lock,
    // hence the test on busy_.
    changed_.wait(lock, [this] { return pending_.empty() && !busy_; });
}

std::vector<std::string> SnapshotWriter::written() const {
    std::lock_guard lock(mutex_);
    return written_;
}

int SnapshotWriter::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

void SnapshotWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
        // While stopping, the worker goes on writing queued jobs and returns only once the queue
        // is empty.
        if (pending_.empty()) return;  // stopping, and everything is written
        Job job = std::move(pending_.front());
        pending_.pop_front();
        busy_ = true;
        // The lock is released during encoding, so write(), written() and drain() are not held up
        // by it.
        lock.unlock();
        const bool ok = writePng(job.path, job.image);
        lock.lock();
        busy_ = false;
        if (ok) written_.push_back(job.path);
        changed_.notify_all();
    }
}

}  // namespace telvoria::receiver
