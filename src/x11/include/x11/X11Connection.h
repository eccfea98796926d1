#pragma once
// One connection to an X server, owned by one capture or picker. Opening it
// tells an authorisation refusal apart from a missing server, so the user
// sees why the screen cannot be captured.

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <variant>

#include "media/ScreenCapture.h"

namespace telvoria {

// A reply XCB allocated, freed with the handle.
template <typename T>
using XcbReply = std::unique_ptr<T, decltype(&std::free)>;
template <typename T>
XcbReply<T> xcbReply(T* raw) {
    return XcbReply<T>(raw, &std::free);
}

class X11Connection {
public:
    // displayName empty: $DISPLAY. A refusal for lack of authorisation fails
    // with a platform error whose text contains "not authorized".
    static std::variant<std::unique_ptr<X11Connection>, CaptureError> open(const std::string& displayName);

    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    xcb_connection_t* get() const { return connection_; }
    xcb_screen_t* screen() const { return screen_; }
    xcb_window_t root() const { return screen_->root; }
    int fd() const { return xcb_get_file_descriptor(connection_); }
    const std::string& displayName() const { return displayName_; }

    // True once the server went away or the stream broke; nothing on this
    // connection works afterwards.
    bool broken() const { return xcb_connection_has_error(connection_) != 0; }
    bool hasExtension(xcb_extension_t* extension) const;
    // Waits until the server has handled every request sent so far.
    void sync() const;

    // Z-pixmap images of the root window are 32-bit little-endian pixels with
    // blue in the low byte (B, G, R, X in memory), the only layout the
    // converters take. Empty when that holds, else why not.
    std::string unsupportedPixelLayout() const;

private:
    X11Connection(xcb_connection_t* connection, xcb_screen_t* screen, std::string displayName)
        : connection_(connection), screen_(screen), displayName_(std::move(displayName)) {}

    xcb_connection_t* connection_;
    xcb_screen_t* screen_;
    std::string displayName_;
};

// Asks the server at displayName, over a fresh socket and without
// credentials, why it refuses clients. Exposed for the diagnosis in open().
struct X11Refusal {
    enum class Kind { unreachable, accepted, notAuthorized, refused };
    Kind kind = Kind::unreachable;
    std::string reason;  // the server's own words, when it gave any
};
X11Refusal probeX11Server(const std::string& displayName);

}  // namespace telvoria
