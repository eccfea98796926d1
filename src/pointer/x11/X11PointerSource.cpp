/*
 * Implements PointerSource on two X connections opened by open. Events are selected and read on
 * the events connection, which the X11EventLoop owns, while location, screens and image make round
 * trips on the requests connection. handleEvent records what arrives (pending raw motion, the
 * latest cursor serial, a stale monitor list), and eventsRead turns a batch's pending motion into
 * one onMotion call. The available features are fixed once in open: the XInput opcode enables
 * motion, the XFixes first event enables cursor images and serials, and the RandR first event
 * enables monitor refreshes. The PointerSource and EventSink methods assert that they run on the
 * loop.
 */
#include "X11PointerSource.h"

#include <xcb/randr.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <cstdlib>

#include "x11/X11Monitors.h"
#include "core/Check.h"
#include "core/Log.h"

namespace telvoria {

namespace {

// Returns the extension's base event code on this connection, or nothing when the server lacks the
// extension; the extension's event types are offsets from this base.
std::optional<uint8_t> firstEvent(const X11Connection& connection, xcb_extension_t* extension) {
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(connection.get(), extension);
    if (!data || !data->present) return std::nullopt;
    return data->first_event;
}

// XFixes answers a client only after it has asked for a version.
bool hasXFixes(const X11Connection& connection) {
    xcb_connection_t* c = connection.get();
    if (!connection.hasExtension(&xcb_xfixes_id)) return false;
    // Asks for version 5.0, and any reply at all counts as support.
    return xcbReply(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr)) != nullptr;
}

// Raw events for master devices whatever the grabs need XInput 2.1 or later.
bool hasXInput21(const X11Connection& connection) {
    xcb_connection_t* c = connection.get();
    if (!connection.hasExtension(&xcb_input_id)) return false;
    // Asks for 2.2 and accepts any answer of 2.1 or above; for example, a reply of 2.0 gives
    // false.
    auto version = xcbReply(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
    return version && (version->major_version > 2 || (version->major_version == 2 && version->minor_version >= 1));
}

}  // namespace

std::variant<X11PointerSource::Opened, CaptureError> X11PointerSource::open(const std::string& displayName,
                                                                             std::shared_ptr<const Clock> clock) {
    auto requestsOpened = X11Connection::open(displayName);
    if (auto* error = std::get_if<CaptureError>(&requestsOpened)) return *error;
    auto eventsOpened = X11Connection::open(displayName);
    if (auto* error = std::get_if<CaptureError>(&eventsOpened)) return *error;
    auto requests = std::move(std::get<std::unique_ptr<X11Connection>>(requestsOpened));
    auto events = std::move(std::get<std::unique_ptr<X11Connection>>(eventsOpened));

    // XFixes must answer on both connections, because cursor events arrive on the events
    // connection while GetCursorImage goes out on the requests connection.
    const bool xfixes = hasXFixes(*requests) && hasXFixes(*events);
    // Raw motion is selected and read on the events connection only, so only that connection is
    // checked.
    const bool xinput = hasXInput21(*events);
    const std::optional<uint8_t> xinputOpcode =
        xinput ? std::optional<uint8_t>(xcb_get_extension_data(events->get(), &xcb_input_id)->major_opcode)
               : std::nullopt;
    const std::optional<uint8_t> xfixesFirst = xfixes ? firstEvent(*events, &xcb_xfixes_id) : std::nullopt;
    const std::optional<uint8_t> randrFirst = firstEvent(*events, &xcb_randr_id);
    if (randrFirst) {
        xcb_connection_t* c = events->get();
        // The client announces RandR 1.5 before selecting RandR events; the reply itself is not
        // used.
        std::free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    }

    // The events connection moves into the loop, which reads it from here on.
    auto loop = X11EventLoop::start(TELVORIA_BUNDLE_PREFIX ".pointer", std::move(events));
    if (!loop) return CaptureError{CaptureError::Kind::sessionFailed, "pointer thread could not start"};
    // The constructor is private, so shared ownership is built here with new.
    std::shared_ptr<X11PointerSource> source(new X11PointerSource(std::move(requests), loop, std::move(clock)));
    source->xinputOpcode_ = xinputOpcode;
    source->xfixesFirstEvent_ = xfixesFirst;
    source->randrFirstEvent_ = randrFirst;
    source->selectChangeEvents();
    X11EventLoop* rawLoop = loop.get();  // a task runs only while its loop lives
    // The sink is passed as a weak pointer while the source holds the loop through loop_, so the
    // two do not keep each other alive; setEventSink runs on the loop's thread.
    loop->post([rawLoop, weak = std::weak_ptr<X11PointerSource>(source)] { rawLoop->setEventSink(weak); });
    return Opened{std::move(source), std::move(loop)};
}

void X11PointerSource::selectChangeEvents() {
    const X11Connection& events = loop_->connection();
    xcb_connection_t* c = events.get();
    if (xfixesFirstEvent_) {
        // Asks for a notify each time the displayed cursor changes; handleEvent stores its serial.
        xcb_xfixes_select_cursor_input(c, events.root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    }
    if (randrFirstEvent_) {
        xcb_randr_select_input(c, events.root(),
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE);
    }
    xcb_flush(c);
}

void X11PointerSource::selectRawMotion(bool on) {
    const X11Connection& events = loop_->connection();
    struct {
        xcb_input_event_mask_t head;
        uint32_t bits;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, on ? uint32_t(XCB_INPUT_XI_EVENT_MASK_RAW_MOTION) : 0u};
    xcb_input_xi_select_events(events.get(), events.root(), 1, &mask.head);
    xcb_flush(events.get());
}

bool X11PointerSource::startMotionEvents(std::function<void()> onMotion) {
    TELVORIA_DCHECK_RUN_ON(loop_);
    // Without XInput 2.1 there is nothing to select, and false tells the tracker to poll.
    if (!hasRawMotion()) return false;
    onMotion_ = std::move(onMotion);
    selectRawMotion(true);
    return true;
}

void X11PointerSource::stopMotionEvents() {
    TELVORIA_DCHECK_RUN_ON(loop_);
    if (hasRawMotion()) selectRawMotion(false);
    onMotion_ = nullptr;
    // Cleared so that a move recorded before the stop is not reported after a later start.
    motionPending_ = false;
}

std::optional<RootPoint> X11PointerSource::location() {
    TELVORIA_DCHECK_RUN_ON(loop_);
    xcb_connection_t* c = requests_->get();
    xcb_generic_error_t* error = nullptr;
    auto pointer = xcbReply(xcb_query_pointer_reply(c, xcb_query_pointer(c, requests_->root()), &error));
    std::free(error);
    // Both a missing reply and a pointer on another X screen give nothing.
    if (!pointer || !pointer->same_screen) return std::nullopt;
    return RootPoint{pointer->root_x, pointer->root_y};
}

const std::vector<PointerScreen>& X11PointerSource::screens() {
    TELVORIA_DCHECK_RUN_ON(loop_);
    const MonoTime now = clock_->now();
    // The list is cached for kScreensMaxAge: a call 0.3 s after the last read returns the cache,
    // while one at 1 s reads again. handleEvent resets screensRead_ on RandR changes to force the
    // next read.
    if (screensRead_ && now - *screensRead_ < kScreensMaxAge) return screens_;
    screensRead_ = now;
    screens_.clear();
    // A broken connection gives an empty list, but the read time is already set, so the next
    // attempt waits out kScreensMaxAge.
    if (requests_->broken()) return screens_;
    for (const X11Monitor& m : listMonitors(*requests_)) {
        screens_.push_back({m.id, {m.x, m.y, m.width, m.height}, m.primary});
    }
    return screens_;
}

std::optional<uint64_t> X11PointerSource::imageIdentity() {
    TELVORIA_DCHECK_RUN_ON(loop_);
    if (!knownSerial_) return std::nullopt;
    return *knownSerial_;
}

std::optional<PointerImage> X11PointerSource::image() {
    TELVORIA_DCHECK_RUN_ON(loop_);
    if (!hasCursorImages()) return std::nullopt;
    xcb_connection_t* c = requests_->get();
    xcb_generic_error_t* error = nullptr;
    auto cursor = xcbReply(xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), &error));
    std::free(error);
    if (!cursor) return std::nullopt;
    const size_t count = size_t(cursor->width) * cursor->height;
    // A reply whose pixel count differs from width times height is rejected, so the loop below
    // never reads beyond the reply's data.
    if (size_t(xcb_xfixes_get_cursor_image_cursor_image_length(cursor.get())) != count) return std::nullopt;
    // Reading the image also updates the serial, so imageIdentity is known even before any
    // cursor-notify event arrives.
    knownSerial_ = cursor->cursor_serial;

