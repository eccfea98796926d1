#include "update/SystemInstaller.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>

extern char** environ;

namespace telvoria::SystemInstaller {

bool installDeb(const std::filesystem::path& package) {
    // apt-get takes a path with a slash as a file rather than a package name.
    const std::string file = std::filesystem::absolute(package).string();
    const char* argv[] = {"pkexec", "apt-get", "install", "-y", file.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "pkexec", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace telvoria::SystemInstaller
