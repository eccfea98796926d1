#pragma once
// A settings store in a private temporary file, removed with the fixture.

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>

#include "core/SettingsStore.h"

namespace telvoria::test {

struct SettingsFile {
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("telvoria-volume-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(std::random_device{}()));
    std::shared_ptr<SettingsStore> store = std::make_shared<SettingsStore>(dir / "settings.json");

    ~SettingsFile() { std::filesystem::remove_all(dir); }
    // What a later run would read back from the file.
    SettingsStore reread() const { return SettingsStore(dir / "settings.json"); }
};

}  // namespace telvoria::test
