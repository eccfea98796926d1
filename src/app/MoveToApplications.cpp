/*
 * Offers to move a portable copy of the program into ~/Applications and performs the move; the
 * copy is either an AppImage file or an unpacked tree. The copy is staged in a temporary folder
 * inside the destination and checked entry by entry against the source. It is then put in place by
 * a rename or by an atomic exchange with an older copy, given a desktop entry and started. Only
 * when that start succeeds do the source and any displaced copy go to the freedesktop trash.
 * Before that, each failure undoes the placement, the desktop entry and the folders made, and
 * offerIfNeeded remembers a refusal in settings.
 */
#include "app/MoveToApplications.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <vector>

#include "core/Log.h"
#include "update/PortableInstaller.h"
#include "update/StartConfirmation.h"

namespace telvoria::MoveToApplications {

namespace fs = std::filesystem;

namespace {

// How long the moved copy has to confirm its start.
constexpr auto kStartLimit = std::chrono::seconds(30);

// Both paths already resolved.
bool isInsideOrSame(const fs::path& path, const fs::path& folder) {
    const auto rel = path.lexically_relative(folder);
    // A relative path that does not begin with ".." lies inside. Under /a, the path /a/b gives "b"
    // and /a itself gives ".", both inside, while /ab gives "../ab", outside.
    return !rel.empty() && *rel.begin() != "..";
}

std::optional<fs::path> realPath(const fs::path& path) {
    std::error_code ec;
    // weakly_canonical resolves the existing part and keeps any missing tail, so a folder not yet
    // made still resolves.
    auto real = fs::weakly_canonical(path, ec);
    if (ec) return std::nullopt;
    return real;
}

std::string desktopEntry(const fs::path& exec, const fs::path& icon) {
    // Exec keys quote arguments with double quotes; backslash escapes inside.
    std::string escaped;
    for (char c : exec.string()) {
        // Escapes the four characters that the desktop-entry spec reserves inside double quotes.
        if (c == '"' || c == '`' || c == '$' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return "[Desktop Entry]\nType=Application\nName=Telvoria\n"
           "Comment=Mirror the desktop, its sound and its pointer onto televisions\n"
           "Exec=\"" + escaped + "\"\nIcon=" + (icon.empty() ? std::string("telvoria") : icon.string()) +
           "\nTerminal=false\nCategories=AudioVideo;Video;\nStartupNotify=false\n";
}

std::optional<std::string> readWhole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    // Gives nullopt when the file cannot be opened, and an empty string for an empty file.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool writeAtomically(const fs::path& file, const std::string& text) {
    // The temporary file sits beside the target, so the rename stays on one filesystem and readers
    // see the whole old or the whole new text.
    const fs::path temp = file.string() + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        // A failed write returns before the rename, and the target is untouched.
        if (!out.flush()) return false;
    }
    std::error_code ec;
    fs::rename(temp, file, ec);
    return !ec;
}

// What differs between the original and its copy, if anything: names,
// kinds, contents, link targets and the executable bit.
std::optional<std::string> difference(const fs::path& original, const fs::path& copy) {
    struct Entry {
        fs::file_type type;
        fs::perms perms;
        std::string target;
    };
    auto list = [](const fs::path& root, std::map<fs::path, Entry>& out) -> std::optional<std::string> {
        std::error_code ec;
        const auto top = fs::symlink_status(root, ec);
        if (ec) return root.string() + ": " + ec.message();
        // The root is keyed by the empty path. A non-directory root, such as an AppImage file, is
        // the only entry.
        out[""] = {top.type(), top.permissions(), {}};
        if (top.type() != fs::file_type::directory) return std::nullopt;
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            const auto status = it->symlink_status(ec);
            Entry e{status.type(), status.permissions(), {}};
            // Symlinks are compared by their target text and are not followed.
            if (e.type == fs::file_type::symlink) e.target = fs::read_symlink(it->path(), ec).string();
            out[it->path().lexically_relative(root)] = e;
        }
        if (ec) return root.string() + ": " + ec.message();
        return std::nullopt;
    };
    std::map<fs::path, Entry> a, b;
    if (auto e = list(original, a)) return e;
    if (auto e = list(copy, b)) return e;
    // Differing counts mean an entry is missing or extra; a copy with 41 entries against 42 fails
    // here.
    if (a.size() != b.size()) return "the copy holds " + std::to_string(b.size()) + " entries, the original " + std::to_string(a.size());
    for (const auto& [rel, entry] : a) {
        const auto found = b.find(rel);
        const std::string name = rel.empty() ? original.filename().string() : rel.string();
        if (found == b.end() || found->second.type != entry.type || found->second.target != entry.target ||
            ((found->second.perms ^ entry.perms) & fs::perms::owner_exec) != fs::perms::none) {
            return name + " differs in the copy";
        }
        if (entry.type == fs::file_type::regular && readWhole(original / rel) != readWhole(copy / rel)) {
            return name + " differs in the copy";
        }
    }
    return std::nullopt;
}

// Like fs::create_directories, noting each directory it made, so that an
// undone move leaves no trace.
bool createDirectories(const fs::path& path, std::vector<fs::path>& made) {
    std::vector<fs::path> missing;
    std::error_code ec;
    // Walks up from path and collects each level that does not exist yet, deepest first. The root
    // check ends the walk once parent_path stops shrinking.
    for (fs::path p = path; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    // Creates the folders from the outermost inward and records each one, so removeMade takes them
    // out innermost first.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (!fs::create_directory(*it, ec) || ec) return false;
        made.push_back(*it);
    }
    // Also succeeds when path already existed, as long as it is a directory.
    return fs::is_directory(path, ec);
}

void removeMade(std::vector<fs::path>& made) {
    std::error_code ignored;
    // fs::remove deletes only empty directories, so a folder that gained content stays.
    for (auto it = made.rbegin(); it != made.rend(); ++it) fs::remove(*it, ignored);
    made.clear();
}

bool exchange(const fs::path& a, const fs::path& b) {
    // RENAME_EXCHANGE swaps the two names in one step, so neither path is ever missing. It fails
    // where the kernel or filesystem lacks it.
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// The freedesktop trash: the file goes to files/, where it came from
// (`origin`) to info/.
void moveToTrash(const fs::path& path, const fs::path& origin, const fs::path& data) {
    std::error_code ec;
    const fs::path trash = data / "Trash";
    fs::create_directories(trash / "files", ec);
    fs::create_directories(trash / "info", ec);
    std::string name = origin.filename().string();
    // Picks a name that is free in both files/ and info/ by adding .2, .3 and so on. A second
    // Telvoria.AppImage becomes Telvoria.AppImage.2.
    for (int n = 2; fs::exists(trash / "files" / name, ec) || fs::exists(trash / "info" / (name + ".trashinfo"), ec); ++n) {
        name = origin.filename().string() + "." + std::to_string(n);
    }
    char when[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // DeletionDate is local time without a zone, in the form the trash spec uses.
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &local);
    {
        // The info file is written before the move, so the origin of a trashed item is already
        // recorded.
        std::ofstream info(trash / "info" / (name + ".trashinfo"));
        info << "[Trash Info]\nPath=" << origin.string() << "\nDeletionDate=" << when << "\n";
    }
    fs::rename(path, trash / "files" / name, ec);
    if (ec) {
        // When the move fails, the info file is removed so that the trash lists nothing missing
        // from files/.
        fs::remove(trash / "info" / (name + ".trashinfo"), ec);
        Log::line("Telvoria: the old copy stays at " + path.string() + " (" + ec.message() + ")");
    }
}

}  // namespace

fs::path applicationsFolder() {
    // An empty path means no home directory, and callers take it as nothing to offer.
    const auto home = SettingsStore::homeDirectory();
    return home ? *home / "Applications" : fs::path();
}

fs::path dataHome() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored, as the base-directory spec requires, and ~/.local/share
    // is used instead.
    if (xdg && fs::path(xdg).is_absolute()) return xdg;
    const auto home = SettingsStore::homeDirectory();
    return home ? *home / ".local" / "share" : fs::path();
}

