#pragma once
// The panel's symbols: freedesktop theme icons where the desktop's theme has
// them, else shapes drawn here, so a bare desktop looks right too. Either
// way the symbol is drawn in one colour (its alpha kept), like a template
// image tinted by the panel.

#include <QColor>
#include <QIcon>
#include <QPalette>
#include <string>

#include "app/PanelState.h"

namespace telvoria {

// The theme icon name standing for a symbol, or empty for one we only draw.
QString themeIconName(const std::string& symbol);

// The symbol at `sizePx` logical pixels in `colour`. `mirrored` flips it
// left to right (the pointer that points right).
QIcon symbolIcon(const std::string& symbol, const QColor& colour, int sizePx, bool mirrored = false);

// A drawn symbol only, never the theme's (tests compare against it).
QPixmap drawnSymbol(const std::string& symbol, const QColor& colour, int sizePx, double devicePixelRatio = 1.0);

// The colour of a tint in the given palette: the accent is the palette's
// highlight; secondary to quaternary are the text colour at falling alpha.
QColor tintColour(Tint tint, const QPalette& palette);

// Whether the palette is dark (its window colour is darker than its text).
bool isDarkPalette(const QPalette& palette);

}  // namespace telvoria
