/*
 * Keeps settings as one JSON object in memory, loaded from a file at construction and written back
 * whole. set and remove change the object and write at once, while stage only changes it until
 * writeNow. Each write takes a numbered snapshot under the value lock, then writes it under a
 * separate file lock through a temporary file and a rename; a snapshot no newer than one already
 * written is skipped. An empty path keeps settings in memory only.
 */
#include "core/SettingsStore.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/Log.h"

namespace telvoria {

namespace fs = std::filesystem;

std::optional<fs::path> SettingsStore::homeDirectory() {
    // $HOME counts only when it is set to an absolute path; otherwise the password database is
    // asked.
    if (const char* home = std::getenv("HOME"); home && fs::path(home).is_absolute()) return fs::path(home);
    // No usable $HOME (a service, `env -i`): the password database knows.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r returns 0 with found null when the user has no entry, so both are checked, and a
    // relative home is refused.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        fs::path(found->pw_dir).is_absolute()) {
        return fs::path(found->pw_dir);
    }
    return std::nullopt;
}

fs::path SettingsStore::defaultPath() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A non-empty, absolute XDG_CONFIG_HOME such as /x/cfg gives /x/cfg/telvoria/settings.json;
    // otherwise the file goes under ~/.config.
    if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / "telvoria" / "settings.json";
    const auto home = homeDirectory();
    if (!home) {
        Log::line("Telvoria WARN settings are not stored: no home directory ($HOME is unset and the password "
                  "database has none for this user)");
        // The empty path makes the store keep values in memory only.
        return {};
    }
    return *home / ".config" / "telvoria" / "settings.json";
}

SettingsStore::SettingsStore(fs::path file) : file_(std::move(file)) {
    if (file_.empty()) return;
    std::ifstream in(file_, std::ios::binary);
    // A missing or unopenable file, like an all-blank one, leaves the defaults without a warning.
    if (!in) return;
    std::stringstream text;
    text << in.rdbuf();
    const std::string content = text.str();
    if (content.find_first_not_of(" \t\r\n") == std::string::npos) return;
    auto parsed = nlohmann::json::parse(content, nullptr, /*allow_exceptions=*/false);
    // Only a JSON object is taken. Anything else, including a parse failure, marks the file
    // corrupt, so the first write copies it aside before replacing it.
    if (parsed.is_object()) {
        values_ = std::move(parsed);
    } else {
        loadedCorrupt_ = true;
        Log::line("Telvoria WARN settings unreadable — using defaults: " + file_.string());
    }
}

std::optional<nlohmann::json> SettingsStore::valueOf(const std::string& key) const {
    MutexLock lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    // The value is copied out, so the caller keeps it after the lock is released.
    return *it;
}

bool SettingsStore::contains(const std::string& key) const { return valueOf(key).has_value(); }

std::optional<bool> SettingsStore::getBool(const std::string& key) const {
    auto v = valueOf(key);
    if (!v) return std::nullopt;
    if (v->is_boolean()) return v->get<bool>();
    // A number also reads as a boolean: any non-zero value is true.
    if (v->is_number()) return v->get<double>() != 0.0;
    return std::nullopt;
}

std::optional<double> SettingsStore::getDouble(const std::string& key) const {
    auto v = valueOf(key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

std::optional<int64_t> SettingsStore::getInt(const std::string& key) const {
    auto v = valueOf(key);
    if (!v || !v->is_number()) return std::nullopt;
    // A floating value is truncated toward zero, e.g. 2.9 gives 2.
    if (v->is_number_float()) return int64_t(v->get<double>());
    return v->get<int64_t>();
}

std::optional<std::string> SettingsStore::getString(const std::string& key) const {
    auto v = valueOf(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

bool SettingsStore::set(const std::string& key, nlohmann::json value) {
    // The snapshot is taken under the value lock but written to disk outside it, so readers are
    // not held up by the write.
    Snapshot snapshot;
    {
        MutexLock lock(mutex_);
        values_[key] = std::move(value);
        snapshot = takeSnapshot();
    }
    return writeSnapshot(snapshot);
}

bool SettingsStore::remove(const std::string& key) {
    Snapshot snapshot;
    {
        MutexLock lock(mutex_);
        values_.erase(key);
        snapshot = takeSnapshot();
    }
    return writeSnapshot(snapshot);
}

// Nothing is written here; staged_ tells writeNow that there is something to save.
void SettingsStore::stage(const std::string& key, nlohmann::json value) {
    MutexLock lock(mutex_);
    values_[key] = std::move(value);
    staged_ = true;
}

bool SettingsStore::writeNow() {
    Snapshot snapshot;
    {
        MutexLock lock(mutex_);
        // With nothing staged, every earlier change is already in a snapshot, so there is nothing
        // to write.
        if (!staged_) return true;
        snapshot = takeSnapshot();
    }
    return writeSnapshot(snapshot);
}

SettingsStore::Snapshot SettingsStore::takeSnapshot() {
    // Generations grow with each snapshot, which lets writeSnapshot tell which of two concurrent
    // writes is newer.
    staged_ = false;  // the snapshot holds every change so far
    // Invalid UTF-8 in a string is written as U+FFFD rather than failing the write.
    return {values_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", ++snapshotGeneration_};
}

bool SettingsStore::writeSnapshot(const Snapshot& snapshot) {
    MutexLock fileLock(fileMutex_);
    if (file_.empty()) return false;  // kept in memory only (defaultPath() said why)
    std::error_code ec;
    // The unreadable file is copied aside, once, before the first write replaces it; a failed copy
    // only sets ec.
    if (loadedCorrupt_) {
        fs::copy_file(file_, fs::path(file_.string() + ".corrupt"), fs::copy_options::overwrite_existing, ec);
        loadedCorrupt_ = false;
    }
    // A later snapshot already on disk holds this change too.
    if (snapshot.generation <= writtenGeneration_) return true;
    // The generation is recorded before writing, so older snapshots waiting for the file lock are
    // skipped even if this write fails.
    writtenGeneration_ = snapshot.generation;
    fs::create_directories(file_.parent_path(), ec);
    // The process id in the temporary name keeps two processes off the same temporary file.
    const fs::path temp = file_.string() + ".tmp." + std::to_string(::getpid());
    // The temporary file is created with mode 0600, for its owner only.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t written = 0;
    while (written < snapshot.text.size()) {
        const ssize_t n = ::write(fd, snapshot.text.data() + written, snapshot.text.size() - written);
        // A write that returns zero or fails ends the loop, and the size check below then fails
        // the save.
        if (n <= 0) break;
        written += size_t(n);
    }
    // The data is flushed to disk before the rename gives it the real name, and the rename
    // replaces the old file in one step.
    const bool ok = written == snapshot.text.size() && ::fsync(fd) == 0;
    ::close(fd);
    // On any failure the temporary file is removed, and the settings file stays as it was.
    if (!ok || ::rename(temp.c_str(), file_.c_str()) != 0) {
        ::unlink(temp.c_str());
        Log::line("Telvoria WARN settings not saved: " + file_.string());
        return false;
    }
    ++fileWrites_;
    return true;
}

}  // namespace telvoria