    PointerImage image;
    image.identity = cursor->cursor_serial;
    image.width = cursor->width;
    image.height = cursor->height;
    image.hotX = cursor->xhot;
    image.hotY = cursor->yhot;
    // Premultiplied ARGB words; the bytes go out as B, G, R, A whatever the
    // host's byte order.
    const uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(cursor.get());
    image.bgra.resize(count * 4);
    for (size_t i = 0; i < count; ++i) {
        const uint32_t p = argb[i];
        // For p = 0x80102030 the bytes written are 0x30, 0x20, 0x10, 0x80, in that order.
        image.bgra[i * 4 + 0] = uint8_t(p);
        image.bgra[i * 4 + 1] = uint8_t(p >> 8);
        image.bgra[i * 4 + 2] = uint8_t(p >> 16);
        image.bgra[i * 4 + 3] = uint8_t(p >> 24);
    }
    return image;
}

void X11PointerSource::handleEvent(const xcb_generic_event_t& event) {
    TELVORIA_DCHECK_RUN_ON(loop_);
    // The top bit marks events sent by another client; masking it off lets those events match too.
    const uint8_t type = event.response_type & 0x7f;
    if (type == XCB_GE_GENERIC) {
        const auto& generic = reinterpret_cast<const xcb_ge_generic_event_t&>(event);
        // This only sets a flag; the call waits for eventsRead, so a batch of moves gives one
        // onMotion.
        if (xinputOpcode_ && generic.extension == *xinputOpcode_ && generic.event_type == XCB_INPUT_RAW_MOTION)
            motionPending_ = true;
    } else if (xfixesFirstEvent_ && type == uint8_t(*xfixesFirstEvent_ + XCB_XFIXES_CURSOR_NOTIFY)) {
        knownSerial_ = reinterpret_cast<const xcb_xfixes_cursor_notify_event_t&>(event).cursor_serial;
    } else if (randrFirstEvent_ && (type == uint8_t(*randrFirstEvent_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY) ||
                                    type == uint8_t(*randrFirstEvent_ + XCB_RANDR_NOTIFY))) {
        // Screen changes and RandR notifies (outputs, CRTCs) both drop the cached monitors, so the
        // next screens() reads them again.
        screensRead_.reset();
    }
}

void X11PointerSource::eventsRead() {
    TELVORIA_DCHECK_RUN_ON(loop_);
    if (!motionPending_) return;
    motionPending_ = false;
    // onMotion_ is null after stopMotionEvents; the flag is cleared either way.
    if (onMotion_) onMotion_();
}

void X11PointerSource::connectionLost() {
    TELVORIA_DCHECK_RUN_ON(loop_);
    // Only a log line; no state of the source changes here.
    Log::line("Telvoria cursor WARN: X connection to \"" + loop_->connection().displayName() +
              "\" lost — no more pointer events");
}

}  // namespace telvoria
