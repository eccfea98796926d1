/*
 * Draws desktop-like NV12 source images once, in the constructor, and composes each frame by
 * copying parts of them into the caller's frame. Text is rendered with pango and cairo as ARGB,
 * then converted to NV12 with libyuv. The texture and the desktop are computed pixel by pixel.
 * paint() and the four scene painters only read the stored images, so one shared instance can
 * serve every benchmark. Each scene's frame depends only on its index: scroll offset, window
 * position, cursor and pan all wrap modulo their cycle.
 */
#include "DesktopScenes.h"

#include <cairo.h>
#include <libyuv/convert_from_argb.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace telvoria::bench {

namespace {

constexpr int kScrollRowsPerFrame = 6;
// The page is four screens tall, so the scroll span is three screens: at 1080 rows that is 3240
// rows, and the scroll wraps every 540 frames.
constexpr int kPageScreens = 4;
constexpr int kSideBarWidth = 240;
// paintTyping advances its cursor by this fixed step a frame; it is not measured from the rendered
// text.
constexpr int kGlyphWidth = 8;
constexpr int kLineHeight = 17;
constexpr int kTextLeft = 40;
// The video pans this far a frame and starts over after kVideoFrames.
constexpr int kVideoPanX = 5;
constexpr int kVideoPanY = 2;
constexpr int kVideoFrames = 600;

// Prose and code-like lines of made-up words, the same on every run.
std::string sampleText(int lines, int seed) {
    static const char* const words[] = {
        "frame",  "encoder", "the",    "screen",  "window", "of",     "latency", "packet", "receiver", "and",
        "buffer", "slice",   "motion", "quality", "is",     "to",     "render",  "queue",  "timer",    "pixel",
        "return", "const",   "int",    "auto",    "value",  "change", "capture", "send",   "while",    "for"};
    // The seed picks the starting state, so each seed gives its own text, identical on every run;
    // each word then takes one linear congruential step.
    uint32_t state = uint32_t(seed) * 2654435761u + 7;
    std::string text;
    for (int line = 0; line < lines; ++line) {
        // Every ninth line (8, 17, 26, ...) is left blank, like paragraph breaks.
        if (line % 9 == 8) {
            text += "\n";
            continue;
        }
        // Indents cycle through 0, 2, 4, 6 and 8 spaces.
        const int indent = (line % 5) * 2;
        text.append(size_t(indent), ' ');
        // Gives 6 to 16 words, drawn from the state before this line's word steps advance it.
        const int count = 6 + int(state % 11);
        for (int w = 0; w < count; ++w) {
            state = state * 1664525u + 1013904223u;
            text += words[(state >> 16) % (sizeof words / sizeof *words)];
            // When (state >> 8) % 7 is zero the word is followed by "(); " instead of a space,
            // which gives the lines a code-like look.
            text += (state >> 8) % 7 == 0 ? "(); " : " ";
        }
        text += "\n";
    }
    return text;
}

}  // namespace

const char* sceneName(Scene scene) {
    switch (scene) {
        case Scene::scrollingText: return "scrollingText";
        case Scene::windowDrag: return "windowDrag";
        case Scene::typing: return "typing";
        case Scene::video: return "video";
    }
    return "?";
}

// Text wraps at word boundaries within kTextLeft margins on both sides, in dark grey on a uniform
// grey of level `background`.
DesktopScenes::Image DesktopScenes::renderText(int width, int height, double background, int seed) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, background, background, background);
    cairo_paint(cr);
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string("DejaVu Sans 10");
    pango_layout_set_font_description(layout, font);
    pango_layout_set_width(layout, (width - 2 * kTextLeft) * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
    // Asks for two lines more than fit the height; lines that wrap push the rest further down, and
    // cairo does not draw anything that falls past the surface.
    const std::string text = sampleText(height / kLineHeight + 2, seed);
    pango_layout_set_text(layout, text.c_str(), int(text.size()));
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.12);
    cairo_move_to(cr, kTextLeft, 8);
    pango_cairo_show_layout(cr, layout);
    pango_font_description_free(font);
    g_object_unref(layout);
    cairo_destroy(cr);
    // Flushes so that cairo's drawing is in the surface's memory before the raw data is read.
    cairo_surface_flush(surface);

    Image image;
    image.width = width;
    image.height = height;
    image.y.resize(size_t(width) * size_t(height));
    image.uv.resize(size_t(width) * size_t(height / 2));
    // Cairo's stride is passed as it is because it can exceed width * 4; both NV12 outputs use
    // `width` bytes a row.
    libyuv::ARGBToNV12(cairo_image_surface_get_data(surface), cairo_image_surface_get_stride(surface),
                       image.y.data(), width, image.uv.data(), width, width, height);
    cairo_surface_destroy(surface);
    return image;
}

