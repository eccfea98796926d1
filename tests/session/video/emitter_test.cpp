/*
 * Drives a VideoEmitter in simulated time and checks what it hands to the one receiver transport
 * of its router: how many datagrams a frame becomes and the pacing asked for it, the header and
 * metadata each frame carries, the FrameSent notices it posts, and how often it writes its latency
 * and emit log lines. The fixture passes each encoded unit to frameEncoded, runs the simulation
 * until idle, then gathers the frames the transport recorded through sendFrame and the notices the
 * mailbox kept.
 */
#include <gtest/gtest.h>

#include "core/SimulatedTime.h"
#include "protocol/TelvoriaProtocol.h"
#include "session/VideoEmitter.h"
#include "support/LogCapture.h"
#include "session/support/FakeTransport.h"

using namespace telvoria;
namespace P = telvoria::TelvoriaProtocol;

namespace {
struct EmitterFixture : ::testing::Test {
    std::shared_ptr<SimulatedTime> sim = SimulatedTime::create();
    TaskQueuePtr emitQueue = sim->createQueue("emit");
    // Grows across collect() calls; a test that looks at one emit at a time clears it itself.
    std::vector<Datagram> sent;
    std::vector<size_t> pauseEvery;  // the pacing asked for, per frame
    // Byte counts of every FrameSent notice since the fixture began: collect() rebuilds it from
    // the mailbox, which is never emptied.
    std::vector<int64_t> frames;
    std::shared_ptr<VideoEmitter> emitter;
    test::LogCapture log;

    // A transport with no queue or network: it only records what it is handed, so collect() can
    // read each hand-over.
    std::shared_ptr<test::FakeTransport> receiver = std::make_shared<test::FakeTransport>("127.0.0.2");
    std::shared_ptr<SessionRouter> route =
        std::make_shared<SessionRouter>(std::vector<SessionRouter::TransportPtr>{receiver}, std::set<std::string>{"127.0.0.2"});
    std::shared_ptr<test::RecordingMailbox> mailbox = std::make_shared<test::RecordingMailbox>();

    void SetUp() override {
        emitter = std::make_shared<VideoEmitter>(sim, emitQueue);
        emitter->attach(route, mailbox);
    }
    // What the receiver's transport and the mailbox got since the last look.
    void collect() {
        for (const auto& frame : receiver->frames()) {
            sent.insert(sent.end(), frame.datagrams->begin(), frame.datagrams->end());
            pauseEvery.push_back(frame.pauseEvery);
        }
        // Cleared so that the next collect() sees only later frames, while sent keeps what was
        // gathered before.
        receiver->clearSent();
        frames.clear();
        for (const auto& n : mailbox->all<RunNotice::FrameSent>()) frames.push_back(n.bytes);
    }
    void emit(size_t bytes, bool key, MonoTime capture = {}, MonoTime encode = {}) {
        EncodedAccessUnit u;
        u.annexB.assign(bytes, 7);
        u.keyframe = key;
        u.captureTime = capture;
        u.submitTime = capture;
        u.encodeTime = encode;
        u.width = 1920;
        u.height = 1080;
        u.dirty = {{1, 2, 3, 4}};
        emitter->frameEncoded(std::move(u));
        // Runs every queued task so the frame has gone out before collect() reads the transport.
        sim->runUntilIdle();
        collect();
    }
};
// Bytes that make exactly n datagrams with one dirty rectangle (34-byte metadata).
size_t bytesFor(size_t n) { return (1176 - 34) + (n - 1) * 1176; }
}  // namespace

