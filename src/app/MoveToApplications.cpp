#include "app/MoveToApplications.h"

#include <unistd.h>

#include <QProcess>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "core/Log.h"

namespace telvoria::MoveToApplications {

namespace fs = std::filesystem;

namespace {

bool isInside(const fs::path& path, const fs::path& folder) {
    const auto rel = path.lexically_normal().lexically_relative(folder.lexically_normal());
    return !rel.empty() && *rel.begin() != "..";
}

std::string desktopEntry(const fs::path& exec, const fs::path& icon) {
    std::string quoted = exec.string();
    // Exec keys quote arguments with double quotes; backslash escapes inside.
    std::string escaped;
    for (char c : quoted) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return "[Desktop Entry]\nType=Application\nName=Telvoria\n"
           "Comment=Mirror the desktop, its sound and its pointer onto televisions\n"
           "Exec=\"" + escaped + "\"\nIcon=" + (icon.empty() ? std::string("telvoria") : icon.string()) +
           "\nTerminal=false\nCategories=AudioVideo;Video;\nStartupNotify=false\n";
}

// The freedesktop trash: the file goes to files/, its origin to info/.
void moveToTrash(const fs::path& path, const fs::path& data) {
    std::error_code ec;
    const fs::path trash = data / "Trash";
    fs::create_directories(trash / "files", ec);
    fs::create_directories(trash / "info", ec);
    std::string name = path.filename().string();
    for (int n = 2; fs::exists(trash / "files" / name, ec) || fs::exists(trash / "info" / (name + ".trashinfo"), ec); ++n) {
        name = path.filename().string() + "." + std::to_string(n);
    }
    char when[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &local);
    {
        std::ofstream info(trash / "info" / (name + ".trashinfo"));
        info << "[Trash Info]\nPath=" << fs::absolute(path).string() << "\nDeletionDate=" << when << "\n";
    }
    fs::rename(path, trash / "files" / name, ec);
    if (ec) {
        fs::remove(trash / "info" / (name + ".trashinfo"), ec);
        Log::line("Telvoria: the old copy stays at " + path.string() + " (" + ec.message() + ")");
    }
}

}  // namespace

fs::path applicationsFolder() {
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "/") / "Applications";
}

fs::path dataHome() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg) return xdg;
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "/") / ".local" / "share";
}

std::optional<PortableCopy> portableCopyToOffer(const fs::path& executable, const std::string& appImage,
                                                const fs::path& applications) {
    if (!appImage.empty()) {
        const fs::path file = fs::path(appImage).lexically_normal();
        if (isInside(file, applications)) return std::nullopt;
        return PortableCopy{file, {}};
    }
    // The unpacked tree: <root>/bin/telvoria with <root>/lib beside it.
    const fs::path bin = executable.parent_path();
    const fs::path root = bin.parent_path();
    std::error_code ec;
    if (bin.filename() != "bin" || !fs::is_directory(root / "lib", ec)) return std::nullopt;
    for (const char* system : {"/usr", "/opt", "/bin", "/sbin", "/snap", "/nix"}) {
        if (isInside(executable, system)) return std::nullopt;
    }
    if (isInside(executable, applications)) return std::nullopt;
    return PortableCopy{root, fs::path("bin") / executable.filename()};
}

std::variant<PortableCopy, std::string> moveCopy(const PortableCopy& copy, const fs::path& applications,
                                                 const fs::path& data) {
    const fs::path destination = applications / copy.root.filename();
    std::error_code ec;
    fs::create_directories(applications, ec);
    if (ec) return ec.message();
    if (fs::exists(fs::symlink_status(destination, ec))) {
        fs::remove_all(destination, ec);
        if (ec) return destination.string() + ": " + ec.message();
    }
    fs::copy(copy.root, destination, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) return destination.string() + ": " + ec.message();
    moveToTrash(copy.root, data);

    PortableCopy moved{destination, copy.executable};
    const fs::path exec = copy.executable.empty() ? destination : destination / copy.executable;
    fs::path icon = destination / "share/icons/hicolor/256x256/apps/telvoria.png";
    if (!fs::exists(icon, ec)) icon.clear();
    const fs::path entries = data / "applications";
    fs::create_directories(entries, ec);
    const fs::path entry = entries / "app.telvoria.Telvoria.desktop";
    {
        std::ofstream out(entry.string() + ".tmp");
        out << desktopEntry(exec, icon);
        if (!out) return entry.string() + ": cannot write";
    }
    fs::rename(entry.string() + ".tmp", entry, ec);
    if (ec) return entry.string() + ": " + ec.message();
    return moved;
}

bool offerIfNeeded(SettingsStore& settings, const std::function<bool()>& ask,
                   const std::function<void(const std::string&)>& showFailure) {
    if (settings.boolOr(kDeclinedKey, false)) return false;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return false;
    const char* appImage = std::getenv("APPIMAGE");
    const auto copy = portableCopyToOffer(self, appImage ? appImage : "", applicationsFolder());
    if (!copy) return false;
    if (!ask()) {
        settings.set(kDeclinedKey, true);
        return false;
    }
    const auto result = moveCopy(*copy, applicationsFolder(), dataHome());
    if (const auto* failure = std::get_if<std::string>(&result)) {
        showFailure(*failure);
        return false;
    }
    const auto& moved = std::get<PortableCopy>(result);
    const fs::path exec = moved.executable.empty() ? moved.root : moved.root / moved.executable;
    Log::line("Telvoria: moved to " + moved.root.string() + " — restarting from there");
    if (!QProcess::startDetached(QString::fromStdString(exec.string()), QStringList())) {
        showFailure(exec.string() + ": cannot be started");
        return false;
    }
    return true;
}

}  // namespace telvoria::MoveToApplications
