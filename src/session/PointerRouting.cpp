#include "session/PointerRouting.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/Check.h"
#include "core/Log.h"
#include "protocol/CursorPacketizer.h"
#include "protocol/MediaDatagrams.h"
#include "protocol/ControlMessages.h"

namespace telvoria {

namespace {

// The shortest text that reads back as the same float, with ".0" on whole
// numbers: 1 -> "1.0", 1.5 -> "1.5".
std::string scaleText(float scale) {
    char buf[32];
    const auto written = std::to_chars(buf, buf + sizeof buf, scale);
    std::string text(buf, written.ptr);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string joined(const std::vector<std::string>& hosts) {
    std::string text;
    for (const auto& h : hosts) text += (text.empty() ? "" : ",") + h;
    return text;
}

}  // namespace

PointerRouting::PointerRouting(Environment env) : env_(std::move(env)), scaleStore_(env_.settings) {}

void PointerRouting::pointerMoved(const PointerPosition& p) {
    auto d = env_.destinations.lock();
    if (!d) return;
    d->sendAll(MediaDatagrams::cursorPosition({p.x, p.y, p.shapeId, p.visible, p.timestampUs}));
}

void PointerRouting::pointerShapeChanged(const PointerShape& shape) {
    auto d = env_.destinations.lock();
    if (!d) return;
    const auto packets = CursorPacketizer::shapePackets(
        {shape.id, shape.hotX, shape.hotY, shape.width, shape.height, env_.clock->monotonicUs()}, *shape.bgra);
    for (const Datagram& packet : packets) d->sendAll(packet);
}

void PointerRouting::startCursor(const ContentLayout& layout, std::optional<uint32_t> displayID) {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    stopCursor();
    if (!env_.trackers) return;
    auto tracker = env_.trackers->make(layout, displayID);
    if (!tracker) return;
    tracker_ = std::move(tracker);
    tracker_->start(weak_from_this());
}

void PointerRouting::installCursorForMainScreen(int destW, int destH) {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    PixelSize source{destW, destH};
    std::optional<uint32_t> displayID;
    if (env_.screens) {
        const auto picked = env_.screens->mainDisplay();
        if (const auto* display = std::get_if<CaptureDisplay>(&picked)) {
            source = display->size;
            displayID = display->displayID;
        }
    }
    const ContentLayout layout = computeLayout(source, {destW, destH}, DisplayFitMode::fit).layout;
    Log::line("Telvoria cursor layout (test pattern): " + std::to_string(source.width) + "×" +
              std::to_string(source.height) + "px → " + std::to_string(destW) + "×" + std::to_string(destH));
    startCursor(layout, displayID);
}

void PointerRouting::stopCursor() {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    if (tracker_) tracker_->stop();
    tracker_.reset();
}

void PointerRouting::resendShape() {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    if (tracker_) tracker_->resendLastShape();
}

void PointerRouting::setCursorScale(float scale) {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    scaleStore_.setScale(scale);
    sendCursorScaleAll();
    std::weak_ptr<PointerRouting> weak = weak_from_this();
    env_.mainQueue->postAfter(kScaleRepeatDelay, [weak] {
        if (auto self = weak.lock()) self->sendCursorScaleAll();
    });
}

Datagram PointerRouting::scaleMessage(float scale) const {
    return Datagram(
        TelvoriaProtocol::buildSetCursorScale(PointerScaleStore::percent(scale), env_.clock->monotonicUs()));
}

void PointerRouting::sendCursorScaleAll() {
    const float scale = scaleStore_.scale();
    auto destinations = env_.destinations.lock();
    const auto hosts = destinations ? destinations->sendToEnabledOrAll(scaleMessage(scale)) : std::vector<std::string>{};
    Log::line("Telvoria SET_CURSOR_SCALE pct=" + std::to_string(PointerScaleStore::percent(scale)) +
              " scale=" + scaleText(scale) + " → [" + joined(hosts) + "]");
}

void PointerRouting::sendCursorScale(const std::string& host) {
    if (auto destinations = env_.destinations.lock()) destinations->sendTo(host, scaleMessage(scaleStore_.scale()));
}

}  // namespace telvoria
