#include "TvScreen.h"

#include <SDL.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <libyuv.h>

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

namespace {

// Where things are drawn, and what the window shows now. On the screen thread.
class Painter {
public:
    Painter(SDL_Window* window, bool drawsOnSurface, const TvScreen::Options& options)
        : window_(window), onSurface_(drawsOnSurface), options_(options) {
        makeRenderer();
    }
    ~Painter() {
        dropTextures();
        if (renderer_) SDL_DestroyRenderer(renderer_);
    }
    bool ok() const { return renderer_ != nullptr; }
    const char* rendererName() const {
        SDL_RendererInfo info{};
        SDL_GetRendererInfo(renderer_, &info);
        return info.name;
    }

    // The window changed size or was exposed: everything again.
    void windowChanged() {
        if (onSurface_) {
            // The window's surface is new: so are the renderer and its textures.
            dropTextures();
            SDL_DestroyRenderer(renderer_);
            makeRenderer();
            textureW_ = textureH_ = 0;
            if (pointerShape_ && renderer_) pointerImage_ = pointerTexture(renderer_, *pointerShape_);
        }
        full_ = true;
    }
    // The picture's texture went with the window's surface: the last picture
    // must be given again.
    bool lostPicture() const { return havePicture_ && !picture_; }
    void setPicture(const receiver::Nv12Picture& picture, const PictureArea& changed) {
        const bool fresh = !picture_ || textureW_ != picture.width || textureH_ != picture.height;
        if (fresh) {
            destroy(picture_);
            // SDL's software renderer converts the whole of an NV12 texture
            // on every update; on the surface the changed area is converted
            // here (libyuv) into an RGB texture instead.
            picture_ = SDL_CreateTexture(renderer_, onSurface_ ? SDL_PIXELFORMAT_ARGB8888 : SDL_PIXELFORMAT_NV12,
                                         SDL_TEXTUREACCESS_STREAMING, picture.width, picture.height);
            textureW_ = picture.width;
            textureH_ = picture.height;
            full_ = true;
        }
        if (!picture_) return;
        const int chromaPitch = (picture.width + 1) / 2 * 2;
        SDL_Rect area{changed.x, changed.y, std::min(changed.width, picture.width - changed.x),
                      std::min(changed.height, picture.height - changed.y)};
        if (fresh) area = {0, 0, picture.width, picture.height};
        if (area.w <= 0 || area.h <= 0) return;
        const uint8_t* luma = picture.luma.data() + size_t(area.y) * picture.width + area.x;
        const uint8_t* chroma = picture.chroma.data() + size_t(area.y / 2) * chromaPitch + area.x;
        if (onSurface_) {
            void* pixels = nullptr;
            int pitch = 0;
            if (SDL_LockTexture(picture_, &area, &pixels, &pitch) != 0) return;
            // BT.601, limited range: the sender converts its screen so (libyuv).
            libyuv::NV12ToARGB(luma, picture.width, chroma, chromaPitch, static_cast<uint8_t*>(pixels), pitch, area.w, area.h);
            SDL_UnlockTexture(picture_);
        } else {
            SDL_UpdateNVTexture(picture_, &area, luma, picture.width, chroma, chromaPitch);
        }
        havePicture_ = true;
        damage_ = damage_ ? damage_->united(changed) : changed;
    }
    void setPointer(PointerView pointer) {
        if (pointer.shape != pointerShape_) {
            destroy(pointerImage_);
            pointerShape_ = pointer.shape;
            if (pointerShape_) pointerImage_ = pointerTexture(renderer_, *pointerShape_);
        }
        pointer_ = std::move(pointer);
        pointerMoved_ = true;
    }
    void setLink(LinkView link) {
        // A sender that leaves takes its picture with it.
        if (link.sender != link_.sender) havePicture_ = false;
        link_ = std::move(link);
        full_ = true;
    }
    bool showsPicture() const { return havePicture_ && !link_.sender.empty(); }

