/*
 * Finds and fetches updates. findUpdate reads the public key, fetches and parses the feed, keeps
 * only items whose release statement verifies, and picks the newest one that qualifies. download
 * verifies the item's statement again, then fetches the package into a fresh private directory,
 * checking its length and hash. The result is a VerifiedDownload whose destructor deletes that
 * directory. Every refusal goes through logged(), so each failure is written to the log once with
 * its kind.
 */
#include "update/UpdateCheck.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/Log.h"
#include "update/SignatureCheck.h"
#include "update/Version.h"

namespace telvoria {

namespace fs = std::filesystem;

namespace {

std::string fileNameOf(const std::string& url) {
    const size_t end = url.find_first_of("?#");
    const std::string path = url.substr(0, end);
    std::string name = path.substr(path.find_last_of('/') + 1);
    // Only a plain name: the download directory is ours alone anyway.
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_' && c != '+') c = '_';
    }
    if (name.empty() || name.front() == '.') name = "update" + name;
    return name.substr(0, 200);
}

// The configured root wins, then a non-empty TMPDIR, then /tmp.
fs::path tempRootFor(const UpdateConfig& config) {
    if (!config.tempRoot.empty()) return config.tempRoot;
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

UpdateError logged(UpdateError error, const std::string& what) {
    Log::line("Telvoria update: " + what + " refused (" + kindName(error.kind) + "): " + error.message +
              " — nothing installed");
    return error;
}

}  // namespace

// Clearing the source's path leaves exactly one object responsible for deleting the directory,
// since the destructor skips an empty path.
VerifiedDownload::VerifiedDownload(VerifiedDownload&& other) noexcept
    : directory_(std::move(other.directory_)), file_(std::move(other.file_)) {
    other.directory_.clear();
}

VerifiedDownload::~VerifiedDownload() {
    if (directory_.empty()) return;
    std::error_code ec;
    fs::remove_all(directory_, ec);
}

namespace UpdateCheck {

std::variant<std::optional<FeedItem>, UpdateError> findUpdate(const UpdateConfig& config) {
    // Without the key nothing in the feed could be trusted: nothing is fetched.
    auto key = PublicKey::fromBase64(config.publicKeyBase64);
    if (auto* error = std::get_if<UpdateError>(&key)) return logged(std::move(*error), "feed");
    FetchOptions options;
    options.caFile = config.caFile;
    options.maxBytes = Feed::kMaxFeedBytes;
    options.stallTimeout = config.stallTimeout;
    options.totalTimeout = std::chrono::seconds(120);
    options.cancel = config.cancel;
    auto body = HttpsFetch::toMemory(config.feedUrl, options);
    if (auto* error = std::get_if<UpdateError>(&body)) return logged(std::move(*error), "feed");
    auto items = Feed::parse(std::get<std::string>(body));
    if (auto* error = std::get_if<UpdateError>(&items)) return logged(std::move(*error), "feed");
    // Only items whose statement verifies count; a newer one that does not
    // is reported when nothing verified is left to offer.
    const auto running = Version::parse(config.runningVersion);
    std::vector<FeedItem> verified;
    std::optional<UpdateError> refused;
    size_t refusedCount = 0;
    for (auto& item : std::get<std::vector<FeedItem>>(items)) {
        const FeedDownload* source = item.download(config.format);
        if (!source) continue;
        if (auto error = ReleaseStatement::verify(item, *source, std::get<PublicKey>(key))) {
            const auto version = Version::parse(item.version);
            // A bad signature is only counted for a release newer than the running version. Bad
            // older or equal items, and any item when either version fails to parse, are dropped
            // silently.
            if (running && version && Version::compare(*version, *running) > 0) {
                ++refusedCount;
                if (!refused) refused = std::move(*error);
            }
            continue;
        }
        verified.push_back(std::move(item));
    }
    auto newest = Feed::newestUpdate(verified, config.runningVersion, config.format);
    // Example: with 0.1.0 running, 0.3.0 unverified and 0.2.0 verified, 0.2.0 is returned and one
    // ignored release is logged. Without 0.2.0, the first refusal becomes the result.
    if (refused) {
        if (!newest) return logged(std::move(*refused), "feed");
        Log::line("Telvoria update: ignored " + std::to_string(refusedCount) +
                  " newer release(s) whose signature does not verify: " + refused->message);
    }
    return newest;
}

std::variant<VerifiedDownload, UpdateError> download(const FeedItem& item, const UpdateConfig& config) {
    const std::string what = "update " + item.version;
    const FeedDownload* source = item.download(config.format);
    if (!source) return logged({UpdateError::Kind::badFeed, "no package of this kind in the feed item"}, what);
    // The statement is checked again: `item` may come from elsewhere than
    // findUpdate.
    auto key = PublicKey::fromBase64(config.publicKeyBase64);
    if (auto* error = std::get_if<UpdateError>(&key)) return logged(std::move(*error), what);
    if (auto error = ReleaseStatement::verify(item, *source, std::get<PublicKey>(key))) {
        return logged(std::move(*error), what);
    }

    // mkdtemp replaces the trailing XXXXXX in place and creates the directory with mode 0700.
    std::string pattern = (tempRootFor(config) / "telvoria-update-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        return logged({UpdateError::Kind::install, pattern + ": " + std::strerror(errno)}, what);
    }
    const fs::path directory = pattern;  // mkdtemp makes it 0700
    // Built before the file is opened, so every failing return below deletes the directory through
    // the destructor.
    VerifiedDownload pending(directory, directory / fileNameOf(source->url));
    // O_EXCL with O_NOFOLLOW requires the name to be new, so nothing already at that path is
    // written through.
    const int fd = ::open(pending.file().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return logged({UpdateError::Kind::install, pending.file().string() + ": " + std::strerror(errno)}, what);

    FetchOptions options;
    options.caFile = config.caFile;
    options.maxBytes = source->lengthBytes;  // a padded download stops here
    options.cancel = config.cancel;
    options.stallTimeout = config.stallTimeout;
    auto received = HttpsFetch::toFile(source->url, fd, options);
    const bool flushed = ::fsync(fd) == 0;
    ::close(fd);
    if (auto* error = std::get_if<UpdateError>(&received)) {
        // Exceeding the announced length is reported as a length mismatch, not as a generic size
        // cap.
        if (error->kind == UpdateError::Kind::tooLarge) {
            error->kind = UpdateError::Kind::badLength;
            error->message = source->url + ": longer than the " + std::to_string(source->lengthBytes) +
                             " bytes the feed announces";
        }
        return logged(std::move(*error), what);
    }
    const uint64_t length = std::get<uint64_t>(received);
    // A short body fails here too. Only exactly the signed length passes.
    if (length != source->lengthBytes) {
        return logged({UpdateError::Kind::badLength, source->url + ": " + std::to_string(length) + " bytes, the feed announces " +
                                                         std::to_string(source->lengthBytes)},
                      what);
    }
    // Checked after the fetch result, so a transfer error is reported in preference to a failed
    // flush.
    if (!flushed) return logged({UpdateError::Kind::install, pending.file().string() + ": cannot be written"}, what);
    // The file is hashed again from disk by path and compared with the signed digest.
    if (auto error = SignatureCheck::verifyFile(pending.file().string(), source->sha256Hex)) {
        return logged(std::move(*error), what);
    }
    Log::line("Telvoria update: " + what + " downloaded and its signature verified (" + std::to_string(length) +
              " bytes)");
    // Ownership of the directory passes to the caller. The file is deleted when the returned
    // object is destroyed.
    return pending;
}

}  // namespace UpdateCheck

}  // namespace telvoria
