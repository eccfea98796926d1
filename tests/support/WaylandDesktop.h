#pragma once
// A private headless GNOME desktop for one test: its own runtime directory
// and session bus (nothing auto-starts on it), PipeWire, its PulseAudio
// server and WirePlumber,
// mutter with one virtual monitor, the permission store, and the ScreenCast
// portal with its GNOME backend. While it lives, this process and the
// children it starts see only that desktop (the environment is restored
// after); the user's session is never touched.
//
// Each step waits for its condition (a socket, a bus name), never a guessed
// sleep. Tear-down stops the processes in reverse order: SIGTERM, then
// SIGKILL after 2.5 s.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/ScopedEnv.h"
#include "support/WaitFor.h"

extern char** environ;

namespace telvoria::test {

class WaylandDesktop {
public:
    static constexpr const char* kDisplayName = "wayland-test";

    // The programs the desktop needs that are not installed (scripts/deps
    // installs them); empty when it can start.
    static std::vector<std::string> missingPrograms() {
        std::vector<std::string> missing;
        for (const char* p : {"/usr/bin/dbus-daemon", "/usr/bin/pipewire", "/usr/bin/pipewire-pulse", "/usr/bin/wireplumber", "/usr/bin/mutter",
                              "/usr/bin/gdbus", "/usr/bin/pw-cli", "/usr/libexec/xdg-permission-store",
                              "/usr/libexec/xdg-desktop-portal", "/usr/libexec/xdg-desktop-portal-gnome"})
            if (::access(p, X_OK) != 0) missing.emplace_back(p);
        return missing;
    }

