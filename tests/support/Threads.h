#pragma once
// The threads of this process as the kernel lists them: how a test sees
// that a thread it did not create is named as designed, and is gone.

#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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

}  // namespace telvoria::test
