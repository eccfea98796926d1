#pragma once
// The notice's title and explanation, in French or English. The language is
// read from the environment at every use, so a changed setting shows on the
// next frame.

#include <string_view>

#include "core/L10n.h"

namespace telvoria::ProtectedContentMessages {

// French when the first entry of LANGUAGE begins with "fr"; otherwise when
// the locale's language (LC_ALL, else LC_MESSAGES, else LANG) does; case is
// ignored. Empty means unset.
bool isFrenchFrom(std::string_view language, std::string_view lcAll, std::string_view lcMessages,
                  std::string_view lang);
bool isFrench();

inline L10n::Language language() { return isFrench() ? L10n::Language::french : L10n::Language::english; }

std::string_view title(L10n::Language language);
std::string_view body(L10n::Language language);

}  // namespace telvoria::ProtectedContentMessages
