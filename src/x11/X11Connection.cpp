/*
 * Opens the X display through xcb and selects the requested screen. When xcb fails, a second raw
 * connection sends a bare setup request to learn whether the server refused for lack of
 * authorisation, refused because its client table is full, or did not answer, so that the error
 * can say which. The open connection also answers extension, round-trip and pixel-layout queries.
 */
#include "x11/X11Connection.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/Log.h"

namespace telvoria {

namespace {

// A socket to the display's server, as xcb would open it: the abstract and
// then the filesystem local socket, or TCP port 6000 + n for a host name.
int connectDisplaySocket(const std::string& host, int display) {
    // An empty host or "unix" means a local socket; for display 0 the path is "/tmp/.X11-unix/X0",
    // tried first in the abstract namespace and then as a file.
    if (host.empty() || host == "unix") {
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(display);
        for (bool abstract : {true, false}) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return -1;
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            // The abstract name starts with a zero byte, left there by the zeroed sockaddr_un; the
            // length counts that byte and the path but no terminating zero.
            const size_t offset = abstract ? 1 : 0;
            std::memcpy(addr.sun_path + offset, path.data(), path.size());
            const socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + offset + path.size());
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) return fd;
            ::close(fd);
        }
        return -1;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // The service is the TCP port as text, so display 1 on a host gives "6001"; a failed lookup
    // returns -1.
    if (::getaddrinfo(host.c_str(), std::to_string(6000 + display).c_str(), &hints, &found) != 0) return -1;
    int result = -1;
    // Each resolved address is tried in order until one connects; the loop stops once result holds
    // a descriptor.
    for (addrinfo* a = found; a && result < 0; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            result = fd;
        } else {
            ::close(fd);
        }
    }
    ::freeaddrinfo(found);
    return result;
}

// False on end of file or on any read error, including the EAGAIN a receive timeout causes, so a
// short reply never counts as complete.
bool readFully(int fd, uint8_t* out, size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, out, size);
        if (n <= 0) return false;
        out += n;
        size -= size_t(n);
    }
    return true;
}

// The given name, else $DISPLAY, else empty.
std::string shownName(const std::string& displayName) {
    if (!displayName.empty()) return displayName;
    const char* env = std::getenv("DISPLAY");
    return env ? env : "";
}

CaptureError openError(CaptureError::Kind kind, std::string message) { return CaptureError{kind, std::move(message)}; }

}  // namespace

