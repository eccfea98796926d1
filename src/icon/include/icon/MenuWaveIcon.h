#pragma once
// The application's icon: three columns of 3, 2 and 1 rounded squares, a
// wave leaving the screen. Drawn with cairo into RGBA bitmaps that the
// protected-content notice and the tray application share.

#include <string>

#include "icon/Bitmaps.h"

namespace telvoria::MenuWaveIcon {

struct Colour {
    double r = 0;
    double g = 0;
    double b = 0;
    double a = 1;
};

inline constexpr Colour deepBlue{0.10, 0.48, 1.00};
inline constexpr Colour lightBlue{0.40, 0.82, 1.00};
inline constexpr Colour deepPoc{0.77, 0.35, 0.07};
inline constexpr Colour lightPoc{1.00, 0.72, 0.35};
inline constexpr Colour white{1, 1, 1};

// Squares per column, left to right.
inline constexpr int kColumnCounts[3] = {3, 2, 1};

// The pixels per point used when the caller knows no screen.
inline constexpr double kNoScreenScale = 2.0;

enum class Rendering { coloured, templateImage };

// A proof-of-concept build: an application identifier ending in ".poc"
// (TELVORIA_APP_ID at build time), or TELVORIA_POC=1 in the environment.
bool isPocBuild();

// The icon at `pointSize` points on a screen of `scale` pixels per point
// (below 1 counts as 1): ceil(scale * pointSize) pixels square, at least 1
// and at most 4096. Columns 0, 1, 2 take deep, mid and tip.
RgbaImage rasterImage(double pointSize, Colour deep, Colour mid, Colour tip, Rendering rendering,
                      double scale = kNoScreenScale);

// The tray icon (18 points): a template in shades of black, or the
// proof-of-concept colours.
RgbaImage image(double pointSize, double scale = kNoScreenScale);

// The coloured logo of the panel header, the alerts and the protected-content
// notice.
RgbaImage panelImage(double pointSize, double scale = kNoScreenScale);

// Writes the image as a PNG file; false when it cannot.
bool writePng(const RgbaImage& image, const std::string& path);

}  // namespace telvoria::MenuWaveIcon
