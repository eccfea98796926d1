#pragma once
// The offer to move a portable copy of the program into ~/Applications. A
// portable copy is an unpacked tree that proves itself
// (PortableInstaller::prove: its name, its layout and the marker only the
// portable tarball carries) or an AppImage; a program installed by the
// package manager, a `cmake --install` prefix such as ~/.local and a build
// tree are never offered. Paths are compared as the kernel resolves them, so
// a symbolic link in $HOME or ~/Applications cannot make the running copy
// its own destination.
//
// The move never leaves the user without a program: the copy is made under
// a temporary name beside the destination, compared with the original, and
// renamed into place (a copy already there is swapped aside, not deleted);
// then the desktop entry is written and the new copy started. Only once it
// has confirmed its start do the old copy (and a copy that was in the way)
// go to the trash. Any failure undoes what was done and says what failed.
// Refusing is stored under "telvoria.moveToApplications.declined".

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "core/SettingsStore.h"

namespace telvoria::MoveToApplications {

inline constexpr const char* kDeclinedKey = "telvoria.moveToApplications.declined";

struct PortableCopy {
    std::filesystem::path root;        // the tree's top directory, or the AppImage file
    std::filesystem::path executable;  // what to start once moved, relative to root (empty: root itself)
};

// The copy the running program belongs to, when it is portable and lies
// outside `applications`. `executable` is the resolved program path,
// `appImage` the value of $APPIMAGE (empty when unset).
std::optional<PortableCopy> portableCopyToOffer(const std::filesystem::path& executable, const std::string& appImage,
                                                const std::filesystem::path& applications);

// Starts the moved program and waits for its confirmation: nothing when it
// started, else what went wrong.
using Starter = std::function<std::optional<std::string>(const std::filesystem::path& executable)>;

// Moves `copy` into `applications` as described above, the trash and the
// desktop entry under `dataHome`. The new copy, or the reason it failed
// (then everything is as it was).
std::variant<PortableCopy, std::string> moveCopy(const PortableCopy& copy, const std::filesystem::path& applications,
                                                 const std::filesystem::path& dataHome, const Starter& start);

// The starter of the real program: StartConfirmation with a time limit.
Starter confirmingStarter();

// ~/Applications and $XDG_DATA_HOME (~/.local/share); empty without a home.
std::filesystem::path applicationsFolder();
std::filesystem::path dataHome();

// The whole offer at launch: asks through `ask` (true = move), shows a
// failure through `showFailure`, stores a refusal, and on success returns
// true: the moved copy runs, and the caller exits.
bool offerIfNeeded(SettingsStore& settings, const std::function<bool()>& ask,
                   const std::function<void(const std::string&)>& showFailure);

}  // namespace telvoria::MoveToApplications
