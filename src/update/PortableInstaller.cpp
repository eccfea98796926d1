#include "update/PortableInstaller.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/Log.h"

extern char** environ;

namespace telvoria::PortableInstaller {

namespace fs = std::filesystem;

namespace {

bool isTree(const fs::path& root) {
    std::error_code ec;
    return fs::is_regular_file(root / "bin/telvoria", ec) && fs::is_directory(root / "lib", ec) &&
           fs::is_directory(root / "share", ec);
}

std::optional<std::string> runTar(const fs::path& tarball, const fs::path& into) {
    const std::string archive = tarball.string(), target = into.string();
    const char* argv[] = {"tar", "-xzf", archive.c_str(), "-C", target.c_str(), "--no-same-owner", nullptr};
    pid_t pid = 0;
    if (const int e = posix_spawnp(&pid, "tar", nullptr, nullptr, const_cast<char**>(argv), environ); e != 0) {
        return std::string("tar cannot be started: ") + std::strerror(e);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "tar could not unpack " + archive;
    return std::nullopt;
}

UpdateError failed(const std::string& message) { return UpdateError{UpdateError::Kind::install, message}; }

}  // namespace

std::optional<fs::path> portableRoot(const fs::path& executable) {
    const fs::path bin = executable.parent_path();
    if (bin.filename() != "bin") return std::nullopt;
    const fs::path root = bin.parent_path();
    if (root.empty() || root == "/" || root.string().starts_with("/usr/") || root == "/usr") return std::nullopt;
    if (!isTree(root)) return std::nullopt;
    return root;
}

std::variant<fs::path, UpdateError> install(const fs::path& tarball, const fs::path& root) {
    if (!isTree(root)) return failed(root.string() + " is not a portable copy");
    std::string pattern = (root.parent_path() / ".telvoria-update-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return failed(pattern + ": " + std::strerror(errno));
    const fs::path staging = pattern;
    auto cleanup = [&] {
        std::error_code ec;
        fs::remove_all(staging, ec);
    };
    if (auto error = runTar(tarball, staging)) {
        cleanup();
        return failed(*error);
    }
    std::vector<fs::path> tops;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(staging, ec)) tops.push_back(entry.path());
    if (ec || tops.size() != 1 || !isTree(tops.front())) {
        cleanup();
        return failed(tarball.filename().string() + " does not hold one portable tree (bin/telvoria, lib/, share/)");
    }
    if (::access((tops.front() / "bin/telvoria").c_str(), X_OK) != 0) {
        cleanup();
        return failed(tarball.filename().string() + ": bin/telvoria is not executable");
    }
    // One step: after it `root` is the new tree and the staged path the old.
    if (::renameat2(AT_FDCWD, tops.front().c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) != 0) {
        const std::string why = std::strerror(errno);
        cleanup();
        return failed("cannot swap in the new tree at " + root.string() + ": " + why);
    }
    cleanup();
    Log::line("Telvoria update: installed into " + root.string());
    return root / "bin/telvoria";
}

std::string restartInto(const fs::path& executable, const std::vector<std::string>& arguments) {
    std::vector<std::string> all{executable.string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    Log::line("Telvoria update: restarting into " + executable.string());
    ::execv(executable.c_str(), argv.data());
    return executable.string() + ": " + std::strerror(errno);
}

}  // namespace telvoria::PortableInstaller
