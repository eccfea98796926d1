/*
 * Builds tinted icons for the panel from symbol names. It uses the matching freedesktop theme
 * icon, recoloured, when the desktop theme has one, and otherwise draws the shape itself with
 * QPainter. symbolIcon pairs each pixmap with a faded copy for the disabled state, and tintColour
 * picks a tint's colour from the palette, with separate values for dark and light palettes.
 */
#include "app/Symbols.h"

#include <QPainter>
#include <QPainterPath>
#include <map>

namespace telvoria {

namespace {

// Drawing happens in a 24 × 24 box scaled to the requested size.
void drawShape(QPainter& p, const std::string& s, const QColor& c) {
    p.setRenderHint(QPainter::Antialiasing);
    // Round caps and joins at width 2.2 give the stroked shapes one line weight; shapes that fill
    // switch the pen off.
    QPen pen(c, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // A name with no branch below draws nothing and leaves the pixmap transparent.
    if (s == "xmark") {
        p.drawLine(QPointF(6, 6), QPointF(18, 18));
        p.drawLine(QPointF(18, 6), QPointF(6, 18));
    } else if (s == "plus") {
        p.drawLine(QPointF(12, 4), QPointF(12, 20));
        p.drawLine(QPointF(4, 12), QPointF(20, 12));
    } else if (s == "dot.radiowaves.left.and.right") {
        p.setBrush(c);
        p.drawEllipse(QPointF(12, 12), 2.2, 2.2);
        p.setBrush(Qt::NoBrush);
        // Qt arc angles are in sixteenths of a degree: a start at 120° with a 120° span is the
        // left arc, and a start at -60° is the right one, either side of the filled centre dot.
        p.drawArc(QRectF(6, 6, 12, 12), 120 * 16, 120 * 16);
        p.drawArc(QRectF(6, 6, 12, 12), -60 * 16, 120 * 16);
        p.drawArc(QRectF(2, 2, 20, 20), 130 * 16, 100 * 16);
        p.drawArc(QRectF(2, 2, 20, 20), -50 * 16, 100 * 16);
    } else if (s == "tv") {
        p.drawRoundedRect(QRectF(2.5, 4, 19, 13), 2, 2);
        p.drawLine(QPointF(8, 20.5), QPointF(16, 20.5));
    } else if (s == "laptopcomputer") {
        p.drawRoundedRect(QRectF(4.5, 5, 15, 10.5), 1.5, 1.5);
        p.drawLine(QPointF(2, 19), QPointF(22, 19));
    } else if (s == "checkmark.circle.fill" || s == "minus.circle.fill") {
        // The mark is cut out of the filled disc, so it shows as a transparent gap rather than as
        // a second colour.
        p.setPen(Qt::NoPen);
        QPainterPath disc;
        disc.addEllipse(QRectF(2, 2, 20, 20));
        QPainterPath mark;
        if (s == "minus.circle.fill") {
            mark.addRoundedRect(QRectF(7, 10.8, 10, 2.4), 1.2, 1.2);
        } else {
            QPainterPathStroker stroker;
            stroker.setWidth(2.4);
            stroker.setCapStyle(Qt::RoundCap);
            stroker.setJoinStyle(Qt::RoundJoin);
            QPainterPath tick;
            tick.moveTo(7.5, 12.5);
            tick.lineTo(10.8, 15.8);
            tick.lineTo(16.5, 8.8);
            // The tick's line becomes a filled outline 2.4 wide, so it can be subtracted like the
            // minus bar.
            mark = stroker.createStroke(tick);
        }
        p.setBrush(c);
        p.drawPath(disc.subtracted(mark));
    } else if (s == "speaker.wave.2.fill" || s == "speaker.slash.fill") {
        QPainterPath body;
        body.moveTo(3, 9);
        body.lineTo(7, 9);
        body.lineTo(12, 4.5);
        body.lineTo(12, 19.5);
        body.lineTo(7, 15);
        body.lineTo(3, 15);
        body.closeSubpath();
        p.setBrush(c);
        // The speaker body fills without an outline; the pen comes back for the slash or the
        // sound-wave arcs.
        p.setPen(Qt::NoPen);
        p.drawPath(body);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        if (s == "speaker.slash.fill") {
            p.drawLine(QPointF(3, 3), QPointF(21, 21));
        } else {
            p.drawArc(QRectF(9, 8, 8, 8), -55 * 16, 110 * 16);
            p.drawArc(QRectF(8, 4.5, 14, 15), -55 * 16, 110 * 16);
        }
    } else if (s == "rectangle.inset.filled" || s == "rectangle") {
        p.drawRoundedRect(QRectF(2.5, 5, 19, 14), 2.5, 2.5);
        if (s == "rectangle.inset.filled") {
            p.setPen(Qt::NoPen);
            p.setBrush(c);
            p.drawRoundedRect(QRectF(6, 8.5, 12, 7), 1.2, 1.2);
        }
    } else if (s == "plus.magnifyingglass") {
        p.drawEllipse(QPointF(10, 10), 6.5, 6.5);
        p.drawLine(QPointF(15, 15), QPointF(21, 21));
        p.drawLine(QPointF(10, 7), QPointF(10, 13));
        p.drawLine(QPointF(7, 10), QPointF(13, 10));
    } else if (s == "arrow.up.left.and.arrow.down.right") {
        p.drawLine(QPointF(4, 4), QPointF(20, 20));
        p.drawPolyline(QPolygonF({QPointF(4, 10), QPointF(4, 4), QPointF(10, 4)}));
        p.drawPolyline(QPolygonF({QPointF(14, 20), QPointF(20, 20), QPointF(20, 14)}));
    } else if (s == "cursorarrow") {
        QPainterPath arrow;
        arrow.moveTo(6, 2.5);
        arrow.lineTo(6, 19);
        arrow.lineTo(10, 15.2);
        arrow.lineTo(12.8, 21.2);
        arrow.lineTo(15.2, 20.1);
        arrow.lineTo(12.5, 14.2);
        arrow.lineTo(18, 14.2);
        arrow.closeSubpath();
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawPath(arrow);
    }
}

// Keeps the pixmap's alpha and paints every pixel in `colour`.
QPixmap recoloured(QPixmap pixmap, const QColor& colour) {
    QPainter p(&pixmap);
    // SourceIn multiplies the fill's alpha by the existing alpha, so transparent pixels stay
    // transparent and a translucent tint stays translucent.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(pixmap.rect(), colour);
    return pixmap;
}

}  // namespace

// An unknown symbol gives an empty name, which symbolIcon takes as the cue to draw the shape
// itself.
QString themeIconName(const std::string& symbol) {
    static const std::map<std::string, QString> names = {
        {"xmark", "window-close-symbolic"},
        {"plus", "list-add-symbolic"},
        {"dot.radiowaves.left.and.right", "network-wireless-symbolic"},
        {"tv", "video-display-symbolic"},
        {"laptopcomputer", "computer-symbolic"},
        {"checkmark.circle.fill", "emblem-ok-symbolic"},
        {"minus.circle.fill", "list-remove-symbolic"},
        {"speaker.wave.2.fill", "audio-volume-high-symbolic"},
        {"speaker.slash.fill", "audio-volume-muted-symbolic"},
        {"rectangle.inset.filled", "zoom-fit-best-symbolic"},
        {"plus.magnifyingglass", "zoom-in-symbolic"},
        {"arrow.up.left.and.arrow.down.right", "view-fullscreen-symbolic"},
        {"cursorarrow", "input-mouse-symbolic"},
    };
    auto it = names.find(symbol);
    return it == names.end() ? QString() : it->second;
}

QPixmap drawnSymbol(const std::string& symbol, const QColor& colour, int sizePx, double devicePixelRatio) {
    // Size in device pixels, at least one: 16 px at ratio 2.0 gives 32, and the painter then
    // scales by 32 / 24 ≈ 1.33 so the 24-unit drawing fills it.
    const int pixels = std::max(1, int(std::ceil(sizePx * devicePixelRatio)));
    QPixmap pixmap(pixels, pixels);
    pixmap.fill(Qt::transparent);
    {
        // The painter is scoped so it finishes before the pixmap's ratio is set and the pixmap is
        // returned.
        QPainter p(&pixmap);
        p.scale(pixels / 24.0, pixels / 24.0);
        drawShape(p, symbol, colour);
    }
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

QIcon symbolIcon(const std::string& symbol, const QColor& colour, int sizePx, bool mirrored) {
    QPixmap pixmap;
    const QString name = themeIconName(symbol);
    if (!name.isEmpty() && QIcon::hasThemeIcon(name)) {
        pixmap = recoloured(QIcon::fromTheme(name).pixmap(sizePx, sizePx), colour);
    } else {
        // The drawn shape always renders at ratio 2.0, whatever the screen.
        pixmap = drawnSymbol(symbol, colour, sizePx, 2.0);
    }
    // mirrored(true, false) flips left to right and keeps top and bottom.
    if (mirrored) pixmap = QPixmap::fromImage(pixmap.toImage().mirrored(true, false));
    // A disabled control shows its symbol faded, whatever the tint.
    QPixmap faded(pixmap.size());
    // The faded copy keeps the source's ratio, so both states show at the same logical size.
    faded.setDevicePixelRatio(pixmap.devicePixelRatio());
    faded.fill(Qt::transparent);
    {
        QPainter p(&faded);
        p.setOpacity(0.35);
        p.drawPixmap(0, 0, pixmap);
    }
    QIcon icon;
    icon.addPixmap(pixmap, QIcon::Normal);
    icon.addPixmap(faded, QIcon::Disabled);
    return icon;
}

bool isDarkPalette(const QPalette& palette) {
    // A palette counts as dark when the window background is less light than its text, e.g.
    // lightness 30 behind text at 230.
    return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

QColor tintColour(Tint tint, const QPalette& palette) {
    QColor text = palette.color(QPalette::WindowText);
    const bool dark = isDarkPalette(palette);
    switch (tint) {
        case Tint::accent: return palette.color(QPalette::Highlight);
        // Orange, red and green use fixed colours, with a slightly different set for dark
        // palettes.
        case Tint::orange: return dark ? QColor(255, 159, 10) : QColor(255, 149, 0);
        case Tint::red: return dark ? QColor(255, 69, 58) : QColor(255, 59, 48);
        case Tint::green: return dark ? QColor(48, 209, 88) : QColor(52, 199, 89);
        case Tint::label: return text;
        // The lower tiers are the text colour at alpha 0.55, 0.30 and 0.18, so they follow the
        // palette's text colour.
        case Tint::secondary: text.setAlphaF(0.55f); return text;
        case Tint::tertiary: text.setAlphaF(0.30f); return text;
        case Tint::quaternary: text.setAlphaF(0.18f); return text;
    }
    // Reached only for a value outside the listed cases; it gives the plain text colour.
    return text;
}

}  // namespace telvoria
