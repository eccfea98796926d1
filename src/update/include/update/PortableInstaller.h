#pragma once
// Replacing a portable copy with a verified release tarball. A directory is
// a portable copy only when it proves it: it is named as the tarball names
// its top directory (telvoria-<version>-linux-<processor>), holds
// bin/telvoria, lib/ and share/, and carries the marker file that only the
// portable tarball installs (share/telvoria/portable-copy: the product and
// its version). Anything else — a `cmake --install` prefix such as ~/.local,
// a build tree, a package-manager install — is never replaced.
//
// The new tree is unpacked beside the old one, checked (one proven tree of
// the signed version; no links out of it, no special files, no set-id bits,
// no hard links), then the two are swapped in one rename, so the copy's path
// always holds a whole tree. The old tree is kept beside it, as
// .<name>.previous, until the new program confirms that it started
// (confirmStarted); rollback() swaps it back.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "update/StartConfirmation.h"
#include "update/UpdateError.h"

namespace telvoria::PortableInstaller {

inline constexpr const char* kMarkerPath = "share/telvoria/portable-copy";

struct ProvenCopy {
    std::string version;  // the version its marker names
};

// Whether `root` is a portable copy; the reason in words when it is not.
std::variant<ProvenCopy, std::string> prove(const std::filesystem::path& root);

// The portable copy that `executable` (the resolved program path) belongs
// to, or why there is none.
std::variant<std::filesystem::path, std::string> portableRoot(const std::filesystem::path& executable);

// Where the tree replaced by install() waits for the new one's start.
std::filesystem::path previousTree(const std::filesystem::path& root);

// Unpacks `tarball` beside `root`, checks that it holds one proven tree of
// `version`, and swaps it in. Returns the program to start (root/bin/telvoria).
std::variant<std::filesystem::path, UpdateError> install(const std::filesystem::path& tarball,
                                                         const std::filesystem::path& root,
                                                         const std::string& version);

// The new tree has started: the previous one is deleted. Nothing to do
// when there is none.
void confirmStarted(const std::filesystem::path& root);

// Swaps the previous tree back into `root` and deletes the one that did not
// start. False, with the reason logged, when there is no previous tree.
bool rollback(const std::filesystem::path& root);

// Starts the program just installed into `root` (StartConfirmation) and, when
// it does not confirm within `limit`, puts the previous tree back. Blocking.
StartConfirmation::Outcome launchInstalled(const std::filesystem::path& root, const std::vector<std::string>& arguments,
                                           std::chrono::milliseconds limit);

// Runs `executable --version` and waits at most `limit`: true when it ran
// and exited cleanly (its libraries load and it starts). Blocking.
bool runsVersion(const std::filesystem::path& executable, std::chrono::milliseconds limit);

// Replaces this process with `executable`, given `arguments` (argv[1..]).
// Returns only on failure, with the reason.
std::string restartInto(const std::filesystem::path& executable, const std::vector<std::string>& arguments);

}  // namespace telvoria::PortableInstaller
