#include "TvScreen.h"

#include <SDL.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>

#include "WaitingScreen.h"
#include "core/Log.h"

namespace telvoria::tv {

namespace {

struct Fit {
    SDL_Rect rect{};
    double scale = 1.0;
};

// The picture as large as the window allows, its shape kept, centred.
Fit fitPicture(int pictureW, int pictureH, int windowW, int windowH) {
    Fit fit;
    if (pictureW <= 0 || pictureH <= 0) return fit;
    fit.scale = std::min(double(windowW) / pictureW, double(windowH) / pictureH);
    fit.rect.w = int(std::lround(pictureW * fit.scale));
    fit.rect.h = int(std::lround(pictureH * fit.scale));
    fit.rect.x = (windowW - fit.rect.w) / 2;
    fit.rect.y = (windowH - fit.rect.h) / 2;
    return fit;
}

// A sender keeps the frame it started with (1920 wide unless a panel was
// known at its start) as the space of its pointer positions when a smaller
// panel makes it shrink the picture, shape kept: positions then scale with
// the picture's width over that frame's.
constexpr double kSenderFrameWidth = 1920.0;
double pointerSpaceScale(int pictureWidth) {
    return pictureWidth > 0 && pictureWidth < kSenderFrameWidth ? pictureWidth / kSenderFrameWidth : 1.0;
}

SDL_Texture* textureOf(SDL_Renderer* renderer, const BgraImage& image) {
    SDL_Texture* texture =
        SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STATIC, image.width, image.height);
    if (!texture) return nullptr;
    SDL_UpdateTexture(texture, nullptr, image.bgra.data(), image.width * 4);
    SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_BLEND);
    return texture;
}

// A pointer image (premultiplied B G R A) as a texture SDL blends with
// straight alpha.
SDL_Texture* pointerTexture(SDL_Renderer* renderer, const receiver::CursorShape& shape) {
    BgraImage image{shape.width, shape.height, shape.bgra};
    for (size_t i = 0; i + 3 < image.bgra.size(); i += 4) {
        const int a = image.bgra[i + 3];
        for (int c = 0; c < 3; ++c) {
            image.bgra[i + c] = a == 0 ? 0 : uint8_t(std::min(255, (image.bgra[i + c] * 255 + a / 2) / a));
        }
    }
    return textureOf(renderer, image);
}

void destroy(SDL_Texture*& texture) {
    if (texture) SDL_DestroyTexture(texture);
    texture = nullptr;
}

}  // namespace

TvScreen::TvScreen(Options options, ScreenFeed& feed) : options_(std::move(options)), feed_(feed) {}

TvScreen::~TvScreen() {
    requestClose();
    join();
}

std::variant<TvScreen::Size, std::string> TvScreen::start(std::function<void()> onClosed) {
    onClosed_ = std::move(onClosed);
    std::promise<std::variant<Size, std::string>> ready;
    auto result = ready.get_future();
    thread_ = std::thread([this, ready = std::move(ready)]() mutable { run(std::move(ready)); });
    return result.get();
}

void TvScreen::requestClose() {
    if (!running_.load()) return;
    SDL_Event event{};
    event.type = SDL_QUIT;
    SDL_PushEvent(&event);
}

void TvScreen::join() {
    if (thread_.joinable()) thread_.join();
}

