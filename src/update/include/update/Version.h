#pragma once
// Release versions compared numerically per dotted component ("1.10" is
// newer than "1.9"; "1.2" equals "1.2.0").

#include <optional>
#include <string>
#include <vector>

namespace telvoria::Version {

// The components of a version made only of decimal numbers separated by dots
// (at most 8 components of at most 9 digits); nothing for anything else.
std::optional<std::vector<unsigned>> parse(const std::string& text);

// <0, 0 or >0 as `a` is older than, equal to or newer than `b`; both must
// have parsed.
int compare(const std::vector<unsigned>& a, const std::vector<unsigned>& b);

}  // namespace telvoria::Version
