/*
 * Shows pictures full screen on a Wayland compositor for capture tests. The constructor binds the
 * compositor, shm, seat and xdg_wm_base globals, sets up a cursor for the seat's pointer, creates
 * a fullscreen toplevel and waits for its first configure with a real size. A CPU-side XRGB
 * picture is the source of truth: fill and show change it, then commit copies all of it into
 * whichever of two shm buffers the compositor has released. It damages only the changed rectangle
 * and blocks until the frame callback arrives, so each change has reached the compositor before
 * the call returns.
 */
#include "WaylandPainter.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "xdg-shell-client-protocol.h"

namespace telvoria::test {

// pendingWidth and pendingHeight come from the toplevel's configure, pendingSerial from the
// xdg_surface's configure; width and height are fixed once the constructor acks.
struct WaylandPainter::Impl {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    xdg_wm_base* wmBase = nullptr;
    wl_seat* seat = nullptr;
    wl_pointer* pointer = nullptr;
    wl_surface* cursorSurface = nullptr;
    wl_buffer* cursorBuffer = nullptr;
    wl_surface* surface = nullptr;
    xdg_surface* xdgSurface = nullptr;
    xdg_toplevel* toplevel = nullptr;
    int width = 0;
    int height = 0;
    int pendingWidth = 0;
    int pendingHeight = 0;
    uint32_t pendingSerial = 0;
    bool configured = false;
    std::vector<uint32_t> picture;

    // busy is set when the buffer is attached and cleared by the compositor's release event; a
    // busy buffer must not be written.
    struct Buffer {
        wl_buffer* buffer = nullptr;
        uint32_t* pixels = nullptr;
        size_t bytes = 0;
        bool busy = false;
    };
    // Two buffers, so the next picture can be written while the compositor still holds the
    // previous one.
    Buffer buffers[2];
    int next = 0;