DesktopScenes::DesktopScenes(int width, int height) : width_(width), height_(height) {
    page_ = renderText(width, height * kPageScreens, 1.0, 1);
    // At 1920x1080 the window is 1152x648, on a slightly grey background so that it stands out
    // from the page's white.
    window_ = renderText(width * 3 / 5, height * 3 / 5, 0.97, 2);
    // A title bar across the window's top.
    for (int row = 0; row < 28 && row < window_.height; ++row) std::memset(&window_.y[size_t(row) * size_t(window_.width)], 90, size_t(window_.width));

    // Wide and tall enough for the largest pan offset: 4922x2282 at 1920x1080.
    texture_ = renderTexture(width + kVideoPanX * kVideoFrames + 2, height + kVideoPanY * kVideoFrames + 2);

    desktop_.width = width;
    desktop_.height = height;
    desktop_.y.resize(size_t(width) * size_t(height));
    desktop_.uv.resize(size_t(width) * size_t(height / 2));
    for (int row = 0; row < height; ++row) {
        for (int x = 0; x < width; ++x) {
            // A soft gradient with a column of flat icons at the left.
            const bool icon = x > 24 && x < 88 && (row % 110) > 20 && (row % 110) < 84;
            // The luma ramps from 60 at the top left to 119 at the bottom right. Icons at luma 200
            // fill columns 25..87 and rows 21..83 of each 110-row band.
            desktop_.y[size_t(row) * size_t(width) + size_t(x)] = uint8_t(icon ? 200 : 60 + (x + row) * 60 / (width + height));
        }
    }
    for (int row = 0; row < height / 2; ++row) {
        for (int x = 0; x < width / 2; ++x) {
            // Cb rises from 150 to 159 across the screen, while Cr stays at 110.
            desktop_.uv[size_t(row) * size_t(width) + 2 * size_t(x)] = uint8_t(150 + x * 20 / width);
            desktop_.uv[size_t(row) * size_t(width) + 2 * size_t(x) + 1] = 110;
        }
    }
}

DesktopScenes::Image DesktopScenes::renderTexture(int width, int height) {
    Image image;
    image.width = width;
    image.height = height;
    image.y.resize(size_t(width) * size_t(height));
    image.uv.resize(size_t(width) * size_t(height / 2));
    for (int row = 0; row < height; ++row) {
        for (int x = 0; x < width; ++x) {
            // A ±60 sine-cosine pattern plus an XOR term of -16..15 for fine detail, clamped to
            // the video range 16..235.
            const int v = 128 + int(60 * std::sin(x * 0.013) * std::cos(row * 0.021)) + ((x * 7 ^ row * 13) & 31) - 16;
            image.y[size_t(row) * size_t(width) + size_t(x)] = uint8_t(std::clamp(v, 16, 235));
        }
    }
    for (int row = 0; row < height / 2; ++row) {
        for (int x = 0; x < width / 2; ++x) {
            // Chroma stripes: Cb flips ±20 every 40 chroma columns and Cr flips ±15 every 30
            // chroma rows.
            image.uv[size_t(row) * size_t(width) + 2 * size_t(x)] = uint8_t(128 + (x / 40 % 2 ? 20 : -20));
            image.uv[size_t(row) * size_t(width) + 2 * size_t(x) + 1] = uint8_t(128 + (row / 30 % 2 ? 15 : -15));
        }
    }
    return image;
}

// Callers keep the rectangle inside both the source image and the frame; no bounds are checked.
void DesktopScenes::blit(const Image& from, int fromX, int fromY, int w, int h, const FramePtr& to, int toX, int toY) {
    // Even positions and sizes keep luma and chroma aligned.
    fromX &= ~1, fromY &= ~1, toX &= ~1, toY &= ~1, w &= ~1, h &= ~1;
    MutablePlaneView y = to->mutablePlane(0);
    MutablePlaneView uv = to->mutablePlane(1);
    for (int row = 0; row < h; ++row) {
        std::memcpy(y.row(toY + row) + toX, &from.y[size_t(fromY + row) * size_t(from.width) + size_t(fromX)], size_t(w));
    }
    for (int row = 0; row < h / 2; ++row) {
        // In the interleaved Cb,Cr row each byte pair covers two luma columns, so the chroma byte
        // offset equals the luma column and `w` bytes span the same width.
        std::memcpy(uv.row(toY / 2 + row) + toX, &from.uv[size_t(fromY / 2 + row) * size_t(from.width) + size_t(fromX)],
                    size_t(w));
    }
}

