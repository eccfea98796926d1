/*
 * Replaces a self-contained Linux install tree (a portable copy) with a new one unpacked from a
 * release tarball, and undoes the replacement when the new program does not start. prove() and
 * proveContents() recognise such a tree by its directory name, its bin/lib/share layout and a
 * marker file naming the product and version. install() vets the archive with two tar listings,
 * unpacks it into a hidden staging directory beside the root and vets the result. It then swaps
 * the new tree in atomically and parks the old one at previousTree(root). The parked tree is
 * deleted by confirmStarted() once the new version runs, or swapped back by rollback().
 */
#include "update/PortableInstaller.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

#include "core/Log.h"
#include "update/Version.h"

extern char** environ;

namespace telvoria::PortableInstaller {

namespace fs = std::filesystem;

namespace {

// A marker file larger than this is treated as having no marker at all.
constexpr size_t kMaxMarkerBytes = 4096;
// Cap on tar's listing output (8 MiB). Past it, tar is killed and the listing is refused.
constexpr size_t kMaxListingBytes = 8 << 20;

UpdateError failed(const std::string& message) { return UpdateError{UpdateError::Kind::install, message}; }

// Uses symlink_status rather than status, so a symbolic link to a directory or file never passes.
// An error yields a type that fails both tests.
bool isDirectory(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

bool isRegularFile(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// Reads at most one byte past the limit, so an oversize file is detected without reading all of
// it. Both a "product=telvoria" line and a "version=" line that Version::parse accepts are needed;
// a later valid version line replaces an earlier one.
std::optional<std::string> markerVersion(const fs::path& marker) {
    if (!isRegularFile(marker)) return std::nullopt;
    std::ifstream in(marker, std::ios::binary);
    std::string text(kMaxMarkerBytes + 1, '\0');
    in.read(text.data(), std::streamsize(text.size()));
    text.resize(size_t(in.gcount()));
    if (text.size() > kMaxMarkerBytes) return std::nullopt;
    bool product = false;
    std::optional<std::string> version;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (line == "product=telvoria") product = true;
        // substr(8) drops the eight-character "version=" prefix.
        if (line.starts_with("version=") && Version::parse(line.substr(8))) version = line.substr(8);
        start = end + 1;
    }
    if (!product) return std::nullopt;
    return version;
}

// The tar program by absolute path: a directory early in $PATH must not
// choose what unpacks the release.
std::optional<std::string> tarProgram() {
    for (const char* candidate : {"/usr/bin/tar", "/bin/tar"}) {
        if (::access(candidate, X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// This process's environment without the variables that change what tar
// does behind its command line.
std::vector<std::string> tarEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        if (entry.starts_with("TAR_OPTIONS=") || entry.starts_with("TAPE=")) continue;
        env.emplace_back(entry);
    }
    return env;
}

// output holds tar's stdout only when capture was asked for. error is set whenever ok is false.
struct TarResult {
    bool ok = false;
    std::string output;
    std::string error;
};

// Runs tar with a filtered environment. With captureOutput, the child's stdout goes into a
// close-on-exec pipe; stderr is inherited in both cases. Once tar has been spawned it is always
// waited for before this returns.
TarResult runTar(std::vector<std::string> arguments, bool captureOutput) {
    TarResult result;
    const auto tar = tarProgram();
    if (!tar) {
        result.error = "tar is not installed in /usr/bin or /bin";
        return result;
    }
    // argv[0] is the absolute path as well.
    arguments.insert(arguments.begin(), *tar);
    auto env = tarEnvironment();
    std::vector<char*> argv, envp;
    // argv and envp point into the strings of arguments and env, which stay alive until
    // posix_spawn has returned.
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (captureOutput) {
        if (::pipe2(out, O_CLOEXEC) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            result.error = std::string("no pipe for tar: ") + std::strerror(errno);
            return result;
        }
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    }
    pid_t pid = 0;
    const int e = posix_spawn(&pid, tar->c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end at once; otherwise read() would never see end of file after
    // tar exits.
    if (captureOutput) ::close(out[1]);
    if (e != 0) {
        if (captureOutput) ::close(out[0]);
        result.error = "tar cannot be started: " + std::string(std::strerror(e));
        return result;
    }
    bool overflow = false;
    if (captureOutput) {
        char buffer[65536];
        ssize_t n = 0;
        // Reads until end of file. EINTR retries; any other read error stops reading and leaves
        // the verdict to tar's exit status.
        while ((n = ::read(out[0], buffer, sizeof buffer)) != 0) {
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (result.output.size() + size_t(n) > kMaxListingBytes) {
                overflow = true;
                ::kill(pid, SIGKILL);
                break;
            }
            result.output.append(buffer, size_t(n));
        }
        ::close(out[0]);
    }
    int status = 0;
    // Retries on EINTR until the child is reaped. A tar killed for overflow is reported as
    // overflow, because that branch is checked before the exit status.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (overflow) {
        result.error = "the archive lists more than " + std::to_string(kMaxListingBytes) + " bytes of names";
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        result.error = "tar failed";
    } else {
        result.ok = true;
    }
    return result;
}

// Every member name stays inside the directory it is unpacked into.
std::optional<std::string> unsafeMemberName(const std::string& listing) {
    // Splits the plain listing into one name per line. A name that starts with "/" or has any ".."
    // component is returned; for example "a/../../etc" fails at its first "..". Empty lines, such
    // as the one after the final newline, are skipped.
    size_t start = 0;
    while (start < listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        const std::string name = listing.substr(start, end - start);
        start = end + 1;
        if (name.empty()) continue;
        if (name.front() == '/') return name;
        for (const auto& part : fs::path(name)) {
            if (part == "..") return name;
        }
    }
    return std::nullopt;
}

// The kinds and modes in a verbose listing ("-rwxr-xr-x owner/group size
// date time name"): only files, directories and symbolic links, no set-id
// bit. Checked before unpacking, so such a member never reaches the disk.
std::optional<std::string> unsafeMemberKind(const std::string& verboseListing) {
    size_t start = 0;
    while (start < verboseListing.size()) {
        size_t end = verboseListing.find('\n', start);
        if (end == std::string::npos) end = verboseListing.size();
        const std::string line = verboseListing.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        // The first character of a verbose line is the member type: "-" for a file, "d" for a
        // directory, "l" for a link. Any other type, or a line shorter than the ten mode
        // characters, is refused. Indexes 3 and 6 are the owner and group execute slots, where "s"
        // or "S" marks set-user-id and set-group-id.
        if (line.size() < 10 || std::string_view("-dl").find(line[0]) == std::string_view::npos) {
            return "a member is not a file, a directory or a link: " + line;
        }
        if (line[3] == 's' || line[3] == 'S' || line[6] == 's' || line[6] == 'S') return "a member has a set-id bit: " + line;
    }
    return std::nullopt;
}

// What the unpacked tree may hold: directories, regular files with one link
// and no set-id bit, and symbolic links that only lead further down.
std::optional<std::string> unsafeEntry(const fs::path& top) {
    // Walks the unpacked tree and judges each entry by lstat. A regular file with more than one
    // link is refused. A link target must be relative with no ".." part: "lib/libx.so" passes,
    // while "../x" and "/usr/lib/x" are refused. An iteration error ends the loop and is reported
    // after it.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::path& path = it->path();
        struct stat info{};
        if (::lstat(path.c_str(), &info) != 0) return path.string() + ": " + std::strerror(errno);
        const std::string where = path.lexically_relative(top).string();
        if (S_ISDIR(info.st_mode)) continue;
        if (S_ISREG(info.st_mode)) {
            if (info.st_mode & (S_ISUID | S_ISGID)) return where + " has a set-id bit";
            if (info.st_nlink != 1) return where + " is a hard link";
            continue;
        }
        if (S_ISLNK(info.st_mode)) {
            const fs::path target = fs::read_symlink(path, ec);
            if (ec || target.empty() || target.is_absolute()) return where + " links to an absolute path";
            for (const auto& part : target) {
                if (part == "..") return where + " links upwards (" + target.string() + ")";
            }
            continue;
        }
        return where + " is not a file, a directory or a link";
    }
    if (ec) return top.string() + ": " + ec.message();
    return std::nullopt;
}

// renameat2 with RENAME_EXCHANGE swaps two existing paths in one atomic step. It fails if either
// path is missing or the two lie on different filesystems.
bool exchange(const fs::path& a, const fs::path& b) {
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// The contents of a proven copy; the name is checked by prove(). The tree
// kept for a rollback has a name of its own.
std::variant<ProvenCopy, std::string> proveContents(const fs::path& root) {
    // A root that is itself a symbolic link fails here, since isDirectory uses symlink_status. The
    // version returned is the one from the marker.
    if (!isDirectory(root)) return root.string() + " is not a directory";
    if (!isRegularFile(root / "bin/telvoria") || !isDirectory(root / "lib") || !isDirectory(root / "share")) {
        return root.string() + " lacks bin/telvoria, lib/ or share/";
    }
    const auto version = markerVersion(root / kMarkerPath);
    if (!version) return root.string() + " has no portable-copy marker (" + kMarkerPath + ")";
    return ProvenCopy{*version};
}

}  // namespace

std::variant<ProvenCopy, std::string> prove(const fs::path& root) {
    // Must match the whole name: "telvoria-1.2.0-linux-x86_64" passes, while
    // "telvoria-1.2.0-linux-x86_64.old" and "telvoria-latest-linux-x86_64" fail. The version in
    // the name is not compared with the marker's version.
    static const std::regex kTopName(R"(telvoria-[0-9]+(\.[0-9]+)*-linux-[A-Za-z0-9_]+)");
    if (!std::regex_match(root.filename().string(), kTopName)) {
        return root.string() + " is not named as a portable copy (telvoria-<version>-linux-<processor>)";
    }
    return proveContents(root);
}

// Expects the executable at <root>/bin/<name>. For example,
// /opt/telvoria-1.2-linux-x86_64/bin/telvoria gives the root /opt/telvoria-1.2-linux-x86_64,
// provided that root proves.
std::variant<fs::path, std::string> portableRoot(const fs::path& executable) {
    const fs::path bin = executable.parent_path();
    if (bin.filename() != "bin") return executable.string() + " is not in a bin/ directory";
    const fs::path root = bin.parent_path();
    auto proof = prove(root);
    if (auto* why = std::get_if<std::string>(&proof)) return *why;
    return root;
}

// A hidden sibling of the root: /opt/telvoria-1.2-linux-x86_64 parks its old tree at
// /opt/.telvoria-1.2-linux-x86_64.previous. That name never matches kTopName, so it is only ever
// checked with proveContents().
fs::path previousTree(const fs::path& root) { return root.parent_path() / ("." + root.filename().string() + ".previous"); }

std::variant<fs::path, UpdateError> install(const fs::path& tarball, const fs::path& root, const std::string& version) {
    // The root must prove before anything on disk is touched.
    if (auto proof = prove(root); auto* why = std::get_if<std::string>(&proof)) return failed("not replaced: " + *why);
    const fs::path previous = previousTree(root);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(previous, ec))) {
        // A tree left by an update whose program never confirmed; only a
        // proven copy is ever deleted.
        if (std::holds_alternative<std::string>(proveContents(previous))) {
            return failed(previous.string() + " is in the way and is not a portable copy");
        }
        fs::remove_all(previous, ec);
        if (ec) return failed(previous.string() + ": " + ec.message());
    }

    // Staging sits in the root's parent directory so that it shares the root's filesystem, which
    // the exchange needs. mkdtemp replaces the six X characters and creates the directory.
    std::string pattern = (root.parent_path() / ".telvoria-update-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return failed(pattern + ": " + std::strerror(errno));
    const fs::path staging = pattern;
    // Every failure after staging exists goes through refuse(), which deletes staging and prefixes
    // the tarball's file name to the message.
    auto refuse = [&](const std::string& message) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        return failed(tarball.filename().string() + ": " + message);
    };
    // tar runs three times on the same file: names first, then kinds and modes, then the real
    // unpack. No member is written before both listings have passed.
    const auto listing = runTar({"-tzf", tarball.string()}, true);
    if (!listing.ok) return refuse(listing.error);
    if (auto name = unsafeMemberName(listing.output)) return refuse("the member " + *name + " leaves the tree");
    const auto verbose = runTar({"-tvzf", tarball.string()}, true);
    if (!verbose.ok) return refuse(verbose.error);
    if (auto why = unsafeMemberKind(verbose.output)) return refuse(*why);
    const auto unpacked =
        runTar({"-xzf", tarball.string(), "-C", staging.string(), "--no-same-owner", "--no-same-permissions"}, false);
    if (!unpacked.ok) return refuse(unpacked.error);

    std::vector<fs::path> tops;
    for (const auto& entry : fs::directory_iterator(staging, ec)) tops.push_back(entry.path());
    // The archive must unpack into exactly one entry, which must then prove by its name and its
    // contents.
    if (ec || tops.size() != 1) return refuse("does not hold one top directory");
    const fs::path top = tops.front();
    auto proof = prove(top);
    if (auto* why = std::get_if<std::string>(&proof)) return refuse(*why);
    // The marker's version must equal the version the caller passes in.
    if (std::get<ProvenCopy>(proof).version != version) {
        return refuse("holds version " + std::get<ProvenCopy>(proof).version + ", not the signed " + version);
    }
    if (auto why = unsafeEntry(top)) return refuse(*why);
    if (::access((top / "bin/telvoria").c_str(), X_OK) != 0) return refuse("bin/telvoria is not executable");

    // One step: after it `root` is the new tree and `top` the old one.
    if (!exchange(top, root)) return refuse("cannot swap in the new tree at " + root.string() + ": " + std::strerror(errno));
    // After the exchange, top names the old tree inside staging. Moving it to previous leaves
    // staging empty. If that move fails, the second exchange puts the old tree back at root, and
    // refuse() then deletes staging together with the new tree now inside it.
    if (::rename(top.c_str(), previous.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        exchange(top, root);
        return refuse("cannot keep the old tree as " + previous.string() + ": " + why);
    }
    // remove() rather than remove_all(): staging should be empty by now. A non-empty staging
    // directory stays on disk, and the error is ignored.
    fs::remove(staging, ec);
    Log::line("Telvoria update: installed " + version + " into " + root.string() + "; the previous tree waits at " +
              previous.string() + " until the new one starts");
    return root / "bin/telvoria";
}

// Only a parked tree that still proves as a portable copy is deleted. When it is missing or does
// not prove, nothing happens and nothing is logged.
void confirmStarted(const fs::path& root) {
    const fs::path previous = previousTree(root);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(previous, ec))) return;
    if (std::holds_alternative<std::string>(proveContents(previous))) return;
    fs::remove_all(previous, ec);
    Log::line("Telvoria update: this version started; the previous tree " +
              (ec ? "could not be removed: " + ec.message() : std::string("is removed")));
}

// The swap puts the old tree back at root and the new tree at previous, and the new tree is then
// deleted with errors ignored. Returns false, with a log line, when the parked tree does not prove
// or the swap fails.
bool rollback(const fs::path& root) {
    const fs::path previous = previousTree(root);
    if (auto proof = proveContents(previous); auto* why = std::get_if<std::string>(&proof)) {
        Log::line("Telvoria update: cannot go back to the previous tree: " + *why);
        return false;
    }
    if (!exchange(previous, root)) {
        Log::line("Telvoria update: cannot swap the previous tree back into " + root.string() + ": " +
                  std::strerror(errno));
        return false;
    }
    std::error_code ec;
    fs::remove_all(previous, ec);
    Log::line("Telvoria update: the previous tree is back at " + root.string());
    return true;
}

// Any outcome other than started triggers a rollback. The outcome is returned as is, whether or
// not the rollback worked.
StartConfirmation::Outcome launchInstalled(const fs::path& root, const std::vector<std::string>& arguments,
                                           std::chrono::milliseconds limit) {
    const auto outcome = StartConfirmation::launch(root / "bin/telvoria", arguments, limit);
    if (outcome != StartConfirmation::Outcome::started) {
        Log::line(std::string("Telvoria update: the new version ") + StartConfirmation::outcomeName(outcome) +
                  " — going back to the previous one");
        rollback(root);
    }
    return outcome;
}

// Runs the executable with --version and stdout sent to /dev/null, polling every 10 ms until it
// exits or the limit passes. With a 2000 ms limit, a program still running after about two seconds
// is killed and reaped, and the answer is false. Only exit status 0 counts as running.
bool runsVersion(const fs::path& executable, std::chrono::milliseconds limit) {
    const std::string program = executable.string();
    const char* argv[] = {program.c_str(), "--version", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int e = posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (e != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (true) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// execv replaces this process image, so the return line is reached only when the exec failed, and
// it carries errno's text. The environment is inherited.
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