    // Starts everything; throws with what did not come up (its log is kept
    // in the desktop's directory).
    WaylandDesktop(int width = 1920, int height = 1080, bool withPortal = true)
        : dir_(std::filesystem::temp_directory_path() / ("telvoria-wayland-" + std::to_string(::getpid()) + "-" +
                                                          std::to_string(counter()++))) {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ / "run");
        ::chmod((dir_ / "run").c_str(), 0700);
        std::filesystem::create_directories(dir_ / "config");
        std::filesystem::create_directories(dir_ / "data");
        std::filesystem::create_directories(dir_ / "services");
        const std::string run = (dir_ / "run").string();
        env_.push_back(std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", run.c_str()));
        env_.push_back(std::make_unique<ScopedEnv>("HOME", dir_.c_str()));
        env_.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (dir_ / "config").c_str()));
        env_.push_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", (dir_ / "data").c_str()));
        env_.push_back(std::make_unique<ScopedEnv>("XDG_CURRENT_DESKTOP", "GNOME"));
        env_.push_back(std::make_unique<ScopedEnv>("XDG_SESSION_TYPE", "wayland"));
        env_.push_back(std::make_unique<ScopedEnv>("DISPLAY", nullptr));
        env_.push_back(std::make_unique<ScopedEnv>("WAYLAND_DISPLAY", nullptr));
        env_.push_back(std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", nullptr));
        env_.push_back(std::make_unique<ScopedEnv>("PIPEWIRE_REMOTE", nullptr));
        env_.push_back(std::make_unique<ScopedEnv>("PULSE_SERVER", nullptr));
        try {
            bringUp(width, height, withPortal);
        } catch (...) {
            tearDown();
            throw;
        }
    }
    ~WaylandDesktop() {
        tearDown();
        std::error_code ignored;
        if (!keep_) std::filesystem::remove_all(dir_, ignored);
    }
    WaylandDesktop(const WaylandDesktop&) = delete;
    WaylandDesktop& operator=(const WaylandDesktop&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    // The Wayland socket's name in XDG_RUNTIME_DIR, for clients that draw.
    std::string waylandDisplay() const { return kDisplayName; }
    // Keeps the directory and its logs after the test.
    void keepLogs() { keep_ = true; }

    // Whether a bus name has an owner on the desktop's bus.
    bool nameHasOwner(const std::string& name) const {
        return command({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                        "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name})
                   .find("true") != std::string::npos;
    }

    // Grants a screen share of the virtual monitor in the permission store
    // under `token` (a UUID), as the portal does after the user agreed: a
    // share asked for with this restore token then shows no dialog.
    void grantScreenShare(const std::string& token) const {
        const std::string out = command(
            {"gdbus", "call", "--session", "--dest", "org.freedesktop.impl.portal.PermissionStore", "--object-path",
             "/org/freedesktop/impl/portal/PermissionStore", "--method", "org.freedesktop.impl.portal.PermissionStore.Set",
             "screencast", "true", token, "{'': ['yes']}",
             "<('GNOME', uint32 1, <(int64 0, int64 0, [(uint32 0, uint32 1, <'MetaVendor:MetaVirtualMonitor:0x00'>)])>)>"});
        if (out.find("()") == std::string::npos) throw std::runtime_error("permission store refused: " + out);
    }
    // Forgets a share granted before, as revoking it in the desktop's settings does.
    void revokeScreenShare(const std::string& token) const {
        command({"gdbus", "call", "--session", "--dest", "org.freedesktop.impl.portal.PermissionStore", "--object-path",
                 "/org/freedesktop/impl/portal/PermissionStore", "--method",
                 "org.freedesktop.impl.portal.PermissionStore.Delete", "screencast", token});
    }

    // Stops one of the desktop's processes by its log name ("portal-gnome",
    // "mutter"...) and waits for it to end.
    void stopProcess(const std::string& logName) {
        for (size_t i = 0; i < names_.size(); ++i) {
            if (names_[i] != logName || pids_[i] <= 0) continue;
            ::kill(pids_[i], SIGTERM);
            ::waitpid(pids_[i], nullptr, 0);
            pids_[i] = -1;
        }
    }

    // Runs a program on the desktop and returns its standard output.
    static std::string command(const std::vector<std::string>& args) {
        std::string line;
        for (const auto& a : args) line += "'" + escapeQuotes(a) + "' ";
        line += "2>&1";
        std::string out;
        if (FILE* p = ::popen(line.c_str(), "r")) {
            std::array<char, 4096> buf;
            size_t n;
            while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
            ::pclose(p);
        }
        return out;
    }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    static std::string escapeQuotes(const std::string& s) {
        std::string out;
        for (char c : s) {
            if (c == '\'') out += "'\\''";
            else out += c;
        }
        return out;
    }

    void spawn(const std::string& logName, std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStrings;
        for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
        for (auto& e : extraEnv) envStrings.push_back(e);
        std::vector<char*> envp;
        for (auto& e : envStrings) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string log = (dir_ / (logName + ".log")).string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) throw std::runtime_error("cannot run " + args[0]);
        pids_.push_back(pid);
        names_.push_back(logName);
    }

    void waitFor(const std::string& what, const std::function<bool()>& ready) {
        if (!waitUntil(ready, std::chrono::seconds(15))) {
            keep_ = true;
            throw std::runtime_error(what + " did not come up (logs in " + dir_.string() + ")");
        }
    }

    void bringUp(int width, int height, bool withPortal) {
        const std::string run = (dir_ / "run").string();
        {
            std::ofstream conf(dir_ / "dbus.conf");
            conf << "<busconfig><type>session</type><listen>unix:path=" << run << "/bus</listen>"
                 << "<servicedir>" << (dir_ / "services").string() << "</servicedir>"
                 << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                 << "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        }
        spawn("dbus", {"/usr/bin/dbus-daemon", "--config-file=" + (dir_ / "dbus.conf").string(), "--nofork",
                       "--nopidfile"});
        waitFor("the session bus", [&] { return std::filesystem::exists(run + "/bus"); });
        const std::string bus = "unix:path=" + run + "/bus";
        env_.push_back(std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", bus.c_str()));

        spawn("pipewire", {"/usr/bin/pipewire"});
        waitFor("PipeWire", [&] { return std::filesystem::exists(run + "/pipewire-0"); });
        // The desktop's sound server, as on a GNOME desktop: PulseAudio
        // clients (the sender's sound capture) reach PipeWire through it.
        spawn("pipewire-pulse", {"/usr/bin/pipewire-pulse"});
        waitFor("PipeWire's PulseAudio server", [&] { return std::filesystem::exists(run + "/pulse/native"); });
        spawn("wireplumber", {"/usr/bin/wireplumber"});
        waitFor("WirePlumber", [&] {
            return command({"pw-cli", "ls", "Client"}).find("WirePlumber") != std::string::npos;
        });
        // No window animations: a test's window is on the screen as drawn
        // once its frame is done, not zooming in for a moment after.
        std::filesystem::create_directories(dir_ / "config" / "glib-2.0" / "settings");
        std::ofstream(dir_ / "config" / "glib-2.0" / "settings" / "keyfile")
            << "[org/gnome/desktop/interface]\nenable-animations=false\n";
        spawn("mutter", {"/usr/bin/mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor",
                         std::to_string(width) + "x" + std::to_string(height), "--wayland-display=" + std::string(kDisplayName)},
              {"GSETTINGS_BACKEND=keyfile"});
        waitFor("mutter", [&] { return nameHasOwner("org.gnome.Mutter.ScreenCast"); });
        if (!withPortal) return;
        spawn("permission-store", {"/usr/libexec/xdg-permission-store"});
        spawn("portal-gnome", {"/usr/libexec/xdg-desktop-portal-gnome"},
              {"GDK_BACKEND=wayland", "WAYLAND_DISPLAY=" + std::string(kDisplayName), "GTK_A11Y=none"});
        waitFor("the portal's GNOME backend", [&] {
            return nameHasOwner("org.freedesktop.impl.portal.PermissionStore") &&
                   nameHasOwner("org.freedesktop.impl.portal.desktop.gnome");
        });
        spawn("portal", {"/usr/libexec/xdg-desktop-portal"});
        waitFor("the portal", [&] { return nameHasOwner("org.freedesktop.portal.Desktop"); });
    }

    void tearDown() {
        for (auto it = pids_.rbegin(); it != pids_.rend(); ++it)
            if (*it > 0) ::kill(*it, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
        for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
            if (*it <= 0) continue;
            while (::waitpid(*it, nullptr, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    ::kill(*it, SIGKILL);
                    ::waitpid(*it, nullptr, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        pids_.clear();
        names_.clear();
        // The environment goes back in reverse order of the changes.
        while (!env_.empty()) env_.pop_back();
    }

    std::filesystem::path dir_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    std::vector<pid_t> pids_;
    std::vector<std::string> names_;
    bool keep_ = false;
};

}  // namespace telvoria::test