    // Draws what changed and shows it; false when nothing had to be drawn.
    bool paint() {
        if (!full_ && !damage_ && !pointerMoved_) return false;
        int w = 0, h = 0;
        SDL_GetRendererOutputSize(renderer_, &w, &h);
        // A renderer of its own (a GPU's) redraws the whole window each time,
        // which costs it little; drawing on the window's surface in software,
        // only the changed rectangles are drawn and sent to the X server.
        const bool whole = full_ || !onSurface_ || !showsPicture();
        std::vector<SDL_Rect> shown;
        const Fit fit = fitPicture(textureW_, textureH_, w, h);
        if (!showsPicture()) {
            paintWaiting(w, h);
            shown.push_back({0, 0, w, h});
        } else if (whole) {
            SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
            SDL_RenderClear(renderer_);
            SDL_RenderCopy(renderer_, picture_, nullptr, &fit.rect);
            shown.push_back({0, 0, w, h});
        } else {
            if (damage_) shown.push_back(redrawPicture(fit, windowRect(fit, *damage_)));
            // What the pointer covered is picture again.
            if (pointerMoved_ && lastPointer_.w > 0) shown.push_back(redrawPicture(fit, lastPointer_));
        }
        lastPointer_ = {};
        if (showsPicture()) {
            if (auto at = pointerRect(fit)) {
                SDL_RenderSetClipRect(renderer_, &fit.rect);
                SDL_RenderCopy(renderer_, pointerImage_, nullptr, &*at);
                SDL_RenderSetClipRect(renderer_, nullptr);
                lastPointer_ = *at;
                if (!whole) shown.push_back(*at);
            }
            if (link_.quiet) {
                const SDL_Rect at = paintNoticeAt(w, h);
                if (!whole) shown.push_back(at);
            }
        }
        if (onSurface_) {
            SDL_UpdateWindowSurfaceRects(window_, shown.data(), int(shown.size()));
        } else {
            SDL_RenderPresent(renderer_);
        }
        full_ = false;
        damage_.reset();
        pointerMoved_ = false;
        return true;
    }

private:
    void makeRenderer() {
        if (onSurface_) {
            SDL_Surface* surface = SDL_GetWindowSurface(window_);
            renderer_ = surface ? SDL_CreateSoftwareRenderer(surface) : nullptr;
        } else {
            renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_ACCELERATED);
        }
    }
    void dropTextures() {
        destroy(picture_);
        destroy(pointerImage_);
        destroy(waiting_);
        destroy(notice_);
    }

    // A picture rectangle in the window, one pixel wider each way for the
    // scaling filter, inside the picture's place.
    SDL_Rect windowRect(const Fit& fit, const PictureArea& a) const {
        const int x0 = fit.rect.x + int(std::floor(a.x * fit.scale)) - 1;
        const int y0 = fit.rect.y + int(std::floor(a.y * fit.scale)) - 1;
        const int x1 = fit.rect.x + int(std::ceil((a.x + a.width) * fit.scale)) + 1;
        const int y1 = fit.rect.y + int(std::ceil((a.y + a.height) * fit.scale)) + 1;
        SDL_Rect r{x0, y0, x1 - x0, y1 - y0}, out{};
        return SDL_IntersectRect(&r, &fit.rect, &out) ? out : SDL_Rect{};
    }
    // Copies the picture under a window rectangle again; returns that rectangle.
    SDL_Rect redrawPicture(const Fit& fit, const SDL_Rect& target) {
        SDL_Rect r{};
        if (!SDL_IntersectRect(&target, &fit.rect, &r)) return {};
        if (fit.scale == 1.0) {
            const SDL_Rect source{r.x - fit.rect.x, r.y - fit.rect.y, r.w, r.h};
            SDL_RenderCopy(renderer_, picture_, &source, &r);
        } else {
            // Scaled: the whole picture, clipped, so the filter samples as in a full draw.
            SDL_RenderSetClipRect(renderer_, &r);
            SDL_RenderCopy(renderer_, picture_, nullptr, &fit.rect);
            SDL_RenderSetClipRect(renderer_, nullptr);
        }
        return r;
    }
    std::optional<SDL_Rect> pointerRect(const Fit& fit) const {
        if (!pointerImage_ || !pointer_.position || !pointer_.position->visible || !pointerShape_) return std::nullopt;
        // Pointer positions are pixels of the picture this TV receives,
        // whatever its size; the sent scale enlarges the image about its hot spot.
        const double scale = fit.scale * std::clamp(pointer_.scalePercent / 100.0, 0.25, 4.0);
        const double place = fit.scale;
        SDL_Rect at;
        at.x = fit.rect.x + int(std::lround(pointer_.position->x * place - pointerShape_->hotX * scale));
        at.y = fit.rect.y + int(std::lround(pointer_.position->y * place - pointerShape_->hotY * scale));
        at.w = std::max(1, int(std::lround(pointerShape_->width * scale)));
        at.h = std::max(1, int(std::lround(pointerShape_->height * scale)));
        SDL_Rect visible{};
        if (!SDL_IntersectRect(&at, &fit.rect, &visible)) return std::nullopt;
        return at;
    }
    void paintWaiting(int w, int h) {
        if (!waiting_ || waitingW_ != w || waitingH_ != h) {
            destroy(waiting_);
            waiting_ = textureOf(renderer_, paintWaitingScreen(w, h, options_.name, options_.address, options_.waitingText));
            waitingW_ = w;
            waitingH_ = h;
        }
        SDL_RenderCopy(renderer_, waiting_, nullptr, nullptr);
    }
    SDL_Rect paintNoticeAt(int w, int h) {
        if (!notice_ || noticeFor_ != h) {
            destroy(notice_);
            const BgraImage image = paintNotice(h, options_.quietText);
            notice_ = textureOf(renderer_, image);
            noticeW_ = image.width;
            noticeH_ = image.height;
            noticeFor_ = h;
        }
        const SDL_Rect at{w - noticeW_ - h / 30, h - noticeH_ - h / 30, noticeW_, noticeH_};
        SDL_RenderCopy(renderer_, notice_, nullptr, &at);
        return at;
    }

