#pragma once
// Replacing a portable copy (the unpacked tree: bin/telvoria beside lib/ and
// share/) with a verified release tarball. The new tree is unpacked beside
// the old one, in the same directory, then the two are swapped in one
// rename, so the copy's path always holds a whole tree; the old tree is then
// deleted. A program installed by the package manager is never touched.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "update/UpdateError.h"

namespace telvoria::PortableInstaller {

// The portable tree that `executable` (the resolved program path) belongs
// to; nothing for a program under /usr or a build tree.
std::optional<std::filesystem::path> portableRoot(const std::filesystem::path& executable);

// Unpacks `tarball` (one top directory holding bin/telvoria) beside `root`
// and swaps it in. Returns the program to restart into (root/bin/telvoria).
std::variant<std::filesystem::path, UpdateError> install(const std::filesystem::path& tarball,
                                                         const std::filesystem::path& root);

// Replaces this process with `executable`, given `arguments` (argv[1..]).
// Returns only on failure, with the reason.
std::string restartInto(const std::filesystem::path& executable, const std::vector<std::string>& arguments);

}  // namespace telvoria::PortableInstaller
