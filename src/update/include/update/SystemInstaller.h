#pragma once
// Hands a verified Debian package to the system's installer, run through
// pkexec so that the desktop asks for the administrator's password.
// Blocking: run it off the main thread.

#include <filesystem>

namespace telvoria::SystemInstaller {

// Runs `pkexec apt-get install -y <package>`; true when it succeeded.
bool installDeb(const std::filesystem::path& package);

}  // namespace telvoria::SystemInstaller
