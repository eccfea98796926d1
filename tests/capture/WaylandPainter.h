#pragma once
// A Wayland client for tests that shows a known picture on the whole screen
// of a compositor: one fullscreen window whose pixels the test sets, in
// shared memory (XRGB8888, 0xRRGGBB per pixel). Each change is committed
// with its damage and waits until the compositor has used it (its frame
// callback), so the test knows the screen shows it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace telvoria::test {

class WaylandPainter {
public:
    // Connects to `display` (a socket name in XDG_RUNTIME_DIR), opens the
    // window fullscreen and waits for its size; throws when it cannot.
    explicit WaylandPainter(const std::string& display);
    ~WaylandPainter();
    WaylandPainter(const WaylandPainter&) = delete;
    WaylandPainter& operator=(const WaylandPainter&) = delete;

    int width() const;
    int height() const;
    // The whole picture, width x height pixels, rows top to bottom.
    void show(const std::vector<uint32_t>& rgb);
    // A filled rectangle on top of what is shown.
    void fill(int x, int y, int w, int h, uint32_t rgb);
    const std::vector<uint32_t>& picture() const;
    // Handles what the compositor sent (the pointer entering the window,
    // which then gets the window's pointer image).
    void pump();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace telvoria::test