std::optional<PortableCopy> portableCopyToOffer(const fs::path& executable, const std::string& appImage,
                                                const fs::path& applications) {
    const auto apps = realPath(applications);
    // Nothing is offered when the Applications folder cannot be resolved.
    if (!apps || applications.empty()) return std::nullopt;
    // For an AppImage, the single file is what moves, with no executable path inside it.
    if (!appImage.empty()) {
        const auto file = realPath(appImage);
        if (!file || isInsideOrSame(*file, *apps)) return std::nullopt;
        return PortableCopy{*file, {}};
    }
    const auto program = realPath(executable);
    if (!program) return std::nullopt;
    // Why a copy is not portable is logged once, by the updater's set-up.
    auto root = PortableInstaller::portableRoot(*program);
    if (std::holds_alternative<std::string>(root)) return std::nullopt;
    const fs::path& tree = std::get<fs::path>(root);
    if (isInsideOrSame(tree, *apps)) return std::nullopt;
    // The executable is kept relative to the tree: tree /opt/x and program /opt/x/bin/telvoria
    // give bin/telvoria.
    return PortableCopy{tree, program->lexically_relative(tree)};
}

std::variant<PortableCopy, std::string> moveCopy(const PortableCopy& copy, const fs::path& applications,
                                                 const fs::path& data, const Starter& start) {
    std::error_code ec;
    const auto source = realPath(copy.root);
    if (!source) return copy.root.string() + ": cannot be resolved";
    // Only an unpacked tree goes through PortableInstaller::prove, and a string result ends the
    // move with that reason.
    if (!copy.executable.empty()) {
        auto proof = PortableInstaller::prove(*source);
        if (auto* why = std::get_if<std::string>(&proof)) return *why;
    }
    std::vector<fs::path> made;
    if (!createDirectories(applications, made)) {
        removeMade(made);
        return applications.string() + ": cannot be made a folder";
    }
    const auto apps = realPath(applications);
    // Refuses when the source already lies in the destination or contains it, since that would
    // copy a tree into itself.
    if (!apps || isInsideOrSame(*source, *apps) || isInsideOrSame(*apps, *source)) {
        removeMade(made);
        return source->string() + " is already in " + applications.string();
    }
    const fs::path destination = *apps / source->filename();

    // The staging folder lives inside the destination, so the final rename or exchange stays on
    // one filesystem.
    std::string pattern = (*apps / ".telvoria-move-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        const std::string why = pattern + ": " + std::strerror(errno);
        removeMade(made);
        return why;
    }
    const fs::path temp = pattern;
    const fs::path staged = temp / source->filename();
    // From here on, each failure removes the staging folder and the folders made, and its message
    // says where the copy remains.
    auto fail = [&](const std::string& why) {
        std::error_code ignored;
        fs::remove_all(temp, ignored);
        removeMade(made);
        return why + " — the copy stays at " + source->string();
    };
    // copy_symlinks copies links as links, matching how difference compares them.
    fs::copy(*source, staged, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) return fail(destination.string() + ": " + ec.message());
    // The staged copy must match the source before anything at the destination is touched.
    if (auto differs = difference(*source, staged)) return fail("the copy is incomplete: " + *differs);

    // A copy already at the destination is swapped aside, never deleted.
    bool swapped = false;
    if (fs::exists(fs::symlink_status(destination, ec))) {
        // After the exchange, the older copy sits at staged, inside temp.
        if (!exchange(staged, destination)) return fail(destination.string() + ": " + std::strerror(errno));
        swapped = true;
    } else if (::rename(staged.c_str(), destination.c_str()) != 0) {
        return fail(destination.string() + ": " + std::strerror(errno));
    }
    auto undoPlacement = [&] {
        std::error_code ignored;
        if (swapped) {
            // Swapping back restores the older copy; otherwise the placed copy is removed.
            exchange(staged, destination);
        } else {
            fs::remove_all(destination, ignored);
        }
    };

    const fs::path exec = copy.executable.empty() ? destination : destination / copy.executable;
    // The icon is used only when the tree ships it. For an AppImage the destination is a file, so
    // no icon exists under it.
    fs::path icon = destination / "share/icons/hicolor/256x256/apps/telvoria.png";
    if (!fs::exists(icon, ec)) icon.clear();
    const fs::path entries = data / "applications";
    // Folders made here join made, so a later failure removes them too.
    createDirectories(entries, made);
    const fs::path entry = entries / "app.telvoria.Telvoria.desktop";
    // The entry's earlier text is kept so that a failed start can put it back.
    const auto earlierEntry = readWhole(entry);
    auto undoEntry = [&] {
        std::error_code ignored;
        if (earlierEntry) {
            writeAtomically(entry, *earlierEntry);
        } else {
            fs::remove(entry, ignored);
        }
    };
    if (!writeAtomically(entry, desktopEntry(exec, icon))) {
        undoPlacement();
        return fail(entry.string() + ": cannot be written");
    }
    // start returns a reason on failure, and then the entry, the placement and the staging are all
    // undone.
    if (auto failure = start(exec)) {
        undoEntry();
        undoPlacement();
        return fail(exec.string() + " " + *failure);
    }
    // The new copy runs: only now do the old ones go.
    moveToTrash(*source, *source, data);
    // The displaced copy is trashed under its own former path.
    if (swapped) moveToTrash(staged, destination, data);
    // Once the moves are done, only the empty staging folder should be left here.
    fs::remove(temp, ec);
    return PortableCopy{destination, copy.executable};
}

