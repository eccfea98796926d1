#pragma once
// The user's settings: one JSON object in $XDG_CONFIG_HOME/telvoria/settings.json
// (~/.config when unset). Keys and value types are those of the application
// (dotted "telvoria.*" keys, "audio.sendEnabled", per-device volume keys).
//
// A missing, empty or unreadable file reads as defaults. Writes replace the
// file atomically (temporary file + rename); a file that could not be parsed is
// kept beside it as settings.json.corrupt before the first write replaces it,
// so nothing the user had is ever lost.

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/ThreadAnnotations.h"

namespace telvoria {

class SettingsStore {
public:
    explicit SettingsStore(std::filesystem::path file);
    // $XDG_CONFIG_HOME/telvoria/settings.json, or ~/.config/telvoria/settings.json;
    // empty (settings live in memory only, and the log says why) when there
    // is no home directory.
    static std::filesystem::path defaultPath();
    // $HOME when it is an absolute path, else the password database's.
    static std::optional<std::filesystem::path> homeDirectory();

    bool contains(const std::string& key) const;
    std::optional<bool> getBool(const std::string& key) const;
    std::optional<double> getDouble(const std::string& key) const;
    std::optional<int64_t> getInt(const std::string& key) const;
    std::optional<std::string> getString(const std::string& key) const;
    // The stored value as it is (objects and lists included), or nothing.
    std::optional<nlohmann::json> getJson(const std::string& key) const { return valueOf(key); }

    bool boolOr(const std::string& key, bool fallback) const { return getBool(key).value_or(fallback); }
    std::string stringOr(const std::string& key, const std::string& fallback) const {
        return getString(key).value_or(fallback);
    }

    // Each setter writes the file at once; it returns false when the write failed
    // (the value is still kept in memory for this run).
    bool set(const std::string& key, nlohmann::json value);
    bool remove(const std::string& key);
    // Keeps the value for readers at once and leaves the file to the next
    // writeNow() or setter (SettingsWriteBehind spaces such writes out).
    void stage(const std::string& key, nlohmann::json value);
    // Writes the values as they are now unless nothing changed since the
    // last write; false when the write failed.
    bool writeNow();
    // Files written (synced and renamed into place) so far.
    uint64_t fileWrites() const { return fileWrites_.load(); }

    const std::filesystem::path& path() const { return file_; }

private:
    // The values as they are now, numbered in the order they were taken.
    struct Snapshot {
        std::string text;
        uint64_t generation = 0;
    };
    std::optional<nlohmann::json> valueOf(const std::string& key) const;
    Snapshot takeSnapshot() TELVORIA_REQUIRES(mutex_);
    // Writes the snapshot unless a later one is already on disk. Readers (the
    // audio thread reads the sound switch for every buffer) never wait for the
    // disk: the values' lock is not held.
    bool writeSnapshot(const Snapshot& snapshot) TELVORIA_EXCLUDES(mutex_);

    std::filesystem::path file_;
    mutable Mutex mutex_;  // the values
    nlohmann::json values_ TELVORIA_GUARDED_BY(mutex_) = nlohmann::json::object();
    uint64_t snapshotGeneration_ TELVORIA_GUARDED_BY(mutex_) = 0;
    bool staged_ TELVORIA_GUARDED_BY(mutex_) = false;  // a change the file does not hold yet
    std::atomic<uint64_t> fileWrites_{0};
    Mutex fileMutex_;  // the file; taken after mutex_ is released
    bool loadedCorrupt_ TELVORIA_GUARDED_BY(fileMutex_) = false;
    uint64_t writtenGeneration_ TELVORIA_GUARDED_BY(fileMutex_) = 0;
};

}  // namespace telvoria
