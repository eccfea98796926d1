/*
 * Translates message keys through built-in English and French JSON tables, choosing the language
 * from the locale environment once per process. tr looks the key up in the chosen table, then in
 * English, and then gives back the key itself. format translates first and then substitutes
 * single-digit placeholders.
 */
#include "core/L10n.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "L10nTables.h"  // generated from resources/l10n/*.json

namespace telvoria::L10n {

namespace {

// Each table is parsed once, on first use, without exceptions; a table that fails to parse is not
// an object, and lookup treats it as having no keys.
const nlohmann::json& table(Language language) {
    static const nlohmann::json english = nlohmann::json::parse(kEnglishTable, nullptr, false);
    static const nlohmann::json french = nlohmann::json::parse(kFrenchTable, nullptr, false);
    return language == Language::french ? french : english;
}

// An empty result means not found, also for non-string values, so tr treats an empty translation
// as missing.
std::string lookup(const nlohmann::json& t, std::string_view key) {
    if (!t.is_object()) return {};
    auto it = t.find(std::string(key));
    if (it == t.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

std::string_view env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string_view(v) : std::string_view();
}

}  // namespace

Language languageFrom(std::string_view language, std::string_view lcAll, std::string_view lcMessages,
                      std::string_view lang) {
    std::string_view chosen;
    // LANGUAGE is a colon-separated list and only its first entry counts, e.g. "fr:en" gives "fr".
    if (!language.empty()) {
        chosen = language.substr(0, language.find(':'));
    }
    // Otherwise the first non-empty of LC_ALL, LC_MESSAGES and LANG, in that order.
    for (auto candidate : {lcAll, lcMessages, lang}) {
        if (!chosen.empty()) break;
        chosen = candidate;
    }
    // Only the first two letters matter: "fr_CA.UTF-8" is French, while anything else, including
    // no setting at all, is English.
    return chosen.substr(0, 2) == "fr" ? Language::french : Language::english;
}

Language currentLanguage() {
    // The static keeps the first answer, so later changes to the environment are not seen.
    static const Language language = languageFrom(env("LANGUAGE"), env("LC_ALL"), env("LC_MESSAGES"), env("LANG"));
    return language;
}

std::string tr(std::string_view key, Language language) {
    std::string text = lookup(table(language), key);
    if (text.empty() && language != Language::english) text = lookup(table(Language::english), key);
    if (text.empty()) text = std::string(key);
    return text;
}

std::string tr(std::string_view key) { return tr(key, currentLanguage()); }

std::string format(std::string_view key, Language language, std::initializer_list<std::string> args) {
    std::string text = tr(key, language);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Only one digit in braces is a placeholder: with args {"TV"}, "On {0}" gives "On TV",
        // while "{1}" with one argument and "{10}" are copied as they stand.
        if (text[i] == '{' && i + 2 < text.size() && text[i + 2] == '}' && text[i + 1] >= '0' && text[i + 1] <= '9') {
            const size_t index = size_t(text[i + 1] - '0');
            if (index < args.size()) {
                out += *(args.begin() + index);
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string format(std::string_view key, std::initializer_list<std::string> args) {
    return format(key, currentLanguage(), args);
}

}  // namespace telvoria::L10n
