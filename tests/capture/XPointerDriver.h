#pragma once
// Drives the pointer of a private X server the way a user would: moves made
// with XTest, another cursor shown on the root window, monitors split with
// RandR. Also reads back what XFixes reports as the cursor image.

#include <sys/uio.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xfixes.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace telvoria::test {

class XPointerDriver {
public:
    struct Rect {
        int x, y, width, height;
    };
    struct CursorImage {
        uint32_t serial = 0;
        int width = 0, height = 0, hotX = 0, hotY = 0;
        std::vector<uint8_t> bgra;
    };

    explicit XPointerDriver(const std::string& display) {
        c_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(c_)) throw std::runtime_error("cannot connect to " + display);
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        std::free(xcb_randr_query_version_reply(c_, xcb_randr_query_version(c_, 1, 5), nullptr));
        std::free(xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 5, 0), nullptr));
    }
    ~XPointerDriver() { xcb_disconnect(c_); }
    XPointerDriver(const XPointerDriver&) = delete;
    XPointerDriver& operator=(const XPointerDriver&) = delete;

    // An absolute move, as the user's mouse makes it; returns once the server has it.
    void moveTo(int x, int y) {
        xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, int16_t(x), int16_t(y), 0);
        sync();
    }
    // Sent, not waited for (for timing the first reaction to it).
    void moveToNoWait(int x, int y) {
        xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, int16_t(x), int16_t(y), 0);
        xcb_flush(c_);
    }

    // Replaces the monitors with these; the first is primary and keeps the
    // server's output, the others have none. Returns the id the capture
    // knows each one by (its output, else its name atom).
    std::vector<uint32_t> setMonitors(const std::vector<Rect>& monitors) {
        auto list = xcb_randr_get_monitors_reply(c_, xcb_randr_get_monitors(c_, root_, 1), nullptr);
        if (!list) throw std::runtime_error("no RandR monitors");
        auto first = xcb_randr_get_monitors_monitors_iterator(list);
        const xcb_randr_output_t output = first.data->nOutput ? xcb_randr_monitor_info_outputs(first.data)[0] : 0;
        std::free(list);
        std::vector<uint32_t> ids;
        for (size_t i = 0; i < monitors.size(); ++i) {
            const xcb_atom_t name = atom("TELVORIA-" + std::to_string(i));
            const uint32_t out = i == 0 ? output : 0;
            setMonitor(name, monitors[i], i == 0, out);
            ids.push_back(out ? out : name);
        }
        return ids;
    }

    // Shows glyph `glyph` of the cursor font on the root window.
    void defineRootCursor(uint16_t glyph) {
        const xcb_font_t font = xcb_generate_id(c_);
        xcb_open_font(c_, font, 6, "cursor");
        const xcb_cursor_t cursor = xcb_generate_id(c_);
        xcb_create_glyph_cursor(c_, cursor, font, font, glyph, uint16_t(glyph + 1), 0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF);
        xcb_change_window_attributes(c_, root_, XCB_CW_CURSOR, &cursor);
        xcb_free_cursor(c_, cursor);
        xcb_close_font(c_, font);
        sync();
    }

    CursorImage cursorImage() {
        auto reply = xcb_xfixes_get_cursor_image_reply(c_, xcb_xfixes_get_cursor_image(c_), nullptr);
        if (!reply) throw std::runtime_error("no cursor image");
        CursorImage image{reply->cursor_serial, reply->width, reply->height, reply->xhot, reply->yhot, {}};
        const uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(reply);
        for (int i = 0; i < image.width * image.height; ++i) {
            image.bgra.insert(image.bgra.end(), {uint8_t(argb[i]), uint8_t(argb[i] >> 8), uint8_t(argb[i] >> 16),
                                                 uint8_t(argb[i] >> 24)});
        }
        std::free(reply);
        return image;
    }

    void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
    xcb_connection_t* connection() const { return c_; }

private:
    xcb_atom_t atom(const std::string& name) {
        auto reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, uint16_t(name.size()), name.c_str()), nullptr);
        const xcb_atom_t a = reply ? reply->atom : 0;
        std::free(reply);
        return a;
    }

    // RRSetMonitor written out by hand: libxcb 1.15's generated request
    // computes a wrong length and the server drops the connection.
    void setMonitor(xcb_atom_t name, const Rect& r, bool primary, uint32_t output) {
        struct __attribute__((packed)) Request {
            uint8_t major, minor;
            uint16_t length;
            xcb_window_t window;
            xcb_randr_monitor_info_t info;
            uint32_t output;
        } request{};
        request.major = xcb_get_extension_data(c_, &xcb_randr_id)->major_opcode;
        request.minor = XCB_RANDR_SET_MONITOR;
        request.window = root_;
        request.info.name = name;
        request.info.primary = primary ? 1 : 0;
        request.info.nOutput = output ? 1 : 0;
        request.info.x = int16_t(r.x);
        request.info.y = int16_t(r.y);
        request.info.width = uint16_t(r.width);
        request.info.height = uint16_t(r.height);
        request.output = output;
        const size_t size = sizeof request - (output ? 0 : sizeof(uint32_t));
        request.length = uint16_t(size / 4);
        iovec parts[3];  // xcb needs two free entries before the request
        parts[2].iov_base = &request;
        parts[2].iov_len = size;
        xcb_protocol_request_t info{1, nullptr, 0, 1};
        xcb_void_cookie_t cookie{xcb_send_request(c_, XCB_REQUEST_CHECKED | XCB_REQUEST_RAW, parts + 2, &info)};
        if (xcb_generic_error_t* error = xcb_request_check(c_, cookie)) {
            std::free(error);
            throw std::runtime_error("RRSetMonitor refused");
        }
    }

    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = 0;
};

}  // namespace telvoria::test