// Returns a default-constructed X11Refusal, with no reason, when the name does not parse, no
// socket connects, or no full 8-byte reply head arrives.
X11Refusal probeX11Server(const std::string& displayName) {
    char* host = nullptr;
    int display = 0;
    int screen = 0;
    if (!xcb_parse_display(displayName.empty() ? nullptr : displayName.c_str(), &host, &display, &screen))
        return {};
    const std::string hostName = host ? host : "";
    std::free(host);
    const int fd = connectDisplaySocket(hostName, display);
    if (fd < 0) return {};

    // A connection setup in little-endian order naming no authorisation
    // protocol: byte order, pad, major 11, minor 0, name and data lengths 0.
    const uint8_t request[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // A two-second receive timeout keeps a server that accepts but never replies from blocking the
    // caller.
    timeval timeout{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    X11Refusal result;
    uint8_t head[8];
    if (::write(fd, request, sizeof request) != ssize_t(sizeof request) || !readFully(fd, head, sizeof head)) {
        ::close(fd);
        return result;
    }
    // Reply: status (0 failed, 1 success, 2 authenticate), reason length,
    // protocol version, then the reason padded to 4 bytes.
    if (head[0] == 1) {
        result.kind = X11Refusal::Kind::accepted;
    } else {
        // head[1] is the reason's length; the reason is read only for status 0, so an authenticate
        // reply keeps an empty reason; trailing newlines and zero padding are then stripped.
        std::string reason(head[1], '\0');
        if (head[0] == 0 && !reason.empty() && readFully(fd, reinterpret_cast<uint8_t*>(reason.data()), reason.size())) {
            while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\0')) reason.pop_back();
            result.reason = reason;
        }
        // The one refusal that is not about credentials.
        const bool full = result.reason.find("Maximum number of clients") != std::string::npos;
        // Every other non-success, including status 2, is reported as notAuthorized.
        result.kind = full ? X11Refusal::Kind::refused : X11Refusal::Kind::notAuthorized;
    }
    ::close(fd);
    return result;
}

std::variant<std::unique_ptr<X11Connection>, CaptureError> X11Connection::open(const std::string& displayName) {
    // Checks both the argument and $DISPLAY, since an empty argument makes xcb read $DISPLAY.
    if (shownName(displayName).empty()) {
        // Started outside a desktop (a console, ssh): xcb's own error would
        // name an empty display.
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        return openError(CaptureError::Kind::noDisplay,
                         wayland && *wayland ? "this Wayland session offers no X display to capture (DISPLAY is not set)"
                                             : "there is no desktop session to capture (DISPLAY is not set)");
    }
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
    const std::string shown = shownName(displayName);
    // xcb_connect returns a connection object even on failure, so it is disconnected before the
    // probe opens its own socket to classify the refusal.
    if (const int error = xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        const X11Refusal refusal = probeX11Server(displayName);
        const std::string detail = refusal.reason.empty() ? "" : " (" + refusal.reason + ")";
        switch (refusal.kind) {
            case X11Refusal::Kind::notAuthorized:
                return openError(CaptureError::Kind::accessDenied,
                                 "X display \"" + shown + "\" refused the connection: not authorized" + detail);
            case X11Refusal::Kind::refused:
                return openError(CaptureError::Kind::serverUnavailable,
                                 "X display \"" + shown + "\" refused the connection" + detail);
            case X11Refusal::Kind::accepted:
                // The probe's setup succeeded although xcb's failed, so only xcb's error code is
                // reported.
                return openError(CaptureError::Kind::serverUnavailable, "cannot open X display \"" + shown + "\" (xcb error " + std::to_string(error) +
                                     ")");
            case X11Refusal::Kind::unreachable: break;
        }
        return openError(CaptureError::Kind::serverUnavailable, "cannot open X display \"" + shown + "\": no X server answers");
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Steps to the screen the display name chose: ":0.1" gives screenNumber 1 and skips one root.
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem || !it.data) {
        xcb_disconnect(c);
        return CaptureError{CaptureError::Kind::noDisplay, "X display \"" + shown + "\" has no screen " +
                                                               std::to_string(screenNumber)};
    }
    return std::unique_ptr<X11Connection>(new X11Connection(c, it.data, shown));
}

X11Connection::~X11Connection() { xcb_disconnect(connection_); }

// Uses xcb's cached QueryExtension reply; false when the reply is missing or says the extension is
// absent.
bool X11Connection::hasExtension(xcb_extension_t* extension) const {
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(connection_, extension);
    return data && data->present;
}

// A round trip: the GetInputFocus reply comes only after the server has handled every earlier
// request; the reply is freed unread.
void X11Connection::sync() const { free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

// Empty for 32-bit little-endian BGRX (depth 24 or 32, 32 bits per pixel, masks 0xff0000,
// 0x00ff00, 0x0000ff); otherwise a message naming depth and bits per pixel.
std::string X11Connection::unsupportedPixelLayout() const {
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    const int depth = screen_->root_depth;
    int bitsPerPixel = 0;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
        if (it.data->depth == depth) bitsPerPixel = it.data->bits_per_pixel;
    }
    xcb_visualtype_t* visual = nullptr;
    // Finds the root visual, stopping the outer loop at the first depth that holds it.
    for (auto d = xcb_screen_allowed_depths_iterator(screen_); d.rem && !visual; xcb_depth_next(&d)) {
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
            if (v.data->visual_id == screen_->root_visual) {
                visual = v.data;
                break;
            }
        }
    }
    const bool bgrx = (depth == 24 || depth == 32) && bitsPerPixel == 32 &&
                      setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST && visual &&
                      visual->red_mask == 0xff0000 && visual->green_mask == 0x00ff00 && visual->blue_mask == 0x0000ff;
    if (bgrx) return {};
    return "unsupported X pixel layout (depth " + std::to_string(depth) + ", " + std::to_string(bitsPerPixel) +
           " bits per pixel)";
}

}  // namespace telvoria
