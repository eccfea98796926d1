#pragma once
// The pictures drawn on the TV itself, with Pango: the waiting screen (its
// name, its address and "Waiting for a computer", large enough to read from
// a sofa) and the small notice shown over the last picture when the sender
// goes quiet. Images are premultiplied B, G, R, A bytes, rows of width x 4.

#include <cstdint>
#include <string>
#include <vector>

namespace telvoria::tv {

struct BgraImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bgra;
};

// A whole screen of width x height.
BgraImage paintWaitingScreen(int width, int height, const std::string& name, const std::string& address,
                             const std::string& waiting);
// A rounded label sized to its text, for a screen `screenHeight` tall.
BgraImage paintNotice(int screenHeight, const std::string& text);

}  // namespace telvoria::tv
