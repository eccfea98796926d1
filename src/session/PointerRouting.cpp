/*
 * Sends the pointer's position and shape to receivers and keeps its scale. startCursor builds a
 * tracker from env_.trackers for a layout and hands it a PointerDatagrams. That sink sends each
 * position as one datagram and each shape as packets to every transport of the route. stopCursor
 * drops the tracker and the sink. The scale is kept in PointerScaleStore and sent as
 * SET_CURSOR_SCALE, either to all enabled transports or to one host. Most methods check that they
 * run on the main queue.
 */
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
    // to_chars gives "1" for 1.0f, so a text with neither a point nor an exponent gets ".0". A
    // text with an exponent is left as it is.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string joined(const std::vector<std::string>& hosts) {
    std::string text;
    // Comma-joined with no spaces: {"a","b"} gives "a,b", and an empty list gives empty text.
    for (const auto& h : hosts) text += (text.empty() ? "" : ",") + h;
    return text;
}

}  // namespace

void PointerDatagrams::pointerMoved(const PointerPosition& p) {
    // Without a live route the position is dropped and nothing is queued.
    if (auto route = route_.lock()) {
        route->sendAll(MediaDatagrams::cursorPosition({p.x, p.y, p.shapeId, p.visible, wireMicros(p.time)}));
    }
}

void PointerDatagrams::pointerShapeChanged(const PointerShape& shape) {
    auto route = route_.lock();
    if (!route) return;
    // The shape's bitmap is split into packets stamped with the clock's current time.
    const auto packets = CursorPacketizer::shapePackets(
        {shape.id, shape.hotX, shape.hotY, shape.width, shape.height, wireMicros(clock_->now())}, *shape.bgra);
    for (const Datagram& packet : packets) route->sendAll(packet);
}

PointerRouting::PointerRouting(Environment env) : env_(std::move(env)), scaleStore_(env_.settings) {}


void PointerRouting::startCursor(const ContentLayout& layout, std::optional<uint32_t> displayID,
                                 std::weak_ptr<const SessionRouter> route) {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    stopCursor();
    // The route is kept even when no tracker can be made, so scale messages still reach receivers.
    route_ = route;
    if (!env_.trackers) return;
    auto tracker = env_.trackers->make(layout, displayID);
    if (!tracker) return;
    tracker_ = std::move(tracker);
    // Each start makes a fresh sink, and stopCursor releases it together with the tracker.
    datagrams_ = std::make_shared<PointerDatagrams>(env_.clock, route);
    tracker_->start(datagrams_);
}

void PointerRouting::installCursorForMainScreen(int destW, int destH, std::weak_ptr<const SessionRouter> route) {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    PixelSize source{destW, destH};
    std::optional<uint32_t> displayID;
    // Without screens, or when the main display pick is not a CaptureDisplay, the source is the
    // destination size. For example, 1920×1080 then maps one to one onto 1920×1080.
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
    startCursor(layout, displayID, std::move(route));
}

void PointerRouting::stopCursor() {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    if (tracker_) tracker_->stop();
    tracker_.reset();
    datagrams_.reset();
    route_.reset();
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
    // A second send follows after kScaleRepeatDelay. It reads the store again, so it carries
    // whatever scale is current by then, and it is skipped if the routing is gone.
    env_.mainQueue->postAfter(kScaleRepeatDelay, [weak] {
        if (auto self = weak.lock()) self->sendCursorScaleAll();
    });
}

Datagram PointerRouting::scaleMessage(float scale) const {
    return Datagram(
        TelvoriaProtocol::buildSetCursorScale(PointerScaleStore::percent(scale), wireMicros(env_.clock->now())));
}

void PointerRouting::sendCursorScaleAll() {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    const float scale = scaleStore_.scale();
    std::vector<std::string> hosts;
    // With no live route nothing is sent, but the line is still logged with an empty host list.
    if (auto route = route_.lock()) {
        const Datagram message = scaleMessage(scale);
        // Every transport from enabledOrAll gets the same message, built once with one timestamp.
        for (const auto& transport : route->enabledOrAll()) {
            transport->send(message);
            hosts.push_back(transport->remoteHost());
        }
    }
    Log::line("Telvoria SET_CURSOR_SCALE pct=" + std::to_string(PointerScaleStore::percent(scale)) +
              " scale=" + scaleText(scale) + " → [" + joined(hosts) + "]");
}

void PointerRouting::sendCursorScale(const std::string& host) {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    if (auto route = route_.lock()) route->sendTo(host, scaleMessage(scaleStore_.scale()));
}

}  // namespace telvoria
