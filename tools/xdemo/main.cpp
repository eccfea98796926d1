// telvoria-xdemo: a scene to mirror on a display with no desktop. It paints
// the root window with coloured panels and rows of "text" bars, and moves a
// rectangle across it at the given rate (a still scene with --fps 0).
// --scene blanked paints a bright desktop with a flat black 16:9 area in the
// middle, as a player whose protected video is blanked in captures shows;
// --black-for S replaces the black area with content after S seconds.
// --scene dark paints the whole screen black, with a barely visible dark grey
// square moving across it, as a night scene in a film shows.
// Once the first picture is on the screen it prints "telvoria-xdemo: scene
// painted" on standard output, so a watcher knows when to look.
//   telvoria-xdemo [--display :N] [--fps N] [--seconds S] [--scene desk|blanked|dark] [--black-for S]

#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

struct Painter {
    xcb_connection_t* c;
    xcb_window_t root;
    xcb_gcontext_t gc;
    void fill(int x, int y, int w, int h, uint32_t rgb) {
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &rgb);
        const xcb_rectangle_t r{int16_t(x), int16_t(y), uint16_t(w), uint16_t(h)};
        xcb_poly_fill_rectangle(c, root, gc, 1, &r);
    }
};

// The moving rectangle's lane lies below the text panel, so erasing it with
// the background colour never cuts into the panel.
void paintBackground(Painter& p, int w, int h, int box) {
    p.fill(0, 0, w, h, 0x203040);
    const uint32_t colours[] = {0xE8E8E8, 0x3070C0, 0xF0B030, 0x40A060};
    for (int i = 0; i < 4; ++i) p.fill(40 + i * (w - 80) / 4, 40, (w - 80) / 4 - 20, h / 3, colours[i]);
    // Rows of short bars, like lines of text in a window.
    const int panelTop = h / 3 + 80;
    const int panelBottom = h - box - 40;
    p.fill(40, panelTop, w - 80, panelBottom - panelTop, 0xFAFAFA);
    for (int row = 0; panelTop + 20 + row * 22 + 10 < panelBottom - 10; ++row) {
        int x = 60;
        for (int word = 0; x < w - 200; ++word) {
            const int len = 30 + (row * 37 + word * 53) % 90;
            p.fill(x, panelTop + 20 + row * 22, len, 10, 0x202020);
            x += len + 14;
        }
    }
}

void paintBlanked(Painter& p, int w, int h, bool blackShown) {
    p.fill(0, 0, w, h, 0xD8DCE0);
    for (int x = 0; x < w; x += 160) p.fill(x, 0, 80, h, 0xC8D0D8);  // a light, busy desktop
    const int vw = w * 5 / 6, vh = vw * 9 / 16;
    p.fill((w - vw) / 2, (h - vh) / 2, vw, vh, blackShown ? 0x000000 : 0x6090C0);
}

}  // namespace

int main(int argc, char** argv) {
    std::string display;
    double fps = 60;
    double seconds = 0;  // 0: until killed
    std::string scene = "desk";
    double blackFor = 0;  // 0: the black area stays
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--display") display = argv[i + 1];
        else if (a == "--fps") fps = std::atof(argv[i + 1]);
        else if (a == "--seconds") seconds = std::atof(argv[i + 1]);
        else if (a == "--scene") scene = argv[i + 1];
        else if (a == "--black-for") blackFor = std::atof(argv[i + 1]);
    }
    const bool blanked = scene == "blanked";
    const bool dark = scene == "dark";
    if (scene != "desk" && !blanked && !dark) {
        std::fprintf(stderr, "telvoria-xdemo: unknown scene %s (desk, blanked, dark)\n", scene.c_str());
        return 2;
    }
    xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "telvoria-xdemo: cannot connect to the X display\n");
        return 1;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    Painter p{c, screen->root, xcb_generate_id(c)};
    xcb_create_gc(c, p.gc, screen->root, 0, nullptr);
    const int w = screen->width_in_pixels;
    const int h = screen->height_in_pixels;
    const int box = blanked ? h / 20 : h / 8;
    if (blanked) {
        paintBlanked(p, w, h, true);
    } else if (dark) {
        p.fill(0, 0, w, h, 0x000000);
    } else {
        paintBackground(p, w, h, box);
    }
    // A round trip: the server has drawn everything sent before its answer.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    std::printf("telvoria-xdemo: scene painted\n");
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    bool blackShown = true;
    const uint32_t laneColour = blanked ? 0xD8DCE0 : dark ? 0x000000 : 0x203040;
    const uint32_t boxColour = dark ? 0x101010 : 0xE04040;
    int x = 0, dx = 8;
    while (fps > 0) {
        const auto frameStart = std::chrono::steady_clock::now();
        if (seconds > 0 && frameStart - start > std::chrono::duration<double>(seconds)) break;
        if (blanked && blackShown && blackFor > 0 && frameStart - start > std::chrono::duration<double>(blackFor)) {
            blackShown = false;
            paintBlanked(p, w, h, false);
        }
        p.fill(x, h - box - 20, box, box, laneColour);  // erase the last position
        x += dx;
        if (x < 0 || x + box > w) {
            dx = -dx;
            x += 2 * dx;
        }
        p.fill(x, h - box - 20, box, box, boxColour);
        xcb_flush(c);
        if (xcb_connection_has_error(c)) break;
        std::this_thread::sleep_until(frameStart + std::chrono::duration<double>(1.0 / fps));
    }
    if (fps <= 0 && seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    if (fps <= 0 && seconds <= 0) {
        while (!xcb_connection_has_error(c)) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    xcb_disconnect(c);
    return 0;
}
