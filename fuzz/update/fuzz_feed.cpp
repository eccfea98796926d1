// The update feed's parser and the choice of a release, on arbitrary bytes:
// the feed comes from the network and is untrusted until its downloads are
// verified.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/Feed.h"

using namespace telvoria;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto parsed = Feed::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (auto* items = std::get_if<std::vector<FeedItem>>(&parsed)) {
        for (auto format : {PackageFormat::portable, PackageFormat::deb}) {
            if (auto chosen = Feed::newestUpdate(*items, "0.1.0", format)) {
                if (!chosen->download(format)) __builtin_trap();
            }
        }
    }
    return 0;
}
