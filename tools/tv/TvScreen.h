#pragma once
// The TV's window, on a thread of its own (`tv.screen`) that owns SDL's
// video subsystem, the window, the renderer and every texture: nothing else
// touches them. It sleeps in SDL's event wait and wakes for a key, a window
// change, or the ScreenFeed's wake (a user event pushed from the network
// thread). Each wake shows the newest picture (an NV12 texture with a GPU, RGB without), the
// pointer over it at the position last received (drawn on its own wakes,
// never waiting for a picture), the quiet notice, or the waiting screen.
// With a GPU (a render node) SDL's renderer redraws the whole window each
// time; without one it draws in software on the window's surface, and only
// the rectangles that changed (the picture's changed area, the pointer's old
// and new places) are drawn and sent to the X server.
//
// Keys: F toggles full screen, Esc and Q leave.

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <variant>

#include "ScreenFeed.h"

namespace telvoria::tv {

class TvScreen {
public:
    struct Options {
        bool windowed = false;
        std::string name;      // shown on the waiting screen
        std::string address;   // shown on the waiting screen
        std::string waitingText;
        std::string quietText;
    };
    struct Size {
        int width = 0;
        int height = 0;
    };

    TvScreen(Options options, ScreenFeed& feed);
    ~TvScreen();
    TvScreen(const TvScreen&) = delete;
    TvScreen& operator=(const TvScreen&) = delete;

    // Starts the thread and waits until the window is up; the display's
    // size, or the reason it cannot show anything. onClosed runs on the
    // screen thread when the person leaves (Esc, Q, the window closed).
    std::variant<Size, std::string> start(std::function<void()> onClosed);
    // Any thread: asks the screen thread to close the window and end.
    void requestClose();
    // Waits for the screen thread to end.
    void join();

    int picturesShown() const { return picturesShown_.load(); }

private:
    void run(std::promise<std::variant<Size, std::string>> ready);

    Options options_;
    ScreenFeed& feed_;
    std::function<void()> onClosed_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<uint32_t> wakeEvent_{0};
    std::atomic<int> picturesShown_{0};
};

}  // namespace telvoria::tv
