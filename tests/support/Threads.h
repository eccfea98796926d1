#pragma once
// The threads of this process as the kernel lists them: how a test sees
// that a thread it did not create is named as designed, and is gone.

#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

namespace telvoria::test {

// The kernel's id of the calling thread.
inline pid_t currentThreadId() { return pid_t(::syscall(SYS_gettid)); }

// The name the kernel keeps for a thread of this process; empty once the
// thread is gone.
inline std::string threadName(pid_t tid) {
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

inline bool threadExists(pid_t tid) {
    return std::filesystem::exists("/proc/self/task/" + std::to_string(tid));
}

// The kernel's ids of this process's threads now.
inline std::set<pid_t> threadIds() {
    std::set<pid_t> ids;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
        ids.insert(pid_t(std::stol(entry.path().filename().string())));
    }
    return ids;
}

// The names of another process's threads now, by thread id; a thread that
// ends while they are read is left out, and so is everything once the
// process is gone.
inline std::map<pid_t, std::string> threadNamesOf(pid_t pid) {
    std::map<pid_t, std::string> names;
    std::error_code ignored;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(tasks, ignored)) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) names[pid_t(std::stol(entry.path().filename().string()))] = name;
    }
    return names;
}

}  // namespace telvoria::test
