/*
 * Downloads one HTTPS address with libcurl and passes the body to a sink, which either fills a
 * string in memory or writes to a file descriptor. Both public entry points set up a Transfer with
 * a byte cap and a sink, then hand it to run(). run() refuses non-HTTPS addresses, configures an
 * easy handle and performs the transfer. The write callback onData and the progress callback
 * onProgress share that Transfer: onData enforces the cap and records sink failures, and
 * onProgress polls the cancel flag. Afterwards run() maps those flags and the curl result code
 * onto an UpdateError kind.
 */
#include "update/HttpsFetch.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cctype>
#include <mutex>

namespace telvoria {

namespace {

using Sink = std::function<bool(const char*, size_t)>;

// Per-transfer state that both callbacks reach through libcurl's user pointer. It lives in the
// caller's frame for the whole of curl_easy_perform.
struct Transfer {
    Sink sink;
    uint64_t maxBytes = 0;
    uint64_t received = 0;
    // Shared with the caller so that another thread can set it while the transfer runs. Null means
    // the transfer cannot be cancelled.
    std::shared_ptr<const std::atomic<bool>> cancel;
    bool overCap = false;
    bool sinkFailed = false;
};

// The cap is checked before the sink sees a chunk, so no byte past the limit is handed over. With
// maxBytes 1000, received 900 and a 200-byte chunk, 1100 > 1000 and none of the chunk is written.
// Returning fewer bytes than were given makes libcurl stop with a write error.
size_t onData(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t.received + n > t.maxBytes) {
        t.overCap = true;
        return 0;  // aborts the transfer
    }
    if (!t.sink(data, n)) {
        t.sinkFailed = true;
        return 0;
    }
    t.received += n;
    return n;
}

// libcurl calls this periodically during the transfer. A set cancel flag ends the transfer with
// CURLE_ABORTED_BY_CALLBACK.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto& t = *static_cast<Transfer*>(user);
    return t.cancel && t.cancel->load() ? 1 : 0;  // non-zero aborts
}

