#pragma once
// A private X server for one test on a free display number that it picks
// itself (-displayfd), so the user's display is never touched; and a client
// that draws on its root window.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace telvoria::test {

// An X server process of the test's own, started on a free display number
// that the server picks itself (-displayfd, which `args` must not hold).
class PrivateXServer {
public:
    PrivateXServer(const std::string& program, std::vector<std::string> args) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        args.insert(args.begin(), {program, "-displayfd", std::to_string(fds[1])});
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int spawned = posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (spawned != 0) {
            ::close(fds[0]);
            throw std::runtime_error("cannot run " + program);
        }
        // The server writes its display number and a newline once it accepts clients.
        std::string number;
        pollfd pfd{fds[0], POLLIN, 0};
        while (number.find('\n') == std::string::npos && ::poll(&pfd, 1, 15000) > 0) {
            char buf[16];
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            number.append(buf, size_t(n));
        }
        ::close(fds[0]);
        if (number.find('\n') == std::string::npos) {
            kill();
            throw std::runtime_error(program + " did not start");
        }
        display_ = ":" + number.substr(0, number.find('\n'));
    }
    ~PrivateXServer() { kill(); }
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    const std::string& display() const { return display_; }

    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// Xvfb: a screen of a fixed size (its RandR refuses any other).
class XvfbServer : public PrivateXServer {
public:
    XvfbServer(int width, int height, const std::vector<std::string>& extraArgs = {})
        : PrivateXServer("Xvfb", withArgs(width, height, extraArgs)) {}

private:
    static std::vector<std::string> withArgs(int width, int height, const std::vector<std::string>& extraArgs) {
        std::vector<std::string> args{"-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24",
                                      "-nolisten", "tcp", "-noreset"};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        return args;
    }
};

// Draws solid rectangles on the root window of a display.
class XPainter {
public:
    explicit XPainter(const std::string& display) {
        connection_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(connection_)) throw std::runtime_error("cannot connect to " + display);
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        gc_ = xcb_generate_id(connection_);
        xcb_create_gc(connection_, gc_, screen_->root, 0, nullptr);
    }
    ~XPainter() { xcb_disconnect(connection_); }
    XPainter(const XPainter&) = delete;
    XPainter& operator=(const XPainter&) = delete;

    xcb_connection_t* connection() const { return connection_; }
    xcb_window_t root() const { return screen_->root; }

    // rgb as 0xRRGGBB, on the root or on a window; sent at once, not waited for.
    void fill(int x, int y, int w, int h, uint32_t rgb) { fillIn(screen_->root, x, y, w, h, rgb); }
    void fillIn(xcb_window_t window, int x, int y, int w, int h, uint32_t rgb) {
        xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &rgb);
        const xcb_rectangle_t r{int16_t(x), int16_t(y), uint16_t(w), uint16_t(h)};
        xcb_poly_fill_rectangle(connection_, window, gc_, 1, &r);
        xcb_flush(connection_);
    }

    // A mapped top-level window where applications would draw, placed by
    // us (no window manager runs); waits until it is on screen.
    xcb_window_t openWindow(int x, int y, int w, int h) {
        const xcb_window_t window = xcb_generate_id(connection_);
        const uint32_t values[] = {screen_->black_pixel, 1};
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen_->root, int16_t(x), int16_t(y),
                          uint16_t(w), uint16_t(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(connection_, window);
        sync();
        return window;
    }
    // Returns once the server has drawn everything sent so far.
    void sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

    void setResources(const std::string& text) {
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, screen_->root, XCB_ATOM_RESOURCE_MANAGER,
                            XCB_ATOM_STRING, 8, uint32_t(text.size()), text.data());
        sync();
    }

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    xcb_gcontext_t gc_ = 0;
};

}  // namespace telvoria::test
