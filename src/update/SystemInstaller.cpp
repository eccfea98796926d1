/*
 * Installs a signed .deb through an elevation command: the package is opened and hashed here, then
 * the same open file becomes stdin of a privileged shell script. That script copies it into a
 * private temporary directory, checks the hash again and runs the installer on the copy.
 * isPackageManaged decides, from dpkg's file lists, whether a program path belongs to the
 * installed package.
 */
#include "update/SystemInstaller.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "core/Log.h"
#include "update/SignatureCheck.h"

namespace telvoria::SystemInstaller {

namespace fs = std::filesystem;

// Reads telvoria.list and any telvoria:<arch>.list in the dpkg info directory and looks for a line
// equal to the full executable path. A missing or unreadable directory yields false.
bool isPackageManaged(const fs::path& executable, const fs::path& dpkgInfo) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dpkgInfo, ec)) {
        const std::string name = entry.path().filename().string();
        if (name != "telvoria.list" && !(name.starts_with("telvoria:") && name.ends_with(".list"))) continue;
        std::ifstream list(entry.path());
        std::string line;
        while (std::getline(list, line)) {
            if (line == executable.string()) return true;
        }
    }
    return false;
}

// With set -eu, a failed sha256sum check or a failed step stops the script before the installer
// runs. $1 is the expected hash and $2 the installer. umask 077 and mktemp -d keep the copy
// private, and the trap removes it on every exit.
const char* privilegedScript() {
    return "set -eu\n"
           "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"
           "umask 077\n"
           "dir=$(mktemp -d /tmp/telvoria-install.XXXXXXXX)\n"
           "trap 'rm -rf \"$dir\"' EXIT\n"
           "cat > \"$dir/telvoria.deb\"\n"
           "printf '%s  %s\\n' \"$1\" \"$dir/telvoria.deb\" | sha256sum --check --status\n"
           "\"$2\" install -y \"$dir/telvoria.deb\"\n";
}

bool installDeb(const fs::path& package, const std::string& sha256Hex, const Commands& commands) {
    const int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        Log::line("Telvoria update: " + package.string() + " cannot be opened");
        return false;
    }
    auto digest = SignatureCheck::sha256Of(fd);
    // The seek back to offset 0 matters: hashing left the offset at end of file, and the child's
    // stdin shares it, so without the seek the script would read an empty package.
    if (!std::holds_alternative<std::string>(digest) || std::get<std::string>(digest) != sha256Hex ||
        ::lseek(fd, 0, SEEK_SET) != 0) {
        ::close(fd);
        Log::line("Telvoria update: " + package.string() + " is not the package the release statement signs");
        return false;
    }
    std::vector<std::string> arguments = commands.elevate;
    for (const char* a : {"/bin/sh", "-c", privilegedScript(), "telvoria-install"}) arguments.emplace_back(a);
    arguments.push_back(sha256Hex);
    arguments.push_back(commands.installer);
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 makes stdin a copy without close-on-exec, so the package survives the exec even though
    // fd itself carries O_CLOEXEC.
    posix_spawn_file_actions_adddup2(&actions, fd, STDIN_FILENO);
    // pkexec and the shell by absolute path, in a fixed small environment.
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* envp[] = {path, nullptr};
    pid_t pid = 0;
    const int e = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fd);
    if (e != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Success only when the elevation command exits with status 0. A child stopped by a signal, or
    // any nonzero status, counts as failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace telvoria::SystemInstaller
