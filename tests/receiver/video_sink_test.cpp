/*
 * Checks the receiver's video path end to end with real H.264. libavcodec encodes an eight-frame
 * libx264 clip, VideoPacketizer splits each frame into datagrams, and VideoSink reassembles and
 * decodes them. A table of cases reorders, duplicates, drops or delays fragments under two reorder
 * windows. It compares the summary's frame, loss and skip counts and the keyframe requests
 * returned by push and poll. VideoReassembler is also driven alone, showing that its wait ends by
 * time and that frames are released in id order, while hand-written headers show how malformed
 * datagrams are counted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "VideoSink.h"
#include "protocol/VideoPacketizer.h"

using namespace telvoria;
using namespace telvoria::receiver;

namespace {

// Eight frames of a moving gradient from libx264: a keyframe, then P-frames;
// frame 4 is a keyframe too.
std::vector<std::pair<Bytes, bool>> encodeClip(int w, int h) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->width = w;
    c->height = h;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = {1, 60};
    // No B-frames keeps output in input order with one packet per frame, and a GOP of 600 means
    // only the frames forced below are keyframes.
    c->max_b_frames = 0;
    c->gop_size = 600;
    av_opt_set(c->priv_data, "preset", "ultrafast", 0);
    // The zerolatency tune removes lookahead, so each frame's packet comes out without other
    // frames being buffered.
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    EXPECT_EQ(avcodec_open2(c, codec, nullptr), 0);
    AVFrame* f = av_frame_alloc();
    f->format = c->pix_fmt;
    f->width = w;
    f->height = h;
    av_frame_get_buffer(f, 0);
    AVPacket* p = av_packet_alloc();
    std::vector<std::pair<Bytes, bool>> out;
    for (int i = 0; i < 8; ++i) {
        av_frame_make_writable(f);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) f->data[0][y * f->linesize[0] + x] = uint8_t(x + y + i * 8);
        for (int y = 0; y < h / 2; ++y) {
            std::fill_n(f->data[1] + y * f->linesize[1], w / 2, 128);
            std::fill_n(f->data[2] + y * f->linesize[2], w / 2, 128);
        }
        f->pts = i;
        f->pict_type = (i == 0 || i == 4) ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        f->key_frame = i == 0 || i == 4;
        avcodec_send_frame(c, f);
        while (avcodec_receive_packet(c, p) == 0) {
            out.emplace_back(Bytes(p->data, p->data + p->size), (p->flags & AV_PKT_FLAG_KEY) != 0);
            av_packet_unref(p);
        }
    }
    // Sending a null frame flushes the encoder, so any packets it still holds are drained.
    avcodec_send_frame(c, nullptr);
    while (avcodec_receive_packet(c, p) == 0) {
        out.emplace_back(Bytes(p->data, p->data + p->size), (p->flags & AV_PKT_FLAG_KEY) != 0);
        av_packet_unref(p);
    }
    av_packet_free(&p);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return out;
}

std::vector<Datagram> packetize(const Bytes& annexB, uint32_t id, bool key, int w, int h) {
    VideoPacketizer::FrameInfo info;
    info.frameId = id;
    info.width = uint16_t(w);
    info.height = uint16_t(h);
    info.isKeyframe = key;
    // Keyframes are marked as carrying the decoder configuration.
    info.hasConfig = key;
    return VideoPacketizer::packets(annexB, info);
}

}  // namespace

TEST(VideoSink, ToleratesReorderingAndDuplicatesAndRecoversFromLossAtTheNextKeyframe) {
    const int w = 320, h = 240;
    auto clip = encodeClip(w, h);
    ASSERT_EQ(clip.size(), 8u);
    ASSERT_TRUE(clip[0].second && clip[4].second);
    // {0, 0} is a window that waits for nothing; standard takes the Window's default values.
    const VideoReassembler::Window immediate{0, 0}, standard{};
    struct Case {
        const char* name;
        VideoReassembler::Window window;
        bool shuffleWithinFrame;
        bool duplicate;
        std::optional<uint32_t> dropFragmentOfFrame;  // frame id whose first fragment is lost
        std::optional<uint32_t> lateFragmentOfFrame;  // frame id whose first fragment comes after the next two frames
        int frames, lost, idrRequests, skipped;
    };
    // Frame ids are clip index + 1, so the second keyframe is frame 5. Without a window, a late
    // fragment counts as a loss: frame 2 is given up, and frames 3 and 4 wait for keyframe 5.
    const Case cases[] = {
        {"in order", standard, false, false, {}, {}, 8, 0, 0, 0},
        {"reordered and duplicated", standard, true, true, {}, {}, 8, 0, 0, 0},
        // Frames 3 and 4 wait for keyframe 5 and are skipped.
        {"a P-frame lost, no window", immediate, true, false, 2, {}, 5, 1, 1, 2},
        // The keyframe completes while the gap is still waited for: nothing to ask.
        {"a P-frame lost, keyframe within the window", standard, true, false, 2, {}, 5, 1, 0, 2},
        {"a fragment two frames late", standard, false, false, {}, 2, 8, 0, 0, 0},
        {"a fragment two frames late, no window", immediate, false, false, {}, 2, 5, 1, 1, 2},
        {"the first keyframe's fragment two frames late", standard, false, false, {}, 1, 8, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VideoSink sink({.reorderWindow = c.window});
        // A fixed seed makes the shuffle the same on every run.
        std::mt19937 rng(3);
        int idr = 0;
        uint64_t now = 1'000'000;
        std::optional<Datagram> late;
        for (uint32_t i = 0; i < clip.size(); ++i) {
            const uint32_t id = i + 1;
            auto datagrams = packetize(clip[i].first, id, clip[i].second, w, h);
            if (c.shuffleWithinFrame) std::shuffle(datagrams.begin(), datagrams.end(), rng);
            for (size_t k = 0; k < datagrams.size(); ++k) {
                if (c.dropFragmentOfFrame && id == *c.dropFragmentOfFrame && k == 0) continue;
                if (c.lateFragmentOfFrame && id == *c.lateFragmentOfFrame && k == 0) {
                    late = datagrams[k];
                    continue;
                }
                // push returns true when the sink asks for a keyframe; the test totals these
                // requests.
                idr += sink.push(datagrams[k].view(), now) ? 1 : 0;
                if (c.duplicate) idr += sink.push(datagrams[k].view(), now) ? 1 : 0;
            }
            // The held fragment is pushed after all datagrams of the frame two ids later.
            if (late && c.lateFragmentOfFrame && id == *c.lateFragmentOfFrame + 2) {
                idr += sink.push(late->view(), now) ? 1 : 0;
                late.reset();
            }
            // Frames arrive 16 ms apart, about 60 per second.
            now += 16'000;
        }
        // A poll one second later lets any window still open run out.
        idr += sink.poll(now + 1'000'000) ? 1 : 0;
        auto s = sink.summary();
        EXPECT_EQ(s["frames"], c.frames);
        EXPECT_EQ(s["lostFrames"], c.lost);
        EXPECT_EQ(idr, c.idrRequests);
        EXPECT_EQ(s["skippedAwaitingKeyframe"], c.skipped);
        EXPECT_EQ(s["decodeErrors"], 0);
        EXPECT_EQ(s["metadataMismatches"], 0);
        EXPECT_EQ(s["width"], w);
        EXPECT_EQ(s["firstFrame"]["keyframe"], true);
        // One decode time is recorded per decoded frame.
        EXPECT_EQ(s["decodedTimesMs"].size(), size_t(c.frames));
    }
}

// The wait for a missing frame ends by the window's time even when no more
// datagrams come, and frames are handed on in order.
TEST(VideoReassembler, WindowRunsOutByTimeAndHandsFramesOnInOrder) {
    auto frame = [](uint32_t id) { return packetize(Bytes(10, uint8_t(id)), id, id == 1, 64, 64); };
    // A window of frames = 3 and waitUs = 50 ms; each frame is a single 10-byte fragment.
    VideoReassembler r({.frames = 3, .waitUs = 50'000});
    EXPECT_EQ(r.push(frame(1)[0].view(), 0).size(), 1u);
    EXPECT_TRUE(r.push(frame(3)[0].view(), 10'000).empty());  // 2 may still come
    EXPECT_TRUE(r.push(frame(4)[0].view(), 20'000).empty());
    EXPECT_TRUE(r.poll(59'999).empty());
    // The gap was first seen when frame 3 came at 10 ms, so the 50 ms wait ends at 60 ms and not a
    // microsecond earlier.
    const auto released = r.poll(60'000);
    ASSERT_EQ(released.size(), 2u);
    EXPECT_EQ(released[0].frameId, 3u);
    // Frame 3 follows the missing frame 2, so it is marked afterLoss; frame 4 follows 3 directly.
    EXPECT_TRUE(released[0].afterLoss);
    EXPECT_EQ(released[1].frameId, 4u);
    EXPECT_FALSE(released[1].afterLoss);
    EXPECT_EQ(r.lostFrames(), 1);
    EXPECT_TRUE(r.push(frame(2)[0].view(), 70'000).empty());  // too late: counted, not handed on
    // Frame 2, arriving after its slot was given up, is counted as a duplicate.
    EXPECT_EQ(r.duplicates(), 1);
}

TEST(VideoSink, MalformedDatagramsAreCountedNotDecoded) {
    VideoSink sink({});
    Bytes junk(40, 0);
    // The same 40 zero bytes are reused, and each writeHeader rewrites the header for the next
    // case.
    TelvoriaProtocol::writeHeader(junk.data(), TelvoriaProtocol::DatagramType::video, 1, 3, 2, 0);  // index >= count
    sink.push(junk, 0);
    // A frame of more fragments than any sender makes would hold its
    // fragments until it completes: refused from its first one.
    TelvoriaProtocol::writeHeader(junk.data(), TelvoriaProtocol::DatagramType::video, 3, 0,
                                  VideoReassembler::kMaxFragments + 1, 0);
    sink.push(junk, 0);
    TelvoriaProtocol::writeHeader(junk.data(), TelvoriaProtocol::DatagramType::video, 2, 0, 1, 0);  // short metadata
    junk.resize(30);
    sink.push(junk, 0);
    auto s = sink.summary();
    // All three are counted, and none reaches the decoder.
    EXPECT_EQ(s["malformedDatagrams"], 3);
    EXPECT_EQ(s["frames"], 0);
}
