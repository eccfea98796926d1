/*
 * Turns the RGBA images drawn by MenuWaveIcon into Qt images, pixmaps and icons. It builds a panel
 * logo scaled for the screen's pixel ratio and a tray icon at several sizes, recolouring the
 * drawing when it is a template.
 */
#include "app/AppIcons.h"

#include <QPainter>

#include "icon/MenuWaveIcon.h"

namespace telvoria {

QImage toQImage(const RgbaImage& image) {
    if (image.empty()) return {};
    // Wraps the buffer without copying, at four bytes per pixel per row, and reads the pixels as
    // premultiplied RGBA.
    QImage out(image.pixels.data(), image.width, image.height, image.width * 4, QImage::Format_RGBA8888_Premultiplied);
    return out.copy();  // own the pixels
}

QPixmap panelLogo(int pointSize, double devicePixelRatio) {
    QPixmap pixmap = QPixmap::fromImage(toQImage(MenuWaveIcon::panelImage(pointSize, devicePixelRatio)));
    // Ratios below 1 are raised to 1, so 0.5 becomes 1.0 and a pixmap is never declared coarser
    // than its pixels.
    pixmap.setDevicePixelRatio(std::max(1.0, devicePixelRatio));
    return pixmap;
}

QIcon trayIcon(const QColor& templateColour) {
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64}) {
        // Every size is drawn at ratio 1.0, and QIcon picks the nearest pixmap for the size it is
        // asked for.
        const RgbaImage drawn = MenuWaveIcon::image(size, 1.0);
        QImage image = toQImage(drawn);
        if (drawn.isTemplate) {
            // Keep the shades (the alpha) and paint them in the desktop's colour.
            QPainter p(&image);
            p.setCompositionMode(QPainter::CompositionMode_SourceIn);
            p.fillRect(image.rect(), templateColour);
        }
        icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

}  // namespace telvoria
