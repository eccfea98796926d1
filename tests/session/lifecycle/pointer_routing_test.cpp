// The session's pointer: positions and shapes of the run's tracker reach the
// receivers as datagrams, a CURSOR_SHAPE_REQUEST brings the same shape back,
// the pointer scale follows CAPS and every change (twice, 80 ms apart), the
// test-pattern layout, and one tracker per run.

#include "SessionFixture.h"

using namespace telvoria;
using namespace telvoria::test;
using P::DatagramType;

namespace {

// What drain() sorts the peer's datagrams into: cursor positions and shape fragments by header
// type, and every datagram that parses as a sender control message.
struct Received {
    std::vector<Bytes> positions;
    std::vector<Bytes> shapeFragments;
    std::vector<P::SenderControl> controls;
};

struct CursorFixture : SessionFixture {
    FakePeer& peer = peerA;

    // Starts a one-receiver run at 1920×1080 in fit mode, waits up to 3 s of simulated time in 20
    // ms steps for it to run, then takes the first datagram and requires it to be HELLO, so later
    // drains begin after the greeting.
    void startRunning(bool testPattern = false) {
        onMain([&] { session->start({"127.0.0.2"}, 1920, 1080, testPattern ? RunSource::testPattern : RunSource::screen, DisplayFitMode::fit); });
        ASSERT_TRUE(advanceUntil([&] { return session->state().isRunning.get(); }, 20ms, 3s));
        const auto first = peer.receive();
        ASSERT_TRUE(first);
        const auto hello = P::acceptFromSender(*first);
        ASSERT_TRUE(hello && hello->subtype == ControlSubtype::hello) << "HELLO comes first";
    }
    // Everything the peer got so far, once the session's queues have run out of work.
    Received drain() {
        // Lets the queued sends reach the peer first; the loop then empties the peer, so each
        // drain sees only what arrived since the last one, and a bare drain() call throws earlier
        // traffic away.
        sim->runUntilIdle();
        Received r;
        while (auto bytes = peer.receive()) {
            const auto header = P::readHeader(*bytes);
            // A datagram without a readable header is dropped here and lands in no list.
            if (!header) continue;
            if (header->type == uint8_t(DatagramType::cursorPosition)) r.positions.push_back(*bytes);
            if (header->type == uint8_t(DatagramType::cursorShape)) r.shapeFragments.push_back(*bytes);
            if (auto m = P::acceptFromSender(*bytes)) r.controls.push_back(*m);
        }
        return r;
    }
    // The percent of each SET_CURSOR_SCALE in arrival order; a change sent twice in one drain
    // shows as two entries, e.g. {100, 100}.
    static std::vector<int> scalePercents(const Received& r) {
        std::vector<int> out;
        for (const auto& m : r.controls) {
            if (m.subtype == ControlSubtype::setCursorScale) out.push_back(m.cursorScalePercent);
        }
        return out;
    }
};

// Little-endian signed 32-bit read; the caller keeps offset + 3 inside the buffer. Bytes 64 00 00
// 00 give 100.
int32_t i32At(const Bytes& b, size_t offset) {
    return int32_t(uint32_t(b[offset]) | uint32_t(b[offset + 1]) << 8 | uint32_t(b[offset + 2]) << 16 |
                   uint32_t(b[offset + 3]) << 24);
}

}  // namespace

TEST_F(CursorFixture, ThePointerReachesTheReceiverAsPositionsAndShapes) {
    startRunning();
    EXPECT_EQ(pointers->lastDisplayID, 7u) << "visible over the captured display only";
    // 250 ms of simulated time is enough for at least one position datagram.
    sim->advance(250ms);  // one keepalive
    const Received r = drain();
    ASSERT_FALSE(r.positions.empty());
    const Bytes& p = r.positions.back();
    ASSERT_EQ(p.size(), 40u);
    EXPECT_EQ(i32At(p, 24), 100) << "the fake pointer's place, on a 1:1 layout";
    EXPECT_EQ(i32At(p, 28), 50);
    EXPECT_EQ(i32At(p, 32), 1) << "shape id";
    EXPECT_EQ(p[36], 1) << "visible";
    ASSERT_EQ(r.shapeFragments.size(), 1u) << "an 8 x 8 image fits one datagram";
    const Bytes& shape = r.shapeFragments.front();
    // 24 header bytes, 16 more, then 8×8 pixels at 4 bytes each: 24 + 16 + 256 = 296, with the
    // pixels from byte 40.
    EXPECT_EQ(shape.size(), 24u + 16u + 8u * 8u * 4u);
    EXPECT_EQ(Bytes(shape.begin() + 40, shape.end()), pointers->lastSource->current->bgra);

    // A receiver that lost the shape asks again: same id, same bytes.
    peer.replyToLast(P::buildCursorShapeRequest(1));
    const auto shapes = drain().shapeFragments;
    ASSERT_EQ(shapes.size(), 1u);
    // Bytes 8 to 11 hold the shape id (the last test reads it there), and everything from byte 24
    // on must match; bytes 12 to 23 are not compared.
    EXPECT_EQ(Bytes(shapes[0].begin() + 8, shapes[0].begin() + 12), Bytes(shape.begin() + 8, shape.begin() + 12));
    EXPECT_EQ(Bytes(shapes[0].begin() + 24, shapes[0].end()), Bytes(shape.begin() + 24, shape.end()));

    onMain([&] { session->stop(StopReason::user()); });
    // The stop needs this time to finish; the first drain discards what came before it, so the
    // second one sees only the following second.
    sim->advance(300ms);
    ASSERT_TRUE(until([&] { return !stopping(); }));
    drain();
    sim->advance(1s);
    EXPECT_TRUE(drain().positions.empty()) << "no pointer after the stop";
    EXPECT_FALSE(pointers->lastSource->monitoring());
}

