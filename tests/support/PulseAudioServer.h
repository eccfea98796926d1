#pragma once
// A private PulseAudio daemon for one test: its own runtime directory, a null
// sink made the default, and a native socket in that directory, so the
// user's sound server is never touched. ClientsUse points this process and
// the children it starts at the daemon, and restores the environment after.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace telvoria::test {

// A fresh directory under the temporary directory, removed on destruction.
struct TempDir {
    std::filesystem::path path;
    explicit TempDir(const std::string& name)
        : path(std::filesystem::temp_directory_path() /
               ("telvoria-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()))) {
        std::filesystem::create_directories(path);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

// Runs a program with the given environment and waits for it; its exit status, or -1.
inline int runProgram(const std::vector<std::string>& args, char** envp = environ) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class PulseAudioServer {
public:
    static constexpr const char* kSink = "telvoria_test";

    // A daemon whose socket is <dir>/native; `dir` must exist.
    explicit PulseAudioServer(const std::filesystem::path& dir) : dir_(dir) { start(); }
    ~PulseAudioServer() { kill(); }
    PulseAudioServer(const PulseAudioServer&) = delete;
    PulseAudioServer& operator=(const PulseAudioServer&) = delete;

    static std::string addressIn(const std::filesystem::path& dir) { return "unix:" + (dir / "native").string(); }
    std::string address() const { return addressIn(dir_); }
    bool ready() const { return ready_; }

    // Stops the daemon at once, as a crash would.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        ready_ = false;
        std::error_code ignored;
        std::filesystem::remove(dir_ / "native", ignored);
    }

    // pactl against this daemon; true when it succeeded.
    bool pactl(const std::vector<std::string>& args) const {
        std::vector<std::string> all{"pactl", "-s", address()};
        all.insert(all.end(), args.begin(), args.end());
        return runProgram(all) == 0;
    }
    bool addNullSink(const std::string& name) const {
        return pactl({"load-module", "module-null-sink", "sink_name=" + name, "rate=48000", "channels=2"});
    }
    bool setDefaultSink(const std::string& name) const { return pactl({"set-default-sink", name}); }

private:
    void start() {
        std::error_code ignored;
        std::filesystem::remove(dir_ / "native", ignored);
        {
            std::ofstream script(dir_ / "server.pa");
            script << "load-module module-null-sink sink_name=" << kSink << " rate=48000 channels=2\n"
                   << "set-default-sink " << kSink << "\n"
                   << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << (dir_ / "native").string()
                   << "\n";
        }
        std::filesystem::create_directories(dir_ / "state");
        // Its own home, runtime and state directories: nothing of the user's is read or written.
        std::vector<std::string> env{"PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
                                     "HOME=" + dir_.string(), "XDG_RUNTIME_DIR=" + dir_.string(),
                                     "PULSE_RUNTIME_PATH=" + dir_.string(), "PULSE_STATE_PATH=" + (dir_ / "state").string(),
                                     "XDG_CONFIG_HOME=" + (dir_ / "config").string()};
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> args{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                      "--use-pid-file=no", "-F", (dir_ / "server.pa").string(),
                                      "--log-target=file:" + (dir_ / "server.log").string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // Ready once its socket accepts a connection (the script loads it last).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (pid_ > 0 && !ready_ && std::chrono::steady_clock::now() < deadline) {
            ready_ = accepts();
            if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    bool accepts() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string path = (dir_ / "native").string();
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    }

    std::filesystem::path dir_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// Sets an environment variable for this scope (nullptr: unsets it).
class ScopedEnvVar {
public:
    ScopedEnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedEnvVar() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
    ScopedEnvVar(const ScopedEnvVar&) = delete;
    ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Sound clients of this process and its children talk to the server at
// <dir>/native (running or not), with a cookie file in <dir>.
class PulseClients {
public:
    explicit PulseClients(const std::filesystem::path& dir)
        : server_("PULSE_SERVER", PulseAudioServer::addressIn(dir).c_str()),
          cookie_("PULSE_COOKIE", (dir / "cookie").c_str()) {}

private:
    ScopedEnvVar server_;
    ScopedEnvVar cookie_;
};

}  // namespace telvoria::test