Starter confirmingStarter() {
    return [](const fs::path& executable) -> std::optional<std::string> {
        // Waits up to 30 seconds for the started copy to confirm, and any other outcome becomes
        // the failure text.
        const auto outcome = StartConfirmation::launch(executable, {}, kStartLimit);
        if (outcome == StartConfirmation::Outcome::started) return std::nullopt;
        return std::string(StartConfirmation::outcomeName(outcome));
    };
}

bool offerIfNeeded(SettingsStore& settings, const std::function<bool()>& ask,
                   const std::function<void(const std::string&)>& showFailure) {
    // Once the offer is declined, it is not made again.
    if (settings.boolOr(kDeclinedKey, false)) return false;
    std::error_code ec;
    // /proc/self/exe links to the running program.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return false;
    // APPIMAGE is set when the program runs from an AppImage and names the image file.
    const char* appImage = std::getenv("APPIMAGE");
    const fs::path applications = applicationsFolder();
    const fs::path data = dataHome();
    if (applications.empty() || data.empty()) return false;
    const auto copy = portableCopyToOffer(self, appImage ? appImage : "", applications);
    if (!copy) return false;
    // Only a refusal is stored, so a failed move leaves the offer open for next time.
    if (!ask()) {
        settings.set(kDeclinedKey, true);
        return false;
    }
    const auto result = moveCopy(*copy, applications, data, confirmingStarter());
    if (const auto* failure = std::get_if<std::string>(&result)) {
        Log::line("Telvoria: the move to " + applications.string() + " failed: " + *failure);
        showFailure(*failure);
        return false;
    }
    Log::line("Telvoria: moved to " + std::get<PortableCopy>(result).root.string() + " — running from there now");
    // true means the copy moved and has started from its new place.
    return true;
}

}  // namespace telvoria::MoveToApplications