void DesktopScenes::paint(Scene scene, const FramePtr& frame, int index) const {
    switch (scene) {
        case Scene::scrollingText: paintScroll(frame, index); return;
        case Scene::windowDrag: paintDrag(frame, index); return;
        case Scene::typing: paintTyping(frame, index); return;
        case Scene::video: paintVideo(frame, index); return;
    }
}

void DesktopScenes::paintScroll(const FramePtr& frame, int index) const {
    const int span = page_.height - height_;
    const int top = (index * kScrollRowsPerFrame) % span;
    // The side bar is the desktop's left 240 columns and stays still while the text beside it
    // scrolls.
    blit(desktop_, 0, 0, kSideBarWidth, height_, frame, 0, 0);
    blit(page_, kSideBarWidth, top, width_ - kSideBarWidth, height_, frame, kSideBarWidth, 0);
}

void DesktopScenes::paintDrag(const FramePtr& frame, int index) const {
    blit(desktop_, 0, 0, width_, height_, frame, 0, 0);
    // At 1920x1080 the window can travel 768 px across and 432 px down.
    const int travelX = width_ - window_.width;
    const int travelY = height_ - window_.height;
    // Back and forth across the desktop.
    const int stepX = (index * 7) % (2 * travelX);
    const int stepY = (index * 3) % (2 * travelY);
    // This makes a triangle wave. For example, at index 120, stepX = 840 is past 768, so x = 1536
    // - 840 = 696.
    const int x = stepX < travelX ? stepX : 2 * travelX - stepX;
    const int y = stepY < travelY ? stepY : 2 * travelY - stepY;
    blit(window_, 0, 0, window_.width, window_.height, frame, x, y);
}

void DesktopScenes::paintTyping(const FramePtr& frame, int index) const {
    // A page of text in which one line is being typed: up to the cursor it
    // shows its glyphs, after it the page's white.
    const int perLine = (width_ - 2 * kTextLeft) / kGlyphWidth;
    const int lines = std::max(1, (height_ - 40) / kLineHeight);
    const int glyph = index % (perLine * lines);
    const int line = glyph / perLine;
    const int cursorX = kTextLeft + (glyph % perLine + 1) * kGlyphWidth;
    const int lineTop = (8 + line * kLineHeight) & ~1;
    blit(page_, 0, 0, width_, height_, frame, 0, 0);
    MutablePlaneView y = frame->mutablePlane(0);
    MutablePlaneView uv = frame->mutablePlane(1);
    const int blankX = cursorX & ~1;
    for (int row = lineTop; row < std::min(height_, lineTop + kLineHeight + 1); ++row) {
        // Luma 235 is white in video range. The blanking covers the line's height plus one row,
        // from the cursor to the right edge.
        std::memset(y.row(row) + blankX, 235, size_t(width_ - blankX));
    }
    for (int row = lineTop / 2; row < std::min(height_, lineTop + kLineHeight + 1) / 2; ++row) {
        // Chroma 128 is neutral, so the blanked area has no tint.
        std::memset(uv.row(row) + blankX, 128, size_t(width_ - blankX));
    }
}

void DesktopScenes::paintVideo(const FramePtr& frame, int index) const {
    MutablePlaneView y = frame->mutablePlane(0);
    MutablePlaneView uv = frame->mutablePlane(1);
    // Wrapping at kVideoFrames keeps every offset inside the texture's extra margin; the even
    // offsets keep luma and chroma aligned.
    const int step = index % kVideoFrames;
    const int dx = (kVideoPanX * step) & ~1;
    const int dy = (kVideoPanY * step) & ~1;
    for (int row = 0; row < y.height; ++row) {
        const uint8_t* in = &texture_.y[size_t(row + dy) * size_t(texture_.width) + size_t(dx)];
        uint8_t* out = y.row(row);
        // The grain is seeded from the row and the frame index, so it changes every frame yet
        // stays the same from run to run. The value grain >> 29 is 0..7, so the noise added is
        // -4..3.
        uint32_t grain = uint32_t(row) * 19349663u ^ uint32_t(index) * 83492791u;
        for (int x = 0; x < y.width; ++x) {
            grain = grain * 1664525u + 1013904223u;
            out[x] = uint8_t(std::clamp(int(in[x]) + int(grain >> 29) - 4, 16, 235));
        }
    }
    for (int row = 0; row < uv.height; ++row) {
        // Chroma is copied without grain, starting at byte dx of the interleaved texture row, the
        // same column as the luma.
        std::memcpy(uv.row(row), &texture_.uv[size_t(row + dy / 2) * size_t(texture_.width) + size_t(dx)],
                    size_t(uv.width) * 2);
    }
}

}  // namespace telvoria::bench
