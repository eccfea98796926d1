#pragma once
// The offer to move a portable copy of the program into ~/Applications. A
// portable copy is the unpacked tree (bin/telvoria beside lib/ and share/)
// or an AppImage; a program installed by the package manager (under /usr)
// and a build tree are never offered. Accepting copies the copy there,
// moves the old one to the trash, writes a desktop entry under
// ~/.local/share/applications pointing at the new place and restarts from
// there; refusing is stored under "telvoria.moveToApplications.declined".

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

// Copies `copy` into `applications` (replacing an older copy there), moves
// the old one to the trash under `dataHome` (failure ignored), and writes
// the desktop entry under `dataHome`/applications. The new copy, or the
// reason it failed.
std::variant<PortableCopy, std::string> moveCopy(const PortableCopy& copy, const std::filesystem::path& applications,
                                                 const std::filesystem::path& dataHome);

// ~/Applications and $XDG_DATA_HOME (~/.local/share).
std::filesystem::path applicationsFolder();
std::filesystem::path dataHome();

// The whole offer at launch: asks through `ask` (true = move), shows a
// failure through `showFailure`, stores a refusal, and on success starts
// the moved copy and returns true: the caller then exits.
bool offerIfNeeded(SettingsStore& settings, const std::function<bool()>& ask,
                   const std::function<void(const std::string&)>& showFailure);

}  // namespace telvoria::MoveToApplications