    SDL_Window* window_;
    const bool onSurface_;
    const TvScreen::Options& options_;
    SDL_Renderer* renderer_ = nullptr;
    SDL_Texture* picture_ = nullptr;
    int textureW_ = 0, textureH_ = 0;
    bool havePicture_ = false;
    std::optional<PictureArea> damage_;
    bool full_ = true;
    PointerView pointer_;
    std::shared_ptr<const receiver::CursorShape> pointerShape_;
    SDL_Texture* pointerImage_ = nullptr;
    bool pointerMoved_ = false;
    SDL_Rect lastPointer_{};
    LinkView link_;
    SDL_Texture* waiting_ = nullptr;
    int waitingW_ = 0, waitingH_ = 0;
    SDL_Texture* notice_ = nullptr;
    int noticeW_ = 0, noticeH_ = 0, noticeFor_ = 0;
};

// A GPU renders the window itself; without one (no render node: a server,
// a virtual display) SDL's renderer would draw in software anyway, and
// drawing on the window's surface lets only what changed reach the X server.
bool hasRenderNode() {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ignored)) {
        if (entry.path().filename().string().rfind("renderD", 0) == 0) return true;
    }
    return false;
}

}  // namespace

void TvScreen::run(std::promise<std::variant<Size, std::string>> ready) {
    pthread_setname_np(pthread_self(), "tv.screen");
    // SIGINT and SIGTERM belong to the main thread's loop, which closes the
    // window itself after saying GOODBYE.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
    const bool onSurface = !hasRenderNode();
    if (onSurface) {
        // The window's surface is then plain memory: without these SDL puts
        // a GL renderer behind it, which loads a software rasteriser (Mesa)
        // that only costs threads, memory and time here.
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
        SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
    }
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
    auto painter = window ? std::make_unique<Painter>(window, onSurface, options_) : nullptr;
    if (!painter || !painter->ok()) {
        ready.set_value(std::string("cannot make the window: ") + SDL_GetError());
        painter.reset();
        if (window) SDL_DestroyWindow(window);
        SDL_Quit();
        return;
    }
    Log::line(std::string("tv: window ") + std::to_string(windowW) + "×" + std::to_string(windowH) + " on a " +
              std::to_string(mode.w) + "×" + std::to_string(mode.h) + " screen, renderer " + painter->rendererName());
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
    bool closing = false;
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
                        painter->windowChanged();
                    }
                } else if (event.type == SDL_WINDOWEVENT) {
                    const auto what = event.window.event;
                    if (what == SDL_WINDOWEVENT_SIZE_CHANGED || what == SDL_WINDOWEVENT_EXPOSED ||
                        what == SDL_WINDOWEVENT_RESIZED || what == SDL_WINDOWEVENT_SHOWN) {
                        painter->windowChanged();
                    }
                }
            } while (SDL_PollEvent(&event));
        }
        if (closing) break;
        if (auto changed = feed_.takePicture(picture)) {
            painter->setPicture(picture, *changed);
        } else if (painter->lostPicture() && picture.width > 0) {
            painter->setPicture(picture, {0, 0, picture.width, picture.height});
        }
        if (auto p = feed_.takePointer()) painter->setPointer(std::move(*p));
        if (auto l = feed_.takeLink()) painter->setLink(std::move(*l));
        if (painter->paint() && painter->showsPicture()) picturesShown_.fetch_add(1);
    }

    running_ = false;
    feed_.setWake({});
    painter.reset();
    SDL_DestroyWindow(window);
    SDL_Quit();
    if (onClosed_) onClosed_();
}

}  // namespace telvoria::tv
