# Turns the localisation tables into a header of string constants.
file(READ ${SRC_DIR}/en.json EN)
file(READ ${SRC_DIR}/fr.json FR)
file(WRITE ${OUT}.tmp "#pragma once\n// Generated from resources/l10n; edit the JSON files instead.\ninline constexpr const char* kEnglishTable = R\"l10n(${EN})l10n\";\ninline constexpr const char* kFrenchTable = R\"l10n(${FR})l10n\";\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
