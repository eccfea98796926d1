// The encoder with real libx264 (and libx265) behind it. Clips are small
// (320x240, a few dozen frames) so the whole file runs in a few seconds.
// Frames are submitted 1/60 s apart in simulated time: the software H.264
// encoder plans its rates by time.

#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "support/ScopedEnv.h"
#include "AvCodecClips.h"
#include "EncoderTestFrames.h"
#include "encode/AvEncoderFactory.h"
#include "encode/VideoEncoder.h"
#include "encode/SpsVuiRewriter.h"
#include "support/LogCapture.h"
#include "support/Threads.h"
#include "core/SimulatedTime.h"

namespace telvoria {
namespace {

using test::ScopedEnv;

constexpr int kW = 320;
constexpr int kH = 240;

// One NAL unit found in an Annex B stream: type comes from its header byte, and longStartCode is
// true when a four-byte start code preceded it.
struct Nal {
    int type = 0;
    bool longStartCode = false;
};

// Walks the start codes with findStartCode, which gives the offset of each code and of the byte
// after it. Searching again from that payload offset moves on to the next unit. A start code at
// the very end, with no header byte after it, is skipped.
std::vector<Nal> nalsOf(const Bytes& annexB, CodecChoice codec) {
    std::vector<Nal> nals;
    auto hit = SpsVuiRewriter::findStartCode(annexB, 0);
    while (hit) {
        if (hit->payload < annexB.size()) {
            const uint8_t header = annexB[hit->payload];
            // H.264 keeps the type in the low 5 bits of the header byte and HEVC in bits 1 to 6.
            // So 0x67 gives 7 for H.264, and 0x40 gives 32 for HEVC.
            nals.push_back({codec == CodecChoice::hevc ? (header >> 1) & 0x3F : header & 0x1F,
                            hit->payload - hit->start == 4});
        }
        hit = SpsVuiRewriter::findStartCode(annexB, hit->payload);
    }
    return nals;
}

std::vector<int> typesOf(const Bytes& annexB, CodecChoice codec = CodecChoice::h264) {
    std::vector<int> types;
    for (const Nal& n : nalsOf(annexB, codec)) types.push_back(n.type);
    return types;
}

// Sixty intervals come to 1'000'020 µs, just over one second, so frames 60 apart never fall within
// one second of each other.
constexpr auto kFrameInterval = std::chrono::microseconds(16'667);

// A started software encoder that records what it delivers.
struct EncoderRun {
    // The encoder reads this clock and only the test advances it, so rate and keyframe timing
    // depend on the submitted intervals alone.
    std::shared_ptr<SimulatedTime> time = SimulatedTime::create();
    std::shared_ptr<VideoEncoder> encoder;
    // Filled by the encoded callback, in delivery order.
    std::vector<EncodedAccessUnit> out;

    explicit EncoderRun(int w = kW, int h = kH, int bitrate = 20'000'000, float quality = 0.5f,
                 CodecChoice codec = CodecChoice::h264, LatencyMode mode = LatencyMode::lowLatency) {
        encoder = std::make_shared<VideoEncoder>(w, h, mode, codec, EncoderBackendChoice::software, time);
        auto error = encoder->start(bitrate, quality);
        // gtest evaluates the streamed message only on failure, so error->message is read only
        // when start returned an error.
        EXPECT_FALSE(error.has_value()) << error->message;
        encoder->setQuality(quality);
        // The callback captures this, so an EncoderRun must stay at the address it was built at
        // while its encoder can still deliver.
        encoder->setOnEncoded([this](EncodedAccessUnit unit) { out.push_back(std::move(unit)); });
    }

    // One frame interval after the previous frame.
    void encode(const FramePtr& frame, int64_t ptsValue, bool key = false) {
        time->advance(kFrameInterval);
        // The capture time is 1000 µs plus the pts, which the first test checks as 1100 + i for
        // pts 100 + i.
        encoder->encode(frame, MediaTime{ptsValue, 60}, key, {MonoTime(std::chrono::microseconds(1000 + ptsValue)), {}});
    }

    std::vector<test::Packet> packets() const {
        std::vector<test::Packet> packets;
        for (const auto& u : out) packets.push_back({u.annexB, u.pts.value, u.keyframe});
        return packets;
    }
};

// Reads the decoded buffer as tightly packed luma rows of the source width at its start. Identical
// pictures give 99 dB instead of dividing by zero. For an MSE of 6.5, 10·log10(65025/6.5) ≈ 40 dB.
double lumaPsnr(const FramePtr& source, const Bytes& decodedYuv420) {
    const PlaneView y = source->plane(0);
    double sum = 0;
    for (int row = 0; row < y.height; ++row) {
        for (int x = 0; x < y.width; ++x) {
            const double d = double(y.row(row)[x]) - double(decodedYuv420[size_t(row) * size_t(y.width) + size_t(x)]);
            sum += d * d;
        }
    }
    const double mse = sum / (double(y.width) * y.height);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Sums the Annex B sizes of the units in the half-open range [from, to).
size_t totalBytes(const std::vector<EncodedAccessUnit>& units, size_t from, size_t to) {
    size_t bytes = 0;
    for (size_t i = from; i < to; ++i) bytes += units[i].annexB.size();
    return bytes;
}

TEST(VideoEncoder, OneUnitPerFrameInOrderWithIdrOnlyWhereAsked) {
    EncoderRun run;
    constexpr int kFrames = 70;
    for (int i = 0; i < kFrames; ++i) {
        FramePtr frame = test::textLikeFrame(kW, kH, i);
        run.encode(frame, 100 + i, i == 0 || i == 65);
        // Each unit has to arrive inside encode(). ASSERT stops at the first miss, so run.out is
        // never indexed past its end.
        ASSERT_EQ(run.out.size(), size_t(i + 1)) << "frame " << i << " was not delivered inside encode()";
        // A use count of 1 shows the encoder kept no reference to the frame once encode()
        // returned.
        EXPECT_EQ(frame.use_count(), 1) << "the encoder still holds frame " << i;
    }
    EXPECT_EQ(run.encoder->frameCount(), kFrames);
    EXPECT_EQ(run.encoder->timeline().syncEmitCount(), kFrames);
    EXPECT_EQ(run.encoder->timeline().pendingCount(), 0u);

    std::vector<int> keyframes;
    for (int i = 0; i < kFrames; ++i) {
        const EncodedAccessUnit& u = run.out[size_t(i)];
        EXPECT_EQ(u.pts, (MediaTime{100 + i, 60}));
        EXPECT_EQ(u.captureTime, MonoTime(std::chrono::microseconds(1100 + i)));
        EXPECT_LE(u.submitTime, u.encodeTime);
        const auto nals = nalsOf(u.annexB, CodecChoice::h264);
        ASSERT_FALSE(nals.empty());
        // Every NAL unit, not only the first, must be preceded by a four-byte start code.
        for (const Nal& n : nals) EXPECT_TRUE(n.longStartCode) << "frame " << i << " NAL type " << n.type;
        const auto types = typesOf(u.annexB);
        const bool hasIdrSlice = std::find(types.begin(), types.end(), 5) != types.end();
        if (u.keyframe) {
            keyframes.push_back(i);
            // In H.264, type 7 is the SPS, 8 the PPS and 5 an IDR slice. A keyframe must open with
            // SPS then PPS and contain an IDR slice, while other frames carry neither.
            ASSERT_GE(types.size(), 3u);
            EXPECT_EQ(types[0], 7) << "frame " << i;
            EXPECT_EQ(types[1], 8) << "frame " << i;
            EXPECT_TRUE(hasIdrSlice) << "frame " << i;
        } else {
            EXPECT_FALSE(hasIdrSlice) << "frame " << i;
            EXPECT_EQ(std::count(types.begin(), types.end(), 7), 0) << "frame " << i;
        }
    }
    EXPECT_EQ(keyframes, (std::vector<int>{0, 65}));
}

TEST(VideoEncoder, SmallChangesOnAStillPageReachTheDecoder) {
    // Each frame adds one dark square to a page of text, and each decoded
    // picture must show all of them (a square missed costs about 27 dB of
    // PSNR): nothing small is lost to skipped blocks.
    EncoderRun run;
    std::vector<FramePtr> sources;
    FramePtr page = test::textLikeFrame(kW, kH, 0);
    for (int i = 0; i < 12; ++i) {
        FramePtr frame = Frame::create(kW, kH, PixelFormat::nv12VideoRange);
        for (int p = 0; p < 2; ++p) {
            // The first frame copies the text page and each later one copies the previous source,
            // so the squares accumulate. Copying bytesPerRow per row covers both luma and the
            // interleaved chroma.
            const PlaneView from = (i == 0 ? page : sources.back())->plane(p);
            MutablePlaneView to = frame->mutablePlane(p);
            for (int row = 0; row < from.height; ++row) std::copy_n(from.row(row), from.bytesPerRow, to.row(row));
        }
        // Squares stay inside the picture: x runs 8..303 and y 8..223, so a 12-sample square ends
        // by column 315 and row 235. Frame 1 puts its square at (45, 31).
        const int x = 8 + (i * 37) % (kW - 24);
        const int y = 8 + (i * 23) % (kH - 24);
        // Luma 16 is black in video range, darker than both the 30 strokes and the 225 background
        // of the page.
        for (int row = y; row < y + 12; ++row) std::fill_n(frame->mutablePlane(0).row(row) + x, 12, uint8_t(16));
        sources.push_back(frame);
        run.encode(frame, i, i == 0);
    }
    run.encode(sources.back(), 12);  // nothing changed at all
    EXPECT_LT(run.out.back().annexB.size(), 64u);
    // The repeated picture is pushed again so that sources lines up one-to-one with the 13 decoded
    // pictures, which are keyed by pts.
    sources.push_back(sources.back());

    const test::DecodedClip clip = test::decodeClip(run.packets());
    ASSERT_EQ(clip.pictures.size(), sources.size());
    for (size_t i = 0; i < sources.size(); ++i) {
        EXPECT_GT(lumaPsnr(sources[i], clip.pictures.at(int64_t(i))), 35.0) << "frame " << i;
    }
}

TEST(VideoEncoder, NewPagesAfterPausesAndMotionBetweenThemAllReachTheDecoder) {
    // A whole new page after a pause is searched with the quick diamond, the
    // motion that follows with the wide search: every switch between the two
    // must leave a stream that decodes to what was sent.
    EncoderRun run;
    std::vector<FramePtr> sources;
    const std::vector<DirtyRect> whole = {{0, 0, uint16_t(kW), uint16_t(kH)}};
    // Advances the clock by `after` before encoding and numbers pts by position in sources. It
    // asks for a keyframe only on the first frame and passes the dirty rectangles with the capture
    // time.
    auto send = [&](FramePtr frame, std::chrono::microseconds after, std::vector<DirtyRect> dirty) {
        run.time->advance(after);
        const int64_t pts = int64_t(sources.size());
        run.encoder->encode(frame, MediaTime{pts, 60}, pts == 0, {MonoTime(std::chrono::microseconds(1000 + pts)), std::move(dirty)});
        sources.push_back(std::move(frame));
    };
    for (int page = 0; page < 3; ++page) {
        // Each page is three steps. New text comes after 200 ms covering the whole picture, then
        // six motion frames 1/60 s apart, then the same picture after 120 ms with only an 8x8
        // corner marked dirty. Three pages give 24 frames.
        send(test::textLikeFrame(kW, kH, 7 * page + 3), std::chrono::milliseconds(200), whole);
        for (int i = 0; i < 6; ++i) send(test::motionFrame(kW, kH, 10 * page + i), kFrameInterval, whole);
        send(sources.back(), std::chrono::milliseconds(120), {{0, 0, 8, 8}});
    }
    ASSERT_EQ(run.out.size(), sources.size());
    // Page changes and pauses must not force an IDR: only frame 0, which asked for one, is a
    // keyframe.
    EXPECT_EQ(std::count_if(run.out.begin(), run.out.end(), [](const auto& u) { return u.keyframe; }), 1);
    const test::DecodedClip clip = test::decodeClip(run.packets());
    ASSERT_EQ(clip.pictures.size(), sources.size());
    for (size_t i = 0; i < sources.size(); ++i) {
        EXPECT_GT(lumaPsnr(sources[i], clip.pictures.at(int64_t(i))), 30.0) << "frame " << i;
    }
}

TEST(VideoEncoder, NoIdrInNineSecondsOfMotionUnlessAskedThenASafetyKeyframe) {
    constexpr int kSmallW = 128;
    constexpr int kSmallH = 96;
    // A small picture keeps 660 frames quick.
    EncoderRun run(kSmallW, kSmallH);
    std::vector<int> keyframes;
    for (int i = 0; i < 11 * 60; ++i) {
        run.encode(test::motionFrame(kSmallW, kSmallH, i), i, i == 0);
        if (run.out.back().keyframe) keyframes.push_back(i);
    }
    // Frame 600 is the first one 10 s after the IDR of frame 0.
    EXPECT_EQ(keyframes, (std::vector<int>{0, 600}));
}

// Whether the bytes of the frames within any one second (frames 60 apart)
// stay within the limit; returns the largest such sum.
size_t largestSecond(const std::vector<EncodedAccessUnit>& units, size_t from, size_t to) {
    // For each end, sums up to the 60 frames ending there; before 60 frames exist, the window
    // starts at from. Sixty frames span 59 intervals, about 983 ms, so every window lies inside
    // one second.
    size_t largest = 0;
    for (size_t end = from + 1; end <= to; ++end) {
        largest = std::max(largest, totalBytes(units, end >= from + 60 ? end - 60 : from, end));
    }
    return largest;
}

TEST(VideoEncoder, MotionIsHeldAtTheBitrateAndWithinTheOneSecondLimit) {
    // 320x240 panning detail costs several times 2 Mbit/s at the quality's quantizer.
    constexpr int kBitrate = 2'000'000;
    // 2 Mbit/s over 8 is 250'000 bytes a second, so five seconds must spend 90-110 % of 1'250'000
    // bytes.
    constexpr size_t kLimitBytes = kBitrate / 8;
    EncoderRun run(kW, kH, kBitrate, 0.5f);
    constexpr int kFrames = 5 * 60;
    for (int i = 0; i < kFrames; ++i) run.encode(test::motionFrame(kW, kH, i), i, i == 0);
    ASSERT_EQ(run.out.size(), size_t(kFrames));
    const double spent = double(totalBytes(run.out, 0, kFrames)) / (5.0 * kLimitBytes);
    EXPECT_GT(spent, 0.9);
    EXPECT_LT(spent, 1.1);
    EXPECT_LE(largestSecond(run.out, 0, kFrames), kLimitBytes);
}

TEST(VideoEncoder, RewrittenSpsTellsTheTruthToTheDecoder) {
    EncoderRun run;
    // Offsets of 3*i scroll the text 3 rows a frame, so picture 19 is the page at offset 57, as
    // rebuilt below.
    for (int i = 0; i < 20; ++i) run.encode(test::textLikeFrame(kW, kH, 3 * i), i, i == 0 || i == 12);

    // Only the first unit is a keyframe with an SPS to trace. traced returns the first value under
    // a name, or -1 if the trace lacks it.
    const test::SyntaxTrace trace = test::traceSyntax(run.out[0].annexB);
    const auto traced = [&](const std::string& name) -> int64_t {
        for (const auto& [n, v] : trace)
            if (n == name) return v;
        return -1;
    };
    EXPECT_EQ(traced("max_num_ref_frames"), 1);
    EXPECT_EQ(traced("max_num_reorder_frames"), 0);
    EXPECT_EQ(traced("max_dec_frame_buffering"), 1);
    EXPECT_EQ(traced("profile_idc"), 100);  // High

    // A decoder that believes the SPS outputs every picture at once and in order.
    const test::DecodedClip clip = test::decodeClip(run.packets());
    EXPECT_EQ(clip.hasBFrames, 0);
    EXPECT_NE(std::find(clip.streamFields.begin(), clip.streamFields.end(), "refs=1"), clip.streamFields.end());
    ASSERT_EQ(clip.pictures.size(), 20u);
    // Twenty pictures keyed from 0 through 19 means every pts came out.
    EXPECT_EQ(clip.pictures.begin()->first, 0);
    EXPECT_EQ(clip.pictures.rbegin()->first, 19);
    EXPECT_GT(lumaPsnr(test::textLikeFrame(kW, kH, 57), clip.pictures.at(19)), 25.0);
}

TEST(VideoEncoder, LevelFollowsTheWidth) {
    struct Case {
        int w, h, levelIdc;
    };
    // Below 2560 the encoder picks the lowest level that fits size and rate.
    for (const Case c : {Case{2560, 1440, 51}, Case{3840, 2160, 52}, Case{1920, 1080, 0}, Case{kW, kH, 0}}) {
        EncoderRun run(c.w, c.h);
        run.encode(test::flatFrame(c.w, c.h, 100), 0, true);
        ASSERT_EQ(run.out.size(), 1u);
        int64_t level = -1;
        // If the trace holds several level_idc values, the last one wins.
        for (const auto& [n, v] : test::traceSyntax(run.out[0].annexB))
            if (n == "level_idc") level = v;
        // A levelIdc of 0 in a case means only a bound is checked: above 0 and below 51.
        if (c.levelIdc > 0) {
            EXPECT_EQ(level, c.levelIdc) << c.w << "x" << c.h;
        } else {
            EXPECT_GT(level, 0) << c.w << "x" << c.h;
            EXPECT_LT(level, 51) << c.w << "x" << c.h;
        }
    }
}

TEST(VideoEncoder, CompleteFramesKeepsTheStreamAndInvalidateEndsDelivery) {
    EncoderRun run;
    run.encode(test::textLikeFrame(kW, kH, 0), 0, true);
    run.encode(test::textLikeFrame(kW, kH, 1), 1);
    // Both frames were already delivered inside encode(), so flushing adds no unit.
    run.encoder->completeFrames();
    EXPECT_EQ(run.out.size(), 2u);
    // Flushing a codec that holds nothing back must not restart its stream.
    run.encode(test::textLikeFrame(kW, kH, 2), 2);
    ASSERT_EQ(run.out.size(), 3u);
    EXPECT_FALSE(run.out[2].keyframe);

    // After invalidate() nothing more is delivered or counted, not even a frame that asks for a
    // keyframe followed by an explicit flush.
    run.encoder->invalidate();
    run.encode(test::textLikeFrame(kW, kH, 3), 3, true);
    run.encoder->completeFrames();
    EXPECT_EQ(run.out.size(), 3u);
    EXPECT_EQ(run.encoder->frameCount(), 3);
}

TEST(VideoEncoder, FramesOfAnotherSizeAreStretchedAndBadFramesAreDropped) {
    EncoderRun run;
    test::LogCapture log;
    // Frames of 640x480 and 160x120 are scaled to the 320x240 stream. A flat frame stays flat, so
    // each decoded picture is compared with a flat 320x240 frame of the same luma.
    run.encode(test::flatFrame(640, 480, 180), 0, true);
    run.encode(test::flatFrame(160, 120, 60), 1);
    run.encode(test::flatFrame(kW, kH, 120), 2);
    ASSERT_EQ(run.out.size(), 3u);
    const test::DecodedClip clip = test::decodeClip(run.packets());
    EXPECT_NE(std::find(clip.streamFields.begin(), clip.streamFields.end(), "width=320"), clip.streamFields.end());
    const int expected[] = {180, 60, 120};
    for (int i = 0; i < 3; ++i) {
        EXPECT_GT(lumaPsnr(test::flatFrame(kW, kH, uint8_t(expected[i])), clip.pictures.at(i)), 40.0) << i;
    }

    // Not NV12, or nothing at all: logged and dropped, the stream goes on.
    run.encode(Frame::create(kW, kH, PixelFormat::bgra), 3);
    run.encode(nullptr, 4);
    EXPECT_EQ(log.count("Telvoria encode error: -22"), 2u);
    run.encode(test::flatFrame(kW, kH, 120), 5);
    // The BGRA frame and the null frame each log one error and yield no unit. The next good frame
    // becomes the fourth unit, keeping its own pts of 5.
    ASSERT_EQ(run.out.size(), 4u);
    EXPECT_EQ(run.out[3].pts.value, 5);
}

TEST(VideoEncoder, BitrateChangeCapsTheVeryNextFrames) {
    EncoderRun run;
    for (int i = 0; i < 6; ++i) run.encode(test::noiseFrame(kW, kH, uint32_t(i)), i, i == 0);
    // 2.5 kB a frame at 60 frames/s; noise costs about twice that even at
    // the highest quantizer, so the limit is as tight as the codec allows.
    run.encoder->setAverageBitrate(1'200'000);
    for (int i = 6; i < 26; ++i) run.encode(test::noiseFrame(kW, kH, uint32_t(i)), i);
    ASSERT_EQ(run.out.size(), 26u);
    // Both averages skip frame 0, the IDR, so they compare P-frames only. After the change, a
    // frame must average under a fifth of before.
    const size_t before = totalBytes(run.out, 1, 6) / 5;
    const size_t after = totalBytes(run.out, 6, 26) / 20;
    EXPECT_LT(after * 5, before) << "before " << before << " after " << after;
    // One second of the new limit (150 kB) plus what the window already held.
    EXPECT_LT(totalBytes(run.out, 6, 26), size_t(2 * 150'000));
    EXPECT_FALSE(run.out[6].keyframe) << "a rate change must not restart the stream";

    run.encoder->setAverageBitrate(20'000'000);
    for (int i = 26; i < 30; ++i) run.encode(test::noiseFrame(kW, kH, uint32_t(i)), i);
    // Raising the rate again lets frames 27-29 spend over five times the capped average; frame 26
    // is left out of the sum.
    EXPECT_GT(totalBytes(run.out, 27, 30) / 3, after * 5);
}

TEST(VideoEncoder, HigherQualityIsSharperAtTheSameBitrateFromTheNextFrame) {
    // Two encoders at the same bitrate on the same scrolling text.
    EncoderRun normal(kW, kH, 20'000'000, 0.5f);
    // Quality is the only difference between the two. Both scroll the same text and are compared
    // on the decoded picture of frame 7.
    EncoderRun refined(kW, kH, 20'000'000, 0.75f);
    for (int i = 0; i < 8; ++i) {
        normal.encode(test::textLikeFrame(kW, kH, i), i, i == 0);
        refined.encode(test::textLikeFrame(kW, kH, i), i, i == 0);
    }
    const auto normalClip = test::decodeClip(normal.packets());
    const auto refinedClip = test::decodeClip(refined.packets());
    const FramePtr last = test::textLikeFrame(kW, kH, 7);
    const double normalPsnr = lumaPsnr(last, normalClip.pictures.at(7));
    const double refinedPsnr = lumaPsnr(last, refinedClip.pictures.at(7));
    EXPECT_GT(refinedPsnr, normalPsnr + 3.0) << normalPsnr << " dB vs " << refinedPsnr << " dB";

    // Switching quality at run time acts on the next frame of the same stream.
    normal.encoder->setQuality(0.75f);
    normal.encode(test::textLikeFrame(kW, kH, 8), 8);
    refined.encode(test::textLikeFrame(kW, kH, 8), 8);
    // The switched stream goes on without a keyframe, and its frame 8 must be more than half the
    // size of the 0.75 stream's frame 8.
    EXPECT_FALSE(normal.out[8].keyframe);
    const double ratio = double(normal.out[8].annexB.size()) / double(refined.out[8].annexB.size());
    EXPECT_GT(ratio, 0.5) << "switched stream spends about what the high-quality one does";
}

TEST(VideoEncoder, ImpossibleSizesFailWithCreateFailed) {
    ScopedEnv software("TELVORIA_ENCODER", "software");
    AvEncoderFactory factory;
    struct Case {
        int w, h;
    };
    // The cases are zero size, a negative width, height 1, a width of 2^20 and odd dimensions.
    // Each must fail with a createFailed message and a negative status.
    for (const Case c : {Case{0, 0}, Case{-2, 240}, Case{320, 1}, Case{1 << 20, 64}, Case{321, 241}}) {
        auto made = factory.create(c.w, c.h, 20'000'000, 0.5f);
        ASSERT_TRUE(std::holds_alternative<EncoderError>(made)) << c.w << "x" << c.h;
        EXPECT_TRUE(std::get<EncoderError>(made).message.starts_with("createFailed(-")) << std::get<EncoderError>(made).message;
        EXPECT_LT(std::get<EncoderError>(made).status, 0);
    }
}

TEST(VideoEncoder, FactoryReadsTheEnvironmentAndNamesTheBackend) {
    ScopedEnv software("TELVORIA_ENCODER", "software");
    // The mode is given as Delay0 and described as delay0 below.
    ScopedEnv mode("TELVORIA_LATENCY_MODE", "Delay0");
    test::LogCapture log;
    AvEncoderFactory factory;
    // At 20 Mbit/s, the logged limit is that average over 8: 2'500'000 bytes in one second.
    auto made = factory.create(kW, kH, 20'000'000, 0.5f);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<VideoEncoding>>(made));
    auto encoder = std::get<std::shared_ptr<VideoEncoding>>(made);
    EXPECT_EQ(encoder->codec(), CodecChoice::h264);
    const EncoderDescription d = encoder->description();
    EXPECT_EQ(d.codec, "h264");
    EXPECT_EQ(d.mode, "delay0");
    EXPECT_EQ(d.summary, EncodeProfile::summary() + " backend=libx264");
    // The options line tells what libx264 was really opened with; quality
    // 0.65 (the start floor) is quantizer 18.
    EXPECT_TRUE(log.contains("Telvoria encoder mode=delay0 codec=h264 libx264 preset=ultrafast tune=zerolatency "
                             "threads="));
    EXPECT_TRUE(log.contains(" slices me=umh/dia cavlc rc=qp 18+ avg=20000k limit=2500000B/1s refs=1 bframes=0 "
                             "idr=asked+10s"));
    EXPECT_TRUE(log.contains("Telvoria encoder plan " + EncodeProfile::summary() + " appliedBitrate=20M"));
}

TEST(VideoEncoder, TheDeprecatedModeVariableStillWorksAndSaysSo) {
    ScopedEnv software("TELVORIA_ENCODER", "software");
    // The new variable is unset so only the deprecated one decides. Reading it twice checks that
    // the warning is logged at most once.
    ScopedEnv unsetNew("TELVORIA_LATENCY_MODE", nullptr);
    ScopedEnv mode("TELVORIA_VT_MODE", "delay0");
    test::LogCapture log;
    EXPECT_EQ(LatencyMode::fromEnvironment(), LatencyMode::delay0);
    EXPECT_EQ(LatencyMode::fromEnvironment(), LatencyMode::delay0);
    EXPECT_LE(log.count("TELVORIA_VT_MODE is deprecated"), 1u) << "said once a process at most";
}

TEST(VideoEncoder, TheFirstEmitIsLogged) {
    test::LogCapture log;
    EncoderRun run;
    // Encoded directly, without advancing the clock and with empty capture information.
    run.encoder->encode(test::flatFrame(kW, kH, 90), MediaTime{0, 60}, true, {});
    EXPECT_TRUE(log.contains("Telvoria encode emit sync=1 async=0 mode=ll codec=h264"));
    EXPECT_TRUE(log.contains("Telvoria encode cap→enc="));  // pts 0 is a multiple of 120
}

TEST(VideoEncoder, MissingHardwareIsACreateFailureWhenForced) {
    // Forcing vaapi is expected to fail only where no /dev/dri exists; auto then falls back to
    // libx264.
    if (std::filesystem::exists("/dev/dri")) GTEST_SKIP() << "this machine has a GPU device";
    ScopedEnv vaapi("TELVORIA_ENCODER", "vaapi");
    auto made = AvEncoderFactory().create(kW, kH, 20'000'000, 0.5f);
    ASSERT_TRUE(std::holds_alternative<EncoderError>(made));
    EXPECT_EQ(std::get<EncoderError>(made).kind, EncoderError::Kind::createFailed);

    ScopedEnv automatic("TELVORIA_ENCODER", "auto");
    auto fallback = AvEncoderFactory().create(kW, kH, 20'000'000, 0.5f);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<VideoEncoding>>(fallback));
    EXPECT_TRUE(std::get<std::shared_ptr<VideoEncoding>>(fallback)->description().summary.ends_with("libx264"));
}

TEST(VideoEncoder, HevcKeyframesCarryVpsSpsPpsAndChangesReopenInOrder) {
    EncoderRun run(kW, kH, 20'000'000, 0.5f, CodecChoice::hevc);
    for (int i = 0; i < 6; ++i) run.encode(test::textLikeFrame(kW, kH, i), i, i == 0 || i == 4);
    // libx265 cannot change rates while running: the encoder starts a new
    // stream, whose first frame is a keyframe with its sets.
    run.encoder->setAverageBitrate(35'000'000);
    run.encoder->setQuality(0.75f);
    for (int i = 6; i < 9; ++i) run.encode(test::textLikeFrame(kW, kH, i), i);
    ASSERT_EQ(run.out.size(), 9u);
    for (int i = 0; i < 9; ++i) {
        const auto& u = run.out[size_t(i)];
        EXPECT_EQ(u.pts.value, i);
        // Frames 0 and 4 asked for keyframes, and frame 6 is the first of the stream reopened by
        // the rate and quality change.
        const bool expectKey = i == 0 || i == 4 || i == 6;
        EXPECT_EQ(u.keyframe, expectKey) << i;
        const auto types = typesOf(u.annexB, CodecChoice::hevc);
        ASSERT_FALSE(types.empty());
        if (expectKey) {
            ASSERT_GE(types.size(), 4u);
            // HEVC types 32, 33 and 34 are the VPS, SPS and PPS, which must open every keyframe;
            // 19 and 20 are the two IDR slice types.
            EXPECT_EQ(std::vector<int>(types.begin(), types.begin() + 3), (std::vector<int>{32, 33, 34})) << i;
            EXPECT_TRUE(std::find(types.begin(), types.end(), 19) != types.end() ||
                        std::find(types.begin(), types.end(), 20) != types.end())
                << "IDR slice in frame " << i;
        } else {
            // A non-keyframe carries no SPS.
            EXPECT_EQ(std::count(types.begin(), types.end(), 33), 0) << i;
        }
    }
}

// A codec library starts its threads unnamed, and a thread starts with its
// creator's name: opened on the state queue, they would pass for it. They
// carry the library's name instead, and the opener keeps its own (a
// one-core machine starts no codec threads; the opener is checked anyway).
TEST(VideoEncoder, CodecThreadsAreNamedAfterTheirLibraryAndTheOpenerKeepsItsName) {
    struct Case {
        CodecChoice codec;
        const char* library;
    };
    // The HEVC encoder's threads are expected to be named libavcodec, and the H.264 encoder's
    // threads libx264.
    for (const Case c : {Case{CodecChoice::h264, "libx264"}, Case{CodecChoice::hevc, "libavcodec"}}) {
        SCOPED_TRACE(c.library);
        std::set<std::string> started;
        std::string openerAfter;
        std::thread opener([&] {
            // Naming the opener first means any codec thread that inherited its name would show up
            // as encoder.opener instead of the library's name.
            pthread_setname_np(pthread_self(), "encoder.opener");
            // Comparing thread ids before and after construction gives the threads the encoder
            // started.
            const std::set<pid_t> before = test::threadIds();
            EncoderRun run(kW, kH, 20'000'000, 0.5f, c.codec);
            for (pid_t tid : test::threadIds()) {
                if (!before.count(tid)) started.insert(test::threadName(tid));
            }
            openerAfter = test::threadName(test::currentThreadId());
        });
        opener.join();
        EXPECT_EQ(openerAfter, "encoder.opener");
        started.erase("");  // gone before its name was read
        for (const auto& name : started) EXPECT_EQ(name, c.library);
    }
}

}  // namespace
}  // namespace telvoria