TEST_F(CursorFixture, TheScaleFollowsCapsAndEachChangeTwice80MsApart) {
    // A stored 1.5 is sent as 150 once CAPS arrives.
    settings->set("telvoria.cursorScale", 1.5);
    startRunning();
    peer.replyToLast(P::buildCaps("tv-1", 1));
    EXPECT_EQ(scalePercents(drain()), (std::vector<int>{150}));

    // 3.0 is above the 2.5 ceiling: it is stored as 2.5 and sent as 250 at once, and the second
    // copy comes exactly 80 ms later, none at 79 ms.
    onMain([&] { session->setCursorScale(3.0f); });
    EXPECT_EQ(settings->getDouble("telvoria.cursorScale"), 2.5);
    EXPECT_TRUE(log.contains("Telvoria SET_CURSOR_SCALE pct=250 scale=2.5 → [127.0.0.2]"));
    EXPECT_EQ(scalePercents(drain()), (std::vector<int>{250}));
    sim->advance(79ms);
    EXPECT_TRUE(scalePercents(drain()).empty());
    sim->advance(1ms);
    EXPECT_EQ(scalePercents(drain()), (std::vector<int>{250}));

    onMain([&] { session->setCursorScale(0.5f); });
    sim->advance(80ms);
    // 0.5 is raised to 1.0; after a full 80 ms both copies fall into one drain.
    EXPECT_EQ(scalePercents(drain()), (std::vector<int>{100, 100}));
    EXPECT_EQ(settings->getDouble("telvoria.cursorScale"), 1.0);
    onMain([&] { session->setCursorScale(1.1f); });
    EXPECT_EQ(settings->getDouble("telvoria.cursorScale"), 1.1) << "stored as the decimal the user chose";
    EXPECT_TRUE(log.contains("Telvoria SET_CURSOR_SCALE pct=110 scale=1.1 → [127.0.0.2]"));
}

TEST_F(CursorFixture, TheStoredScaleIsClampedWhenRead) {
    // Reads clamp to [1.0, 2.5]; a missing or non-numeric value reads as 1.0, and percent() clamps
    // as well, so 7.0 gives 250.
    const std::vector<std::pair<double, float>> cases = {{0.5, 1.0f}, {3.0, 2.5f}, {1.75, 1.75f}};
    for (auto [stored, read] : cases) {
        settings->set("telvoria.cursorScale", stored);
        EXPECT_EQ(PointerScaleStore(settings).scale(), read) << stored;
    }
    settings->remove("telvoria.cursorScale");
    EXPECT_EQ(PointerScaleStore(settings).scale(), 1.0f);
    settings->set("telvoria.cursorScale", "big");
    EXPECT_EQ(PointerScaleStore(settings).scale(), 1.0f);
    EXPECT_EQ(PointerScaleStore::percent(2.5f), 250);
    EXPECT_EQ(PointerScaleStore::percent(7.0f), 250);
}

TEST_F(CursorFixture, TestPatternRunsMapTheMainScreenFittedIntoTheFrame) {
    screens->display = CaptureDisplay{9, {2880, 1800}};
    startRunning(/*testPattern=*/true);
    // The pattern is encoded at 3840 x 2160: the 2880 x 1800 screen scaled by 1.2.
    EXPECT_TRUE(log.contains("Telvoria cursor layout (test pattern): 2880×1800px → 3840×2160"));
    ASSERT_TRUE(pointers->lastLayout);
    // 2880 × 1.2 = 3456 wide and 1800 × 1.2 = 2160 high, centred in 3840: (3840 − 3456) / 2 = 192.
    EXPECT_EQ(pointers->lastLayout->contentX, 192);
    EXPECT_EQ(pointers->lastLayout->contentW, 3456);
    EXPECT_EQ(pointers->lastDisplayID, 9u);

    // Refitting into 1920×1080: 1080 / 1800 = 0.6, 2880 × 0.6 = 1728 wide, (1920 − 1728) / 2 = 96.
    onMain([&] { session->pointer().installCursorForMainScreen(1920, 1080, {}); });
    const ContentLayout& l = *pointers->lastLayout;
    EXPECT_EQ(l.sourceWidth, 2880);
    EXPECT_EQ(l.sourceHeight, 1800);
    EXPECT_EQ(l.contentX, 96);
    EXPECT_EQ(l.contentY, 0);
    EXPECT_EQ(l.contentW, 1728);
    EXPECT_EQ(l.contentH, 1080);
    EXPECT_DOUBLE_EQ(l.scaleX, 0.6);
    EXPECT_EQ(pointers->made, 2);
}

TEST_F(CursorFixture, EachRunHasItsOwnTrackerAndIdsStartAgain) {
    startRunning();
    auto firstSource = pointers->lastSource;
    onMain([&] { session->stop(StopReason::user()); });
    sim->advance(300ms);
    ASSERT_TRUE(until([&] { return !stopping(); }));
    EXPECT_FALSE(firstSource->monitoring());
    drain();

    // A second run gets a new tracker: the fake has made two, the source differs, and the first
    // shape id read at byte 8 is 1 again.
    startRunning();
    EXPECT_EQ(pointers->made, 2);
    EXPECT_NE(pointers->lastSource, firstSource);
    sim->runUntilIdle();
    const Received r = drain();
    ASSERT_FALSE(r.shapeFragments.empty());
    EXPECT_EQ(i32At(r.shapeFragments.front(), 8), 1) << "a new tracker counts from 1 again";
}
