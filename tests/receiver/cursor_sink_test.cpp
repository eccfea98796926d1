// The reference receiver's pointer: shapes rebuilt from fragments in any
// order, the request for a shape that never came (spaced), bounds on what
// the network sends, and the pointer drawn over a snapshot at its scale.

#include <gtest/gtest.h>

#include "CursorSink.h"
#include "protocol/CursorPacketizer.h"
#include "protocol/MediaDatagrams.h"

using namespace telvoria;
using namespace telvoria::receiver;

namespace {

// Builds w × h pixels of one colour, four bytes per pixel in blue, green, red, alpha order.
Bytes solid(int w, int h, uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
    Bytes out;
    for (int i = 0; i < w * h; ++i) out.insert(out.end(), {b, g, r, a});
    return out;
}

// Splits one shape into its datagrams; the hot spot defaults to the top-left pixel.
std::vector<Datagram> shapeDatagrams(uint32_t id, uint16_t w, uint16_t h, const Bytes& bgra, uint16_t hotX = 0,
                                     uint16_t hotY = 0) {
    return CursorPacketizer::shapePackets({id, hotX, hotY, w, h, 5}, bgra);
}

Datagram position(int32_t x, int32_t y, uint32_t shapeId, bool visible, uint64_t timestampUs) {
    return MediaDatagrams::cursorPosition({x, y, shapeId, visible, timestampUs});
}

TEST(CursorSink, RebuildsShapesFromFragmentsInAnyOrder) {
    CursorSink sink;
    // Each byte is i × 7 modulo 256, so a fragment placed at the wrong offset would change the
    // rebuilt pixels.
    Bytes pixels(32 * 32 * 4);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7);
    auto datagrams = shapeDatagrams(9, 32, 32, pixels, 4, 5);
    ASSERT_EQ(datagrams.size(), 4u);
    // Fragment 1 arrives twice and fragment 2 not at all. Until the set is whole, the sink returns
    // no id.
    for (size_t i : {3, 1, 1, 0}) EXPECT_FALSE(sink.pushShapeFragment(datagrams[i].view()));
    EXPECT_EQ(sink.shape(9), nullptr) << "one fragment still missing";
    // The last missing fragment completes the shape, and the call returns its id.
    EXPECT_EQ(sink.pushShapeFragment(datagrams[2].view()), 9u);
    const CursorShape* shape = sink.shape(9);
    ASSERT_NE(shape, nullptr);
    EXPECT_EQ(shape->bgra, pixels);
    EXPECT_EQ(shape->hotX, 4);
    EXPECT_EQ(shape->hotY, 5);
    EXPECT_EQ(sink.summary()["shapeIds"], nlohmann::json({9}));
}

