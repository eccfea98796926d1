/*
 * Picks the notice language from the environment and supplies the fixed English and French notice
 * strings.
 */
#include "protect/ProtectedContentMessages.h"

#include <cstdlib>

namespace telvoria::ProtectedContentMessages {

namespace {

bool beginsWithFr(std::string_view value) {
    return value.size() >= 2 && (value[0] == 'f' || value[0] == 'F') && (value[1] == 'r' || value[1] == 'R');
}

std::string_view env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string_view(v) : std::string_view();
}

}  // namespace

bool isFrenchFrom(std::string_view language, std::string_view lcAll, std::string_view lcMessages,
                  std::string_view lang) {
    // LANGUAGE is a colon-separated list and only its first entry is checked; for example,
    // "fr_FR:en" gives French, while "en:fr" falls through to the locale variables.
    if (beginsWithFr(language.substr(0, language.find(':')))) return true;
    // The locale's language: the first variable set, as the C library picks it.
    for (std::string_view locale : {lcAll, lcMessages, lang})
        if (!locale.empty()) return beginsWithFr(locale);
    return false;
}

bool isFrench() { return isFrenchFrom(env("LANGUAGE"), env("LC_ALL"), env("LC_MESSAGES"), env("LANG")); }

std::string_view title(L10n::Language language) {
    // Any language other than French gets English; the views point at string literals, so they
    // stay valid for the program's lifetime.
    return language == L10n::Language::french ? "Contenu protégé" : "Protected content";
}

std::string_view body(L10n::Language language) {
    return language == L10n::Language::french
               ? "Cette vidéo ne peut pas être recopiée : le service de streaming l'interdit.\n"
                 "Pour la regarder, ouvrez-la directement dans l'app de votre télé."
               : "This video can't be mirrored: the streaming service doesn't allow it.\n"
                 "To watch it, open it directly in your TV's app.";
}

}  // namespace telvoria::ProtectedContentMessages
