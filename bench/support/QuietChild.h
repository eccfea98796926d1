/*
 * Spawns the program once in the constructor and reaps it once in the destructor, with pid_ the
 * only state between them: a positive pid_ means the spawn worked, and -1 means there is nothing
 * to signal or wait for. Copying is deleted, so a single object ends each child.
 */
#pragma once
// A program a benchmark runs beside itself, its output thrown away: started
// with the benchmark's environment plus extra variables, asked to end
// (SIGTERM, then SIGKILL after 3 s) when the object goes.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace telvoria::bench {

class QuietChild {
public:
    explicit QuietChild(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
        std::vector<std::string> all = args;
        std::vector<char*> argv;
        // The pointers point into all, a copy of args, so they stay valid until posix_spawn
        // returns; data() gives the non-const char* that argv needs.
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env;
        // The parent's variables come first and extraEnv is appended after them, so an extra name
        // that already exists shows up twice.
        for (char** e = environ; *e; ++e) env.push_back(*e);
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Only descriptors 1 and 2 are sent to /dev/null; the child keeps the parent's stdin.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // posix_spawn takes argv[0] as a path and does not search PATH. If the spawn fails, pid_
        // is set to -1 and the destructor does nothing.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~QuietChild() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        // At most 300 polls 10 ms apart gives the child about 3 s after SIGTERM; any nonzero
        // waitpid result ends the wait early.
        for (int i = 0; i < 300 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    QuietChild(const QuietChild&) = delete;
    QuietChild& operator=(const QuietChild&) = delete;
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

}  // namespace telvoria::bench
