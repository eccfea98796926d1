#pragma once
// User-visible texts by key, from the English and French tables shipped with
// the program. The language comes from LANGUAGE (first entry), then LC_ALL,
// LC_MESSAGES, LANG; a key missing from the chosen table falls back to English,
// then to the key itself.

#include <initializer_list>
#include <string>
#include <string_view>

namespace telvoria::L10n {

enum class Language { english, french };

// The language the environment asks for (read once; thread-safe).
Language currentLanguage();
// The same decision for given variable values (empty = unset).
Language languageFrom(std::string_view language, std::string_view lcAll, std::string_view lcMessages,
                      std::string_view lang);

std::string tr(std::string_view key);
std::string tr(std::string_view key, Language language);

// Replaces {0}, {1}, ... in the text of `key` by the arguments, formatted by the caller.
std::string format(std::string_view key, std::initializer_list<std::string> args);
std::string format(std::string_view key, Language language, std::initializer_list<std::string> args);

}  // namespace telvoria::L10n
