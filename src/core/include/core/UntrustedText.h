#pragma once
// Text that came from the network (receiver names, versions, device names),
// made safe to show in a label, a notification or a log line: valid UTF-8,
// no control characters (C0, DEL, C1, line and paragraph separators), no
// bidirectional embeddings, overrides, isolates or marks (they reorder what
// follows them on screen), at most a bounded number of characters, and no
// spaces at either end. It says nothing of markup: a `<b>` stays as typed,
// so the place that shows it shows it as plain text (or escapes it).

#include <cstddef>
#include <string>
#include <string_view>

namespace telvoria {

// Characters (code points) kept at most; a longer text ends in "…" within it.
inline constexpr size_t kMaxUntrustedTextChars = 64;

// An invalid UTF-8 sequence becomes U+FFFD; what is dropped is dropped
// without trace. Empty in, or nothing left, gives "".
std::string untrustedText(std::string_view raw, size_t maxChars = kMaxUntrustedTextChars);

// Whether `text` is what untrustedText keeps: valid UTF-8 with none of the
// characters it drops (length aside).
bool isCleanText(std::string_view text);

}  // namespace telvoria
