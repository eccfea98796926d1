#pragma once
// The blocking steps of one update: read the feed and pick the newest
// release, then download it to a private file and check its length and
// signature. Nothing is unpacked, run or moved by these steps; a download
// that fails any check is deleted. Each failure is logged once, here.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "update/Feed.h"
#include "update/HttpsFetch.h"

namespace telvoria {

struct UpdateConfig {
    std::string feedUrl;
    std::string publicKeyBase64;
    std::string runningVersion;
    PackageFormat format = PackageFormat::portable;
    std::string caFile;  // empty: the system's certificate store
    std::chrono::seconds stallTimeout{30};
    // Where private download directories are made; empty: $TMPDIR or /tmp.
    std::filesystem::path tempRoot;
    // Set to true to abort a transfer in progress (the program is quitting).
    std::shared_ptr<const std::atomic<bool>> cancel;
};

// A download that passed every check, in a directory only this user can
// read; both are deleted when this object goes unless released.
class VerifiedDownload {
public:
    VerifiedDownload(std::filesystem::path directory, std::filesystem::path file)
        : directory_(std::move(directory)), file_(std::move(file)) {}
    VerifiedDownload(VerifiedDownload&& other) noexcept;
    VerifiedDownload& operator=(VerifiedDownload&&) = delete;
    ~VerifiedDownload();
    const std::filesystem::path& file() const { return file_; }
    // Keeps the file (the caller now owns it and its directory).
    void release() { directory_.clear(); }

private:
    std::filesystem::path directory_;
    std::filesystem::path file_;
};

namespace UpdateCheck {

// The newest acceptable release in the feed, or nothing when this version is
// up to date.
std::variant<std::optional<FeedItem>, UpdateError> findUpdate(const UpdateConfig& config);

// Downloads `item`'s package for `config.format` and checks it.
std::variant<VerifiedDownload, UpdateError> download(const FeedItem& item, const UpdateConfig& config);

}  // namespace UpdateCheck

}  // namespace telvoria