// curl_global_init must not run concurrently or repeatedly, so call_once limits it to a single
// call even when fetches start on several threads.
void initOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<UpdateError> run(const std::string& url, const FetchOptions& options, Transfer& transfer) {
    if (!HttpsFetch::isHttpsUrl(url)) {
        return UpdateError{UpdateError::Kind::insecureUrl, "refused a non-HTTPS address: " + url};
    }
    initOnce();
    CURL* curl = curl_easy_init();
    if (!curl) return UpdateError{UpdateError::Kind::network, "libcurl could not start a transfer"};
    // On failure libcurl writes a readable message here. The buffer must outlive
    // curl_easy_perform, which it does as a local of this function.
    char errorText[CURL_ERROR_SIZE] = {};
    // Every option is checked: a library that ignored one (the protocol
    // limits, the certificate checks) must not transfer at all.
    CURLcode refusedOption = CURLE_OK;
    // After the first refused option the remaining calls are skipped, so refusedOption keeps the
    // first failure code.
    auto set = [&](CURLoption option, auto value) {
        if (refusedOption != CURLE_OK) return;
        if (const CURLcode c = curl_easy_setopt(curl, option, value); c != CURLE_OK) refusedOption = c;
    };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_ERRORBUFFER, errorText);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, options.maxRedirects);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // When caFile is empty, libcurl's default certificate store is used.
    if (!options.caFile.empty()) set(CURLOPT_CAINFO, options.caFile.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_FAILONERROR, 1L);
    set(CURLOPT_CONNECTTIMEOUT, long(options.connectTimeout.count()));
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, long(options.stallTimeout.count()));
    set(CURLOPT_TIMEOUT, long(options.totalTimeout.count()));
    set(CURLOPT_MAXFILESIZE_LARGE, curl_off_t(options.maxBytes));
    // The body is never decoded by the server's wish: what is signed is
    // what is stored.
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    set(CURLOPT_USERAGENT, "Telvoria/" TELVORIA_VERSION);
    set(CURLOPT_WRITEFUNCTION, onData);
    set(CURLOPT_WRITEDATA, &transfer);
    // Stored before perform because onProgress reads it from this same Transfer.
    transfer.cancel = options.cancel;
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, onProgress);
    set(CURLOPT_XFERINFODATA, &transfer);
    if (refusedOption != CURLE_OK) {
        curl_easy_cleanup(curl);
        return UpdateError{UpdateError::Kind::network,
                           std::string("libcurl refused a transfer option: ") + curl_easy_strerror(refusedOption)};
    }
    const CURLcode code = curl_easy_perform(curl);
    char* effective = nullptr;
    // Read before cleanup, because the string belongs to the handle. After redirects it names the
    // last address, so errors point at the server that actually failed.
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    const std::string where = effective ? effective : url;
    curl_easy_cleanup(curl);
    if (code == CURLE_OK) return std::nullopt;
    const std::string detail = errorText[0] ? errorText : curl_easy_strerror(code);
    // An oversize body shows up in two ways: onData's own check makes libcurl report a write
    // error, and CURLOPT_MAXFILESIZE_LARGE rejects a declared size up front. Both become tooLarge.
    // This test must come before the later branches, which would otherwise misreport the write
    // error.
    if (transfer.overCap || code == CURLE_FILESIZE_EXCEEDED) {
        return UpdateError{UpdateError::Kind::tooLarge,
                           where + ": more than " + std::to_string(options.maxBytes) + " bytes"};
    }
    if (code == CURLE_ABORTED_BY_CALLBACK) return UpdateError{UpdateError::Kind::network, where + ": cancelled"};
    // A sink failure also surfaces as a write error from libcurl, so it is the flag, not the code,
    // that tells it apart.
    if (transfer.sinkFailed) return UpdateError{UpdateError::Kind::network, where + ": cannot store the download"};
    // With protocols limited to https, a redirect to any other scheme fails with this code.
    if (code == CURLE_UNSUPPORTED_PROTOCOL) {
        return UpdateError{UpdateError::Kind::insecureUrl, where + ": redirected away from HTTPS (" + detail + ")"};
    }
    if (code == CURLE_OPERATION_TIMEDOUT) return UpdateError{UpdateError::Kind::timeout, where + ": " + detail};
    return UpdateError{UpdateError::Kind::network, where + ": " + detail};
}

}  // namespace

namespace HttpsFetch {

bool isHttpsUrl(const std::string& url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() <= scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    }
    return true;
}

// The body is returned only when run() reports no error; on any error the partial content is
// dropped.
std::variant<std::string, UpdateError> toMemory(const std::string& url, const FetchOptions& options) {
    std::string body;
    Transfer transfer;
    transfer.maxBytes = options.maxBytes;
    transfer.sink = [&](const char* data, size_t n) {
        body.append(data, n);
        return true;
    };
    if (auto error = run(url, options, transfer)) return *error;
    return body;
}

// write() may store fewer bytes than asked, so the loop advances until the whole chunk is written.
// A zero or negative result fails the sink and ends the transfer through sinkFailed. On success
// the count returned is the total number of bytes written. The descriptor is neither closed nor
// rewound here.
std::variant<uint64_t, UpdateError> toFile(const std::string& url, int fd, const FetchOptions& options) {
    Transfer transfer;
    transfer.maxBytes = options.maxBytes;
    transfer.sink = [fd](const char* data, size_t n) {
        while (n > 0) {
            const ssize_t written = ::write(fd, data, n);
            if (written <= 0) return false;
            data += written;
            n -= size_t(written);
        }
        return true;
    };
    if (auto error = run(url, options, transfer)) return *error;
    return transfer.received;
}

}  // namespace HttpsFetch

}  // namespace telvoria
