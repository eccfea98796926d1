#pragma once
// The receiver's pointer, as a television keeps it: the latest position, the
// shapes by id (rebuilt from their fragments), a CURSOR_SHAPE_REQUEST when a
// position names a shape that never arrived, and the pointer drawn at the
// received scale over a picture. Everything from the network is bounded: at
// most 64 shapes and 4 shapes in reassembly are kept, images of at most
// 256 x 256 pixels, a request at most every 200 ms.

#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "core/Bytes.h"

namespace telvoria::receiver {

struct CursorPosition {
    int32_t x = 0;
    int32_t y = 0;
    uint32_t shapeId = 0;
    bool visible = false;
    uint64_t timestampUs = 0;
};

struct CursorShape {
    uint32_t id = 0;
    uint16_t hotX = 0;
    uint16_t hotY = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    Bytes bgra;  // premultiplied B G R A
};

class CursorSink {
public:
    static constexpr uint64_t kShapeRequestSpacingUs = 200'000;
    static constexpr size_t kMaxShapes = 64;
    static constexpr size_t kMaxPartials = 4;
    static constexpr int kMaxSide = 256;
    static constexpr size_t kMaxTrail = 4096;
    static constexpr size_t kMaxLatencySamples = 1'000'000;

    struct PositionResult {
        bool requestShape = false;  // the shape it names is unknown: send CURSOR_SHAPE_REQUEST
        bool visibilityChanged = false;
    };
    // One CURSOR_POSITION datagram at nowUs.
    PositionResult pushPosition(ByteView datagram, uint64_t nowUs);
    // One CURSOR_SHAPE datagram; the shape's id when it completed a shape.
    std::optional<uint32_t> pushShapeFragment(ByteView datagram);
    void setScalePercent(int percent) { scalePercent_ = percent; }
    // Another sender's stream begins: its shape ids mean other images.
    void newStream() {
        shapes_.clear();
        shapeOrder_.clear();
        partials_.clear();
        partialOrder_.clear();
        last_.reset();
        lastRequestUs_.reset();
    }
    int scalePercent() const { return scalePercent_; }

    // Draws the pointer, when it is visible and its shape known, over an RGB
    // picture (R, G, B bytes, rows of width x 3 bytes), scaled about its hot
    // spot.
    void drawOnto(uint8_t* rgb, int width, int height) const;

    std::optional<CursorPosition> lastPosition() const { return last_; }
    const CursorShape* shape(uint32_t id) const;
    // Shapes completed so far: a change tells a watcher an image may have changed.
    int shapesReceived() const { return shapesReceived_; }
    nlohmann::json summary() const;

private:
    struct Partial {
        uint16_t count = 0;
        size_t received = 0;
        std::vector<std::optional<Bytes>> fragments;
    };
    bool complete(uint32_t frameId, Partial& partial);
    void keep(CursorShape shape);

    std::optional<CursorPosition> last_;
    std::map<uint32_t, CursorShape> shapes_;
    std::deque<uint32_t> shapeOrder_;  // oldest first, to forget the oldest
    std::map<uint32_t, Partial> partials_;
    std::deque<uint32_t> partialOrder_;
    std::optional<uint64_t> lastRequestUs_;
    int scalePercent_ = 100;

    int positions_ = 0;
    int hiddenPositions_ = 0;
    int shapesReceived_ = 0;
    int shapeRequests_ = 0;
    int malformed_ = 0;
    std::vector<uint32_t> shapeIds_;  // distinct, in order of arrival
    nlohmann::json shapeList_ = nlohmann::json::array();
    nlohmann::json trail_ = nlohmann::json::array();  // each change of place, shape or visibility
    std::vector<double> latencyMs_;
};

}  // namespace telvoria::receiver