TEST(CursorSink, AsksForAnUnknownShapeAtMostEvery200Ms) {
    CursorSink sink;
    // Every position names shape 3 and is stamped 1000 µs. requestShape tells whether the sink
    // asks for that shape now.
    auto asks = [&](uint64_t nowUs) { return sink.pushPosition(position(1, 2, 3, true, 1000).view(), nowUs).requestShape; };
    EXPECT_TRUE(asks(1'000));
    // 149 ms after the first request is too soon to ask again.
    EXPECT_FALSE(asks(150'000));
    // 200 ms after the first request, the sink asks once more.
    EXPECT_TRUE(asks(201'000));
    for (const auto& d : shapeDatagrams(3, 2, 2, solid(2, 2, 1, 2, 3, 255))) sink.pushShapeFragment(d.view());
    // Once the shape is known, no request is made.
    EXPECT_FALSE(asks(900'000));
    EXPECT_TRUE(sink.pushPosition(position(1, 2, 3, false, 1000).view(), 900'000).visibilityChanged);
    const auto s = sink.summary();
    EXPECT_EQ(s["shapeRequests"], 2);
    EXPECT_EQ(s["positions"], 5);
    EXPECT_EQ(s["trail"].size(), 2u) << "the place never changed, the visibility did once";
    // Receive time minus stamp for the five positions is 0, 149, 200, 899 and 899 ms, whose median
    // is 200.
    EXPECT_NEAR(s["positionToReceiveMsMedian"].get<double>(), 200.0, 0.01);
}

TEST(CursorSink, DropsWhatNoSenderWouldSend) {
    CursorSink sink;
    // Larger than 256 pixels, a block that lies about the id, a short position.
    for (const auto& d : shapeDatagrams(1, 257, 1, solid(257, 1, 0, 0, 0, 255))) sink.pushShapeFragment(d.view());
    auto lying = shapeDatagrams(2, 1, 1, solid(1, 1, 0, 0, 0, 255)).front().toBytes();
    // Byte 24 is the first byte past the header. Overwriting it makes the shape block disagree
    // with the datagram that carries it.
    lying[24] = 7;
    sink.pushShapeFragment(lying);
    auto truncated = shapeDatagrams(4, 2, 2, solid(2, 2, 0, 0, 0, 255)).front().toBytes();
    truncated.pop_back();
    sink.pushShapeFragment(truncated);
    // A position cut to 39 bytes is counted as malformed and adds no position.
    sink.pushPosition(ByteView(position(0, 0, 1, true, 0).data(), 39), 0);
    EXPECT_EQ(sink.shape(1), nullptr);
    EXPECT_EQ(sink.shape(2), nullptr);
    EXPECT_EQ(sink.shape(4), nullptr);
    EXPECT_EQ(sink.summary()["malformed"], 4);
    EXPECT_EQ(sink.summary()["positions"], 0);

    // Only the newest shapes are kept.
    for (uint32_t id = 100; id < 100 + CursorSink::kMaxShapes + 5; ++id) {
        for (const auto& d : shapeDatagrams(id, 1, 1, solid(1, 1, 0, 0, 0, 255))) sink.pushShapeFragment(d.view());
    }
    EXPECT_EQ(sink.shape(100), nullptr);
    EXPECT_NE(sink.shape(100 + CursorSink::kMaxShapes + 4), nullptr);
}

TEST(CursorSink, DrawsThePointerAtItsScaleOverTheSnapshot) {
    constexpr int kW = 20, kH = 20;
    auto pixelAt = [](const Bytes& rgb, int x, int y) {
        const size_t i = (size_t(y) * kW + size_t(x)) * 3;
        return std::vector<int>{rgb[i], rgb[i + 1], rgb[i + 2]};
    };
    CursorSink sink;
    // A 2 x 2 pointer: opaque red on top, half-transparent white (premultiplied) below; hot spot at its top-left.
    Bytes pixels = solid(2, 1, 0, 0, 255, 255);
    const Bytes half = solid(2, 1, 128, 128, 128, 128);
    pixels.insert(pixels.end(), half.begin(), half.end());
    for (const auto& d : shapeDatagrams(6, 2, 2, pixels)) sink.pushShapeFragment(d.view());
    // At 200 % each source pixel covers 2 × 2 target pixels. The 2 × 2 pointer drawn at (10, 10)
    // therefore covers x and y from 10 to 13: red in rows 10–11, the half-transparent row in rows
    // 12–13.
    sink.setScalePercent(200);
    sink.pushPosition(position(10, 10, 6, true, 0).view(), 0);

    Bytes rgb(kW * kH * 3, 0);
    sink.drawOnto(rgb.data(), kW, kH);
    EXPECT_EQ(pixelAt(rgb, 10, 10), (std::vector<int>{255, 0, 0}));
    EXPECT_EQ(pixelAt(rgb, 13, 11), (std::vector<int>{255, 0, 0})) << "twice as large";
    EXPECT_EQ(pixelAt(rgb, 13, 13), (std::vector<int>{128, 128, 128})) << "over black";
    EXPECT_EQ(pixelAt(rgb, 14, 10), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(pixelAt(rgb, 9, 10), (std::vector<int>{0, 0, 0}));

    Bytes grey(kW * kH * 3, 100);
    sink.drawOnto(grey.data(), kW, kH);
    // The blend gives 128 + 100 × 127 / 255 ≈ 177.8, which rounds to 178.
    EXPECT_EQ(pixelAt(grey, 12, 12), (std::vector<int>{178, 178, 178})) << "128 + 100 x 127 / 255";

    sink.pushPosition(position(10, 10, 6, false, 0).view(), 0);
    Bytes hidden(kW * kH * 3, 0);
    sink.drawOnto(hidden.data(), kW, kH);
    EXPECT_EQ(hidden, Bytes(kW * kH * 3, 0)) << "a hidden pointer is not drawn";

    // At (−1, 19) the 4 × 4 pointer spans x from −1 to 2 and y from 19 to 22. Only its first red
    // row, from x 0 to 2, lands inside the 20 × 20 picture, and the buffer is still all black from
    // the hidden draw.
    sink.pushPosition(position(-1, 19, 6, true, 0).view(), 0);
    sink.drawOnto(hidden.data(), kW, kH);  // half off the picture: clipped, not a crash
    EXPECT_EQ(pixelAt(hidden, 0, 19), (std::vector<int>{255, 0, 0}));
}

}  // namespace
