#pragma once
// Desktop-like NV12 content for the encoder benchmarks, drawn once with
// pango and cairo and replayed frame by frame:
// - scrollingText: a page of rendered text scrolling 6 rows a frame beside a
//   still side bar, as when reading a document;
// - windowDrag: a window with text dragged over a desktop, 7 px right and
//   3 px down a frame;
// - typing: one more glyph appears in a line of a page of text every frame;
// - video: a detailed picture panning with grain that changes every frame.

#include <cstdint>
#include <vector>

#include "frame/Frame.h"

namespace telvoria::bench {

enum class Scene { scrollingText, windowDrag, typing, video };

const char* sceneName(Scene scene);

class DesktopScenes {
public:
    DesktopScenes(int width, int height);

    // Frame `index` of the scene, whatever `frame` held before (width x height NV12).
    void paint(Scene scene, const FramePtr& frame, int index) const;

private:
    struct Image {
        int width = 0;
        int height = 0;
        std::vector<uint8_t> y;   // width bytes a row
        std::vector<uint8_t> uv;  // width bytes a row (Cb,Cr pairs), height / 2 rows
    };
    static Image renderText(int width, int height, double background, int seed);
    static Image renderTexture(int width, int height);
    static void blit(const Image& from, int fromX, int fromY, int w, int h, const FramePtr& to, int toX, int toY);

    void paintScroll(const FramePtr& frame, int index) const;
    void paintDrag(const FramePtr& frame, int index) const;
    void paintTyping(const FramePtr& frame, int index) const;
    void paintVideo(const FramePtr& frame, int index) const;

    int width_;
    int height_;
    Image page_;     // a tall page of text
    Image desktop_;  // the desktop behind the dragged window
    Image window_;   // the dragged window
    Image texture_;  // the video's picture, larger than the screen by its travel
};

}  // namespace telvoria::bench
