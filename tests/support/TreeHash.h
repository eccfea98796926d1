#pragma once
// A digest of a whole directory tree as it lies on disk — names, kinds,
// modes (set-id bits included), contents and link targets, links not
// followed — so a test can show that an operation left a tree
// byte-identical.

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace telvoria::test {

inline std::string treeHash(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    uint64_t h = 1469598103934665603ull;  // FNV-1a, 64 bits
    auto mix = [&](const std::string& bytes) {
        for (unsigned char c : bytes) {
            h ^= c;
            h *= 1099511628211ull;
        }
        h ^= 0xff;  // field separator
        h *= 1099511628211ull;
    };
    std::vector<fs::path> paths{root};
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(root, ec))) {
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            paths.push_back(it->path());
        }
    }
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) {
        struct stat info{};
        if (::lstat(path.c_str(), &info) != 0) {
            mix("missing " + path.string());
            continue;
        }
        mix(path.lexically_relative(root).string());
        mix(std::to_string(info.st_mode));
        if (S_ISREG(info.st_mode)) {
            std::ifstream in(path, std::ios::binary);
            mix(std::string(std::istreambuf_iterator<char>(in), {}));
        } else if (S_ISLNK(info.st_mode)) {
            mix(fs::read_symlink(path, ec).string());
        }
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

}  // namespace telvoria::test
