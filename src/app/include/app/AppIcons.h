#pragma once
// The application's icon drawings as Qt images: the coloured logo of the
// panel and dialogs, and the tray icon at the sizes trays ask for.

#include <QColor>
#include <QIcon>
#include <QPixmap>

#include "icon/Bitmaps.h"

namespace telvoria {

QImage toQImage(const RgbaImage& image);
// The coloured logo at `pointSize`, drawn at the screen's pixel ratio.
QPixmap panelLogo(int pointSize, double devicePixelRatio);
// The tray icon at the usual tray sizes. The plain build's icon is a
// template: it is drawn in `templateColour` (the desktop's text colour), as
// trays on Linux do not tint icons themselves.
QIcon trayIcon(const QColor& templateColour);

}  // namespace telvoria
