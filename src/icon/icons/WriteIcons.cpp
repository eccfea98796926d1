// Writes the application icon as PNG files, one per size, into the folder
// given (resources/icons in the source tree, through the telvoria_icons
// target): telvoria-<size>.png, drawn at one pixel per point.

#include <cstdio>
#include <string>

#include "icon/MenuWaveIcon.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
        const std::string path = folder + "/telvoria-" + std::to_string(size) + ".png";
        if (!telvoria::MenuWaveIcon::writePng(telvoria::MenuWaveIcon::panelImage(size, 1.0), path)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        std::printf("%s\n", path.c_str());
    }
    return 0;
}