void TvScreen::run(std::promise<std::variant<Size, std::string>> ready) {
    pthread_setname_np(pthread_self(), "tv.screen");
    // SIGINT and SIGTERM belong to the main thread's loop, which closes the
    // window itself after saying GOODBYE.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
        ready.set_value(std::string("cannot open the screen: ") + SDL_GetError());
        return;
    }
    SDL_DisplayMode mode{};
    if (SDL_GetDesktopDisplayMode(0, &mode) != 0) {
        ready.set_value(std::string("cannot read the screen's size: ") + SDL_GetError());
        SDL_Quit();
        return;
    }
    const int windowW = options_.windowed ? std::min(1280, mode.w) : mode.w;
    const int windowH = options_.windowed ? std::min(720, mode.h) : mode.h;
    const Uint32 flags = SDL_WINDOW_RESIZABLE | (options_.windowed ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
    SDL_Window* window =
        SDL_CreateWindow("Telvoria TV", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, windowW, windowH, flags);
    SDL_Renderer* renderer = window ? SDL_CreateRenderer(window, -1, 0) : nullptr;
    if (!renderer) {
        ready.set_value(std::string("cannot make the window: ") + SDL_GetError());
        if (window) SDL_DestroyWindow(window);
        SDL_Quit();
        return;
    }
    SDL_RendererInfo info{};
    SDL_GetRendererInfo(renderer, &info);
    Log::line(std::string("tv: window ") + std::to_string(windowW) + "×" + std::to_string(windowH) + " on a " +
              std::to_string(mode.w) + "×" + std::to_string(mode.h) + " screen, renderer " + info.name);
    SDL_ShowCursor(SDL_DISABLE);
    wakeEvent_ = SDL_RegisterEvents(1);
    feed_.setWake([this] {
        SDL_Event event{};
        event.type = wakeEvent_.load();
        SDL_PushEvent(&event);
    });
    running_ = true;
    ready.set_value(Size{mode.w, mode.h});

    receiver::Nv12Picture picture;
    SDL_Texture* pictureTexture = nullptr;
    int textureW = 0, textureH = 0;
    bool havePicture = false;
    PointerView pointer;
    SDL_Texture* pointerImage = nullptr;
    std::shared_ptr<const receiver::CursorShape> pointerShape;
    LinkView link;
    SDL_Texture* waiting = nullptr;
    SDL_Texture* notice = nullptr;
    int noticeW = 0, noticeH = 0, noticeFor = 0;  // noticeFor: the window height it was painted for
    int paintedW = 0, paintedH = 0;               // the waiting screen's size
    bool closing = false;
    bool dirty = true;

    while (!closing) {
        SDL_Event event;
        // Nothing to do while still: wake only for events (a quarter second
        // at most, for a window manager that forgets to send one).
        if (SDL_WaitEventTimeout(&event, 250)) {
            do {
                if (event.type == SDL_QUIT) {
                    closing = true;
                } else if (event.type == SDL_KEYDOWN) {
                    const auto key = event.key.keysym.sym;
                    if (key == SDLK_ESCAPE || key == SDLK_q) closing = true;
                    if (key == SDLK_f) {
                        const bool full = SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN_DESKTOP;
                        SDL_SetWindowFullscreen(window, full ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
                        dirty = true;
                    }
                } else if (event.type == SDL_WINDOWEVENT) {
                    dirty = true;
                }
            } while (SDL_PollEvent(&event));
        }
        if (closing) break;

        if (feed_.takePicture(picture)) {
            if (!pictureTexture || textureW != picture.width || textureH != picture.height) {
                destroy(pictureTexture);
                pictureTexture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_NV12, SDL_TEXTUREACCESS_STREAMING,
                                                   picture.width, picture.height);
                textureW = picture.width;
                textureH = picture.height;
            }
            if (pictureTexture) {
                SDL_UpdateNVTexture(pictureTexture, nullptr, picture.luma.data(), picture.width, picture.chroma.data(),
                                    (picture.width + 1) / 2 * 2);
                havePicture = true;
                dirty = true;
            }
        }
        if (auto p = feed_.takePointer()) {
            pointer = std::move(*p);
            if (pointer.shape != pointerShape) {
                destroy(pointerImage);
                pointerShape = pointer.shape;
                if (pointerShape) pointerImage = pointerTexture(renderer, *pointerShape);
            }
            dirty = true;
        }
        if (auto l = feed_.takeLink()) {
            // A sender that leaves takes its picture with it.
            if (l->sender != link.sender) havePicture = false;
            link = std::move(*l);
            dirty = true;
        }
        if (!dirty) continue;
        dirty = false;

        int w = 0, h = 0;
        SDL_GetRendererOutputSize(renderer, &w, &h);
        SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
        SDL_RenderClear(renderer);
        if (havePicture && !link.sender.empty()) {
            const Fit fit = fitPicture(textureW, textureH, w, h);
            SDL_RenderCopy(renderer, pictureTexture, nullptr, &fit.rect);
            if (pointerImage && pointer.position && pointer.position->visible && pointerShape) {
                // Pointer coordinates are the picture's pixels; the sent scale
                // enlarges the image about its hot spot.
                const double scale = fit.scale * std::clamp(pointer.scalePercent / 100.0, 0.25, 4.0);
                const double place = fit.scale * pointerSpaceScale(textureW);
                SDL_Rect at;
                at.x = fit.rect.x + int(std::lround(pointer.position->x * place - pointerShape->hotX * scale));
                at.y = fit.rect.y + int(std::lround(pointer.position->y * place - pointerShape->hotY * scale));
                at.w = std::max(1, int(std::lround(pointerShape->width * scale)));
                at.h = std::max(1, int(std::lround(pointerShape->height * scale)));
                SDL_RenderSetClipRect(renderer, &fit.rect);
                SDL_RenderCopy(renderer, pointerImage, nullptr, &at);
                SDL_RenderSetClipRect(renderer, nullptr);
            }
            if (link.quiet) {
                if (!notice || noticeFor != h) {
                    destroy(notice);
                    const BgraImage image = paintNotice(h, options_.quietText);
                    notice = textureOf(renderer, image);
                    noticeW = image.width;
                    noticeH = image.height;
                    noticeFor = h;
                }
                const SDL_Rect at{w - noticeW - h / 30, h - noticeH - h / 30, noticeW, noticeH};
                SDL_RenderCopy(renderer, notice, nullptr, &at);
            }
            picturesShown_.fetch_add(1);
        } else {
            if (!waiting || paintedW != w || paintedH != h) {
                destroy(waiting);
                waiting = textureOf(renderer, paintWaitingScreen(w, h, options_.name, options_.address, options_.waitingText));
                paintedW = w;
                paintedH = h;
            }
            SDL_RenderCopy(renderer, waiting, nullptr, nullptr);
        }
        SDL_RenderPresent(renderer);
    }

    running_ = false;
    feed_.setWake({});
    destroy(pictureTexture);
    destroy(pointerImage);
    destroy(waiting);
    destroy(notice);
    SDL_DestroyRenderer(renderer);
    SDL_DestroyWindow(window);
    SDL_Quit();
    if (onClosed_) onClosed_();
}

}  // namespace telvoria::tv
