#include "update/StartConfirmation.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace telvoria::StartConfirmation {

namespace {

void reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// True when a byte is waiting (non-blocking read).
bool byteArrived(int fd) {
    char byte = 0;
    return ::read(fd, &byte, 1) == 1;
}

}  // namespace

const char* outcomeName(Outcome outcome) {
    switch (outcome) {
    case Outcome::started: return "started";
    case Outcome::exited: return "ended without starting";
    case Outcome::timedOut: return "did not start in time";
    case Outcome::cannotStart: return "cannot be started";
    }
    return "unknown";
}

Outcome launch(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
               std::chrono::milliseconds limit) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Outcome::cannotStart;
    // The child's end is duplicated without close-on-exec; ours stays private.
    const int childEnd = ::fcntl(fds[1], F_DUPFD, 3);
    ::close(fds[1]);
    if (childEnd < 0) {
        ::close(fds[0]);
        return Outcome::cannotStart;
    }
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, kEnvVar, std::strlen(kEnvVar)) != 0 || (*e)[std::strlen(kEnvVar)] != '=') env.push_back(*e);
    }
    env.push_back(std::string(kEnvVar) + "=" + std::to_string(childEnd));
    std::vector<std::string> all{executable.string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv, envp;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own session: it outlives this process and its terminal.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, executable.c_str(), nullptr, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    ::close(childEnd);
    if (spawned != 0) {
        ::close(fds[0]);
        return Outcome::cannotStart;
    }

    const auto deadline = std::chrono::steady_clock::now() + limit;
    Outcome outcome = Outcome::timedOut;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd waiting{fds[0], POLLIN, 0};
        const int ready = ::poll(&waiting, 1, int(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        // Readable: either the byte or the end of the pipe (the program and
        // everything it started have closed their ends).
        char byte = 0;
        const ssize_t n = ::read(fds[0], &byte, 1);
        outcome = n == 1 ? Outcome::started : Outcome::exited;
        break;
    }
    if (outcome != Outcome::started) {
        ::kill(pid, SIGKILL);
        reap(pid);
        // A byte written just before the kill still counts: the program had
        // started, and may already have acted on it.
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        if (byteArrived(fds[0])) outcome = Outcome::started;
    } else {
        // Reaped by init once this process ends; a zombie until then is harmless.
    }
    ::close(fds[0]);
    return outcome;
}

namespace {

// The descriptor named in the environment, when it is a pipe: a number
// inherited by mistake must not reach some other file.
int inheritedPipe() {
    const char* value = std::getenv(kEnvVar);
    if (!value) return -1;
    char* end = nullptr;
    const long fd = std::strtol(value, &end, 10);
    if (end == value || *end != '\0' || fd < 3 || fd > 65535) return -1;
    struct stat info{};
    if (::fstat(int(fd), &info) != 0 || !S_ISFIFO(info.st_mode)) return -1;
    return int(fd);
}

}  // namespace

// The pipe claim() took from the environment (main thread only, at start).
int claimedPipe = -1;

void claim() {
    claimedPipe = inheritedPipe();
    ::unsetenv(kEnvVar);
    if (claimedPipe >= 0) ::fcntl(claimedPipe, F_SETFD, FD_CLOEXEC);
}

void confirm() {
    const int fd = claimedPipe >= 0 ? claimedPipe : inheritedPipe();
    claimedPipe = -1;
    ::unsetenv(kEnvVar);
    if (fd < 0) return;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    ::close(fd);
}

}  // namespace telvoria::StartConfirmation
