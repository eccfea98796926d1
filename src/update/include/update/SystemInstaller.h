#pragma once
// A program installed by the package manager, and the hand-over of a
// verified Debian package to the system's installer through pkexec (the
// desktop asks for the administrator's password). Blocking: run it off the
// main thread.
//
// The package lies in the user's private directory, where another program
// of the same user could change it after it was checked. So the privileged
// step never opens it by name: it reads the file this process opened (its
// standard input), copies it into a directory only root can write, checks
// that copy's SHA-256 against the signed one itself, and installs the copy.

#include <filesystem>
#include <string>
#include <vector>

namespace telvoria::SystemInstaller {

// True when the package manager's record of the telvoria package lists
// `executable`; a from-source install (/usr/local, ~/.local) is not one.
bool isPackageManaged(const std::filesystem::path& executable,
                      const std::filesystem::path& dpkgInfo = "/var/lib/dpkg/info");

// The privileged step, for `sh -c`: $1 is the package's signed SHA-256, $2
// the installer; the package arrives on standard input.
const char* privilegedScript();

struct Commands {
    // What runs the privileged step as root; empty: as this user (tests).
    std::vector<std::string> elevate{"/usr/bin/pkexec"};
    std::string installer = "/usr/bin/apt-get";
};

// Checks `package` against `sha256Hex`, then runs the privileged step on it;
// true when the installer succeeded.
bool installDeb(const std::filesystem::path& package, const std::string& sha256Hex, const Commands& commands = {});

}  // namespace telvoria::SystemInstaller