TEST_F(EmitterFixture, KeyframesOfMoreThan16DatagramsArePacedEvery16OtherFramesOfMoreThan80Every48) {
    struct Case {
        size_t datagrams;
        bool keyframe;
        size_t pauseEvery;
    };
    // Each limit is tried from both sides: a keyframe of 16 datagrams is not paced and one of 17
    // is paced every 16; a non-keyframe stays unpaced up to 80 and is paced every 48 from 81,
    // where 0 stands for no pacing.
    for (const Case& c : {Case{1, true, 0}, Case{16, true, 0}, Case{17, true, 16}, Case{150, true, 16}, Case{17, false, 0},
                          Case{80, false, 0}, Case{81, false, 48}, Case{150, false, 48}}) {
        sent.clear();
        pauseEvery.clear();
        emit(bytesFor(c.datagrams), c.keyframe);
        EXPECT_EQ(sent.size(), c.datagrams);
        EXPECT_EQ(pauseEvery, std::vector<size_t>{c.pauseEvery}) << c.datagrams << " datagrams, one hand-over";
    }
}

TEST_F(EmitterFixture, FramesAreNumberedAndCountedAndCarryTheirMetadata) {
    emit(100, true, MonoTime(1000us), MonoTime(3000us));
    // A unit of zero bytes still yields one datagram.
    emit(0, false);
    ASSERT_EQ(sent.size(), 2u);
    auto first = P::readHeader(sent[0].view());
    auto second = P::readHeader(sent[1].view());
    // Frame ids start at 1, and the header's timestamp is the capture time in microseconds, 1000.
    EXPECT_EQ(first->frameId, 1u);
    EXPECT_EQ(second->frameId, 2u);
    EXPECT_EQ(first->timestampUs, 1000u);
    EXPECT_EQ(sent[0].data()[24], 2) << "h264";
    EXPECT_EQ(sent[0].data()[25], 7) << "keyframe with parameter sets";
    EXPECT_EQ(*P::leUInt16(sent[0].view(), 26), 1920);
    EXPECT_EQ(sent[0].data()[32], 1) << "one dirty rectangle";
    // Each frame here is one datagram, so each FrameSent count equals its whole datagram's size,
    // header and metadata included.
    EXPECT_EQ(frames, (std::vector<int64_t>{int64_t(sent[0].size()), int64_t(sent[1].size())}));

    // Each frame says what its own unit says: an HEVC frame encoded at 4K
    // with no changed rectangle, whatever came before or after it.
    EncodedAccessUnit other;
    other.annexB.assign(50, 7);
    other.width = 3840;
    other.height = 2160;
    other.codec = CodecChoice::hevc;
    emitter->frameEncoded(std::move(other));
    sim->runUntilIdle();
    collect();
    // sent still holds the first two frames, so this one is at index 2.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].data()[24], 1) << "hevc";
    EXPECT_EQ(*P::leUInt16(sent[2].view(), 26), 3840);
    EXPECT_EQ(*P::leUInt16(sent[2].view(), 28), 2160);
    EXPECT_EQ(sent[2].data()[32], 0) << "no dirty rectangle";
}

TEST_F(EmitterFixture, LatencyLineAtMostEveryTwoSecondsAndEmitLineOnSchedule) {
    // Moves the clock so that times set 80 ms and 10 ms before now do not fall before its start.
    sim->advance(10s);
    const MonoTime now = sim->now();
    emit(10, false, now - 80ms, now - 10ms);  // capture to output 70 ms
    // A second frame just as late, still within two seconds, must not write a second latency line.
    emit(10, false, now - 80ms, now - 10ms);
    EXPECT_EQ(log.count("Telvoria LAT>50 cap→enc=0.0 enc→out=70.0 enc→snd=10.0"), 1u);
    // Past the two-second spacing, a frame 60 ms late writes the next line.
    sim->advance(2001ms);
    emit(10, false, sim->now() - 60ms, sim->now());
    EXPECT_EQ(log.count("Telvoria LAT>50"), 2u);
    // Three frames came before, so the loop index equals the frame id; of frames 4 to 30 only
    // frame 30, a keyframe, gets the emit line.
    for (int i = 4; i <= 30; ++i) emit(10, i == 30);
    EXPECT_TRUE(log.contains("Telvoria: emit frameId=30 key=true frags=1 bytes="));
    EXPECT_EQ(log.count("Telvoria: emit frameId="), 1u);
}