    // Recreates both buffers at the current size. The pool is destroyed and the fd closed at once:
    // the buffer keeps the pool's memory, and the mapping stays valid after close.
    void makeBuffers() {
        for (Buffer& b : buffers) {
            if (b.buffer) {
                wl_buffer_destroy(b.buffer);
                ::munmap(b.pixels, b.bytes);
            }
            b.bytes = size_t(width) * size_t(height) * 4;
            const int fd = ::memfd_create("telvoria-painter", MFD_CLOEXEC);
            if (fd < 0 || ::ftruncate(fd, off_t(b.bytes)) != 0) throw std::runtime_error("memfd");
            b.pixels = static_cast<uint32_t*>(::mmap(nullptr, b.bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
            wl_shm_pool* pool = wl_shm_create_pool(shm, fd, int(b.bytes));
            b.buffer = wl_shm_pool_create_buffer(pool, 0, width, height, width * 4, WL_SHM_FORMAT_XRGB8888);
            wl_shm_pool_destroy(pool);
            ::close(fd);
            static const wl_buffer_listener released = {
                [](void* data, wl_buffer*) { static_cast<Buffer*>(data)->busy = false; }};
            // The listener's data is the array element's own address, which stays put because Impl
            // lives on the heap.
            wl_buffer_add_listener(b.buffer, &released, &b);
            b.busy = false;
        }
    }

    // Waits, dispatching events, until the next buffer is released, then hands it over and flips
    // next.
    void commit(int x, int y, int w, int h) {
        Buffer* b = &buffers[next];
        while (b->busy) {
            if (wl_display_dispatch(display) < 0) throw std::runtime_error("compositor connection lost");
        }
        next = 1 - next;
        // The whole picture is copied, not only the rectangle, because the buffer still holds the
        // picture from two commits ago.
        std::memcpy(b->pixels, picture.data(), b->bytes);
        b->busy = true;
        wl_surface_attach(surface, b->buffer, 0, 0);
        // Damage is given in buffer coordinates, which wl_surface version 4 allows.
        wl_surface_damage_buffer(surface, x, y, w, h);
        bool done = false;
        // The frame callback is requested before the commit so it applies to this commit; done
        // lives on the stack, and the loop below does not return until the listener has set it.
        wl_callback* callback = wl_surface_frame(surface);
        static const wl_callback_listener framed = {
            [](void* data, wl_callback* cb, uint32_t) {
                *static_cast<bool*>(data) = true;
                wl_callback_destroy(cb);
            }};
        wl_callback_add_listener(callback, &framed, &done);
        wl_surface_commit(surface);
        while (!done) {
            if (wl_display_dispatch(display) < 0) throw std::runtime_error("compositor connection lost");
        }
    }
};

namespace {

// Binds each needed global when the registry announces it; the compositor is bound at version 4
// for damage_buffer, the others at version 1.
void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
    auto* impl = static_cast<WaylandPainter::Impl*>(data);
    const std::string which = interface;
    if (which == wl_compositor_interface.name)
        impl->compositor = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
    else if (which == wl_shm_interface.name)
        impl->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    else if (which == wl_seat_interface.name)
        impl->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    else if (which == xdg_wm_base_interface.name)
        impl->wmBase = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
}

// Removed globals are ignored; objects already bound stay as they are.
void onGlobalRemove(void*, wl_registry*, uint32_t) {}

// The window's pointer: a 16 x 16 square, opaque with a dark border and its
// hot spot at (1, 1), set whenever the pointer enters, as applications do.
constexpr int kCursorSide = 16;

void onPointerEnter(void* data, wl_pointer* pointer, uint32_t serial, wl_surface*, wl_fixed_t, wl_fixed_t) {
    auto* impl = static_cast<WaylandPainter::Impl*>(data);
    // set_cursor needs the serial of this enter event; the hot spot (1, 1) is given here.
    wl_pointer_set_cursor(pointer, serial, impl->cursorSurface, 1, 1);
}

}  // namespace

WaylandPainter::WaylandPainter(const std::string& display) : impl_(std::make_unique<Impl>()) {
    Impl& s = *impl_;
    s.display = wl_display_connect(display.c_str());
    if (!s.display) throw std::runtime_error("cannot connect to Wayland display " + display);
    s.registry = wl_display_get_registry(s.display);
    static const wl_registry_listener registryListener = {onGlobal, onGlobalRemove};
    wl_registry_add_listener(s.registry, &registryListener, &s);
    // The roundtrip makes sure every global has been announced and bound before the check below.
    wl_display_roundtrip(s.display);
    if (!s.compositor || !s.shm || !s.wmBase) throw std::runtime_error("the compositor lacks wl_shm or xdg_wm_base");
    // The compositor pings the client, and the client has to answer each ping with a pong.
    static const xdg_wm_base_listener pong = {
        [](void*, xdg_wm_base* base, uint32_t serial) { xdg_wm_base_pong(base, serial); }};
    xdg_wm_base_add_listener(s.wmBase, &pong, &s);
    // Without a seat there is no pointer, so no cursor is set up.
    if (s.seat) {
        const size_t bytes = size_t(kCursorSide) * kCursorSide * 4;
        const int fd = ::memfd_create("telvoria-cursor", MFD_CLOEXEC);
        if (fd < 0 || ::ftruncate(fd, off_t(bytes)) != 0) throw std::runtime_error("memfd");
        auto* px = static_cast<uint32_t*>(::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        for (int y = 0; y < kCursorSide; ++y)
            for (int x = 0; x < kCursorSide; ++x) {
                const bool edge = x == 0 || y == 0 || x == kCursorSide - 1 || y == kCursorSide - 1;
                px[y * kCursorSide + x] = edge ? 0xff202020u : 0xfff0f0f0u;
            }
        ::munmap(px, bytes);
        wl_shm_pool* pool = wl_shm_create_pool(s.shm, fd, int(bytes));
        s.cursorBuffer = wl_shm_pool_create_buffer(pool, 0, kCursorSide, kCursorSide, kCursorSide * 4,
                                                   WL_SHM_FORMAT_ARGB8888);
        wl_shm_pool_destroy(pool);
        ::close(fd);
        s.cursorSurface = wl_compositor_create_surface(s.compositor);
        wl_surface_attach(s.cursorSurface, s.cursorBuffer, 0, 0);
        wl_surface_damage(s.cursorSurface, 0, 0, kCursorSide, kCursorSide);
        wl_surface_commit(s.cursorSurface);
        s.pointer = wl_seat_get_pointer(s.seat);
        // Five handlers, one for each event of wl_pointer version 1; only enter does anything.
        static const wl_pointer_listener pointerListener = {
            onPointerEnter,
            [](void*, wl_pointer*, uint32_t, wl_surface*) {},
            [](void*, wl_pointer*, uint32_t, wl_fixed_t, wl_fixed_t) {},
            [](void*, wl_pointer*, uint32_t, uint32_t, uint32_t, uint32_t) {},
            [](void*, wl_pointer*, uint32_t, uint32_t, wl_fixed_t) {},
        };
        wl_pointer_add_listener(s.pointer, &pointerListener, &s);
    }
    s.surface = wl_compositor_create_surface(s.compositor);
    s.xdgSurface = xdg_wm_base_get_xdg_surface(s.wmBase, s.surface);
    // Only records the serial; the ack is sent once a usable size has come.
    static const xdg_surface_listener surfaceListener = {[](void* data, xdg_surface*, uint32_t serial) {
        auto* impl = static_cast<Impl*>(data);
        impl->pendingSerial = serial;
        impl->configured = true;
    }};
    xdg_surface_add_listener(s.xdgSurface, &surfaceListener, &s);
    s.toplevel = xdg_surface_get_toplevel(s.xdgSurface);
    static const xdg_toplevel_listener toplevelListener = {
        [](void* data, xdg_toplevel*, int32_t w, int32_t h, wl_array*) {
            auto* impl = static_cast<Impl*>(data);
            impl->pendingWidth = w;
            impl->pendingHeight = h;
        },
        [](void*, xdg_toplevel*) {}};
    xdg_toplevel_add_listener(s.toplevel, &toplevelListener, &s);
    // nullptr leaves the choice of output to the compositor.
    xdg_toplevel_set_fullscreen(s.toplevel, nullptr);
    // A commit with no buffer attached asks the compositor for the first configure.
    wl_surface_commit(s.surface);
    // The fullscreen size comes with a configure; the first may say 0x0.
    while (!(s.configured && s.pendingWidth > 0 && s.pendingHeight > 0)) {
        s.configured = false;
        if (wl_display_dispatch(s.display) < 0) throw std::runtime_error("compositor connection lost");
    }
    // The ack must come before the first buffer is attached.
    xdg_surface_ack_configure(s.xdgSurface, s.pendingSerial);
    s.width = s.pendingWidth;
    s.height = s.pendingHeight;
    // The picture starts all black (0x000000).
    s.picture.assign(size_t(s.width) * size_t(s.height), 0);
    s.makeBuffers();
    s.commit(0, 0, s.width, s.height);
}

// Role objects go before their surfaces (toplevel, then xdg_surface, then wl_surface), and the
// display is disconnected last.
WaylandPainter::~WaylandPainter() {
    Impl& s = *impl_;
    for (auto& b : s.buffers) {
        if (b.buffer) {
            wl_buffer_destroy(b.buffer);
            ::munmap(b.pixels, b.bytes);
        }
    }
    if (s.pointer) wl_pointer_destroy(s.pointer);
    if (s.cursorSurface) wl_surface_destroy(s.cursorSurface);
    if (s.cursorBuffer) wl_buffer_destroy(s.cursorBuffer);
    if (s.seat) wl_seat_destroy(s.seat);
    if (s.toplevel) xdg_toplevel_destroy(s.toplevel);
    if (s.xdgSurface) xdg_surface_destroy(s.xdgSurface);
    if (s.surface) wl_surface_destroy(s.surface);
    if (s.wmBase) xdg_wm_base_destroy(s.wmBase);
    if (s.shm) wl_shm_destroy(s.shm);
    if (s.compositor) wl_compositor_destroy(s.compositor);
    if (s.registry) wl_registry_destroy(s.registry);
    if (s.display) wl_display_disconnect(s.display);
}

int WaylandPainter::width() const { return impl_->width; }
int WaylandPainter::height() const { return impl_->height; }
const std::vector<uint32_t>& WaylandPainter::picture() const { return impl_->picture; }

void WaylandPainter::show(const std::vector<uint32_t>& rgb) {
    // The picture must hold exactly width × height pixels in 0x00RRGGBB.
    if (rgb.size() != impl_->picture.size()) throw std::invalid_argument("picture of the wrong size");
    impl_->picture = rgb;
    impl_->commit(0, 0, impl_->width, impl_->height);
}

void WaylandPainter::fill(int x, int y, int w, int h, uint32_t rgb) {
    Impl& s = *impl_;
    // Clamps the rectangle to the surface: with x = -5, w = 10 on a 100-wide surface, x0 = 0 and
    // x1 = 5. A rectangle wholly outside still commits, with zero-area damage.
    const int x0 = std::clamp(x, 0, s.width), x1 = std::clamp(x + w, 0, s.width);
    const int y0 = std::clamp(y, 0, s.height), y1 = std::clamp(y + h, 0, s.height);
    for (int row = y0; row < y1; ++row)
        std::fill(s.picture.begin() + long(row) * s.width + x0, s.picture.begin() + long(row) * s.width + x1, rgb);
    s.commit(x0, y0, x1 - x0, y1 - y0);
}

}  // namespace telvoria::test

namespace telvoria::test {

// Handles pending events and waits until the compositor has processed every request sent so far.
void WaylandPainter::pump() { wl_display_roundtrip(impl_->display); }

}  // namespace telvoria::test
