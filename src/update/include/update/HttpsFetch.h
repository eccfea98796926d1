#pragma once
// Downloads over HTTPS only, with libcurl: the certificate and the host name
// are checked, a redirect may only lead to another https:// address, and a
// transfer is cut off when it exceeds its size cap or stalls. Blocking: run
// it off the main thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "update/UpdateError.h"

namespace telvoria {

struct FetchOptions {
    // Extra certificate authorities (a PEM file) in place of the system's;
    // empty: the system's store.
    std::string caFile;
    uint64_t maxBytes = 1 << 20;
    std::chrono::seconds connectTimeout{15};
    // Cut off when fewer than 1 byte arrives in this long.
    std::chrono::seconds stallTimeout{30};
    std::chrono::seconds totalTimeout{3600};
    long maxRedirects = 5;
    // Set to true (from any thread) to abort the transfer at once.
    std::shared_ptr<const std::atomic<bool>> cancel;
};

namespace HttpsFetch {

// True for an absolute https:// address.
bool isHttpsUrl(const std::string& url);

// The whole body of `url` (a 2xx answer).
std::variant<std::string, UpdateError> toMemory(const std::string& url, const FetchOptions& options);

// Writes the body of `url` to the open descriptor `fd`; returns its length.
std::variant<uint64_t, UpdateError> toFile(const std::string& url, int fd, const FetchOptions& options);

}  // namespace HttpsFetch

}  // namespace telvoria
