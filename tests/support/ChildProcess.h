#pragma once
// Starts a program of ours as a child process and stops it with a signal.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/WaitFor.h"

extern char** environ;

namespace telvoria::test {

class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::string& stdoutPath = "")
        : stdoutPath_(stdoutPath) {
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!stdoutPath.empty()) {
            posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            posix_spawn_file_actions_addopen(&actions, 2, (stdoutPath + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ChildProcess() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // The process id, or -1 when the program did not start.
    pid_t pid() const { return pid_; }
    void signal(int sig) {
        if (pid_ > 0 && !exited_) ::kill(pid_, sig);
    }
    // Waits until the child's standard output (redirected to a file) contains `text`; a
    // child that has to be listening before the test goes on says so on its output.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return waitForOutputCount(text, 1, timeout);
    }
    // Waits until `text` occurs at least `times` times in the child's standard output.
    bool waitForOutputCount(const std::string& text, size_t times,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return waitUntil([&] { return outputCount(text) >= times; }, timeout);
    }
    // How often `text` occurs in the child's standard output so far.
    size_t outputCount(const std::string& text) const {
        const std::string all = output();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
        return n;
    }
    std::string output() const {
        std::ifstream in(stdoutPath_);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // The exit status (128 + the signal when a signal ended it), or -1 when it
    // did not exit within the timeout.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        if (exited_) return status_;
        if (pid_ <= 0) return -1;  // never started: waitpid(-1) would reap another child
        waitUntil(
            [&] {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
                exited_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            },
            timeout);
        return exited_ ? status_ : -1;
    }

private:
    std::string stdoutPath_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
};

}  // namespace telvoria::test
