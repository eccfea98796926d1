/*
 * Shares the screen through the desktop portal and routes the PipeWire stream's pictures to an
 * attached capture and its pointer metadata to a PortalCursorFeed. A Share holds the portal's
 * grant, the stream and the state of one attachment. Stream callbacks touch that state under the
 * stream's lock, while the public methods hold `mutex_`. `mainDisplay` opens a share, or reopens
 * it once the desktop has ended it, and waits for the first size. `attach` builds PortalFrames
 * over the share's comparison and replays the last picture. `detach` closes the whole share.
 * PortalScreenCapture adapts this to ScreenCapturing, and the factory can add system audio.
 */
#include "capture/portal/PortalScreenCast.h"

#include <condition_variable>
#include <cstdlib>

#include "PipeWireScreenStream.h"
#include "PortalFrames.h"
#include "ScreenCastPortal.h"
#include "capture/CaptureWithSystemAudio.h"
#include "core/Log.h"

namespace telvoria {

// Pictures that may come without pointer metadata before the share is
// taken again with the pointer drawn into the picture.
static constexpr uint64_t kPicturesWithoutCursor = 5;

// One share: the portal's grant and its stream. The members the stream's
// callbacks read are guarded by the stream's lock (PipeWire's thread loop);
// the size also by its own lock, which the opener waits on.
struct PortalScreenCast::Share {
    ScreenCastGrant grant;
    std::unique_ptr<PipeWireScreenStream> stream;

    // Under the stream's lock.
    std::shared_ptr<ScreenCaptureSink> sink;
    // The last picture, kept by the comparison whether a capture is attached
    // or not, so a capture attached to a still screen has its first frame.
    ScreenDiff diff;
    // Output for the comparison while no capture is attached. Only the comparison's kept picture
    // matters then.
    std::vector<PixelRect> unattachedChanges;
    std::unique_ptr<PortalFrames> frames;
    PixelSize attachedSize;
    // Limits `screenChanged` to one call per attachment; `attach` clears it.
    bool changeReported = false;
    bool endReported = false;
    // Pictures delivered since `attach`, counted for the pointer fallback.
    uint64_t pictures = 0;
    bool cursorFallbackAsked = false;

    Mutex sizeMutex;
    std::condition_variable_any sizeKnown;
    PixelSize size TELVORIA_GUARDED_BY(sizeMutex);
    // Set by `end`. `mainDisplay` reads it to decide whether to reopen and to stop waiting for a
    // size.
    bool closed TELVORIA_GUARDED_BY(sizeMutex) = false;

    // Tells the attached sink once that the share is over.
    void end(const std::string& why) {
        {
            MutexLock lock(sizeMutex);
            closed = true;
        }
        // Waiters are woken before the sink check, so a `mainDisplay` waiting for the size returns
        // even when nothing is attached.
        sizeKnown.notify_all();
        // `captureFailed` is called at most once per attachment, and never when no sink is
        // attached.
        if (!sink || endReported) return;
        endReported = true;
        sink->captureFailed({CaptureError::Kind::connectionLost, why});
    }
};

PortalCursorFeed::State PortalCursorFeed::state() const {
    MutexLock lock(mutex_);
    return state_;
}

void PortalCursorFeed::setListener(std::function<void()> listener) {
    MutexLock lock(mutex_);
    listener_ = std::move(listener);
}

void PortalCursorFeed::notify() {
    std::function<void()> listener;
    {
        MutexLock lock(mutex_);
        // The listener is copied under the lock and called after releasing it.
        listener = listener_;
    }
    if (listener) listener();
}

void PortalCursorFeed::moved(bool visible, int x, int y) {
    {
        MutexLock lock(mutex_);
        // A repeated position changes nothing and notifies no one.
        if (state_.known && state_.visible == visible && state_.x == x && state_.y == y) return;
        state_.known = true;
        state_.visible = visible;
        state_.x = x;
        state_.y = y;
    }
    notify();
}

void PortalCursorFeed::imageChanged(int width, int height, int hotX, int hotY, Bytes bgra) {
    {
        MutexLock lock(mutex_);
        // An identical image keeps its identity and notifies no one. Any difference increments
        // `imageIdentity`, so readers can spot a new image by comparing identities.
        if (state_.bgra && state_.width == width && state_.height == height && state_.hotX == hotX &&
            state_.hotY == hotY && *state_.bgra == bgra)
            return;
        ++state_.imageIdentity;
        state_.width = width;
        state_.height = height;
        state_.hotX = hotX;
        state_.hotY = hotY;
        state_.bgra = std::make_shared<const Bytes>(std::move(bgra));
    }
    notify();
}

// Records the size without notifying the listener.
void PortalCursorFeed::screenSized(PixelSize size) {
    MutexLock lock(mutex_);
    state_.screen = size;
}

void PortalCursorFeed::metadataSeen() {
    MutexLock lock(mutex_);
    seen_ = true;
}

bool PortalCursorFeed::arrived() const {
    MutexLock lock(mutex_);
    return seen_;
}

void PortalCursorFeed::reset() {
    MutexLock lock(mutex_);
    // The identity counter survives the reset. If it was 7, the next share's first image gets 8,
    // not 1.
    const uint64_t identity = state_.imageIdentity;
    state_ = State{};
    state_.imageIdentity = identity;
    seen_ = false;  // identities stay unique across shares
}

PortalScreenCast::PortalScreenCast(std::shared_ptr<SettingsStore> settings, std::shared_ptr<Clock> clock)
    : settings_(std::move(settings)), clock_(std::move(clock)) {}

PortalScreenCast::~PortalScreenCast() {
    MutexLock lock(mutex_);
    // The share closes first because `closeLocked` calls `portal_->close()`.
    closeLocked();
    portal_.reset();
}

bool PortalScreenCast::cursorAsMetadata() const {
    MutexLock lock(mutex_);
    return share_ && share_->grant.cursorMetadata;
}

// Requires `mutex_`. Any previous share is closed before a new one is requested.
std::optional<CaptureError> PortalScreenCast::openLocked() {
    closeLocked();
    if (!portal_) {
        auto connected = ScreenCastPortal::connect();
        if (auto* error = std::get_if<CaptureError>(&connected)) return *error;
        portal_ = std::move(std::get<std::unique_ptr<ScreenCastPortal>>(connected));
    }
    auto offered = portal_->offer();
    if (auto* error = std::get_if<CaptureError>(&offered)) return *error;
    const ScreenCastOffer offer = std::get<ScreenCastOffer>(offered);
    // Once a share has fallen back, `embeddedCursor_` makes every later share ask for the pointer
    // in the picture, even when metadata is offered.
    const bool cursorMetadata = offer.cursorMetadata && !embeddedCursor_;
    if (!offer.cursorMetadata && !embeddedNoted_) {
        embeddedNoted_ = true;
        Log::line("Telvoria: this desktop sends no pointer metadata — the pointer is drawn into the picture, and "
                  "the pointer size does not apply");
    }

    std::string token = settings_ ? settings_->stringOr(kPortalRestoreTokenKey, "") : "";
    // Only a definite "unknown" drops the token. When the lookup itself fails (`nullopt`), the
    // token is still tried. A non-empty token implies `settings_` is set.
    if (!token.empty() && portal_->tokenKnown(token) == false) {
        Log::line("Telvoria: the desktop no longer holds the permission to share the screen (revoked, or "
                  "forgotten) — it asks once more");
        token.clear();
        settings_->remove(kPortalRestoreTokenKey);
    }
    if (token.empty()) Log::line("Telvoria: asking the desktop for permission to share the screen");

    auto share = std::make_unique<Share>();
    Share* raw = share.get();
    // The closed callback keeps a raw pointer. `closeLocked` closes the portal's side before
    // destroying the share, so no callback can reach a freed share.
    auto granted = portal_->open(token, cursorMetadata, [raw] {
        // The portal's thread: the stream outlives this call (the share
        // closes the portal's side before its stream).
        if (raw->stream) {
            // Holding the stream's lock keeps `end` from running alongside a stream callback.
            auto held = raw->stream->lock();
            raw->end("the desktop stopped the screen share");
        } else {
            raw->end("the desktop stopped the screen share");
        }
    });
    if (auto* error = std::get_if<CaptureError>(&granted)) {
        // After a refusal the stored token is dropped, so the next attempt asks without it.
        if (error->kind == CaptureError::Kind::accessDenied && settings_) settings_->remove(kPortalRestoreTokenKey);
        return *error;
    }
    share->grant = std::get<ScreenCastGrant>(granted);
    // The settings are written only when the portal returns a new, different token.
    if (settings_ && !share->grant.restoreToken.empty() && share->grant.restoreToken != token)
        settings_->set(kPortalRestoreTokenKey, share->grant.restoreToken);
    cursor_->reset();

    PipeWireScreenStream::Callbacks callbacks;
    callbacks.sized = [this, raw](PixelSize size) {
        {
            MutexLock lock(raw->sizeMutex);
            raw->size = size;
        }
        raw->sizeKnown.notify_all();
        cursor_->screenSized(size);
        // Reports a change only when the new size differs from the size at attach time, and only
        // once per attachment.
        if (raw->sink && !raw->changeReported && (size.width != raw->attachedSize.width ||
                                                   size.height != raw->attachedSize.height)) {
            raw->changeReported = true;
            raw->sink->screenChanged();
        }
    };
    callbacks.picture = [this, raw](const BgraImage& image, const std::vector<PixelRect>* damage) {
        if (!raw->frames) {
            // With no capture attached, the comparison still takes each picture so `attach` has a
            // picture to replay.
            raw->diff.take(image, damage, raw->unattachedChanges);
            return;
        }
        raw->frames->picture(image, damage, clock_->now());
        ++raw->pictures;
        // Example: on the fifth picture since attach with no metadata seen, `embeddedCursor_` is
        // set and the sink is told the screen changed. The next share then asks for the pointer in
        // the picture.
        if (raw->grant.cursorMetadata && !raw->cursorFallbackAsked && raw->pictures >= kPicturesWithoutCursor &&
            !cursor_->arrived()) {
            // The portal offered the pointer as metadata but the buffers
            // carry none: the share is taken again with the pointer in the
            // picture.
            raw->cursorFallbackAsked = true;
            embeddedCursor_ = true;
            Log::line("Telvoria: no pointer metadata arrived — the pointer is drawn into the picture from now on, "
                      "and the pointer size does not apply");
            if (raw->sink && !raw->changeReported) {
                raw->changeReported = true;
                raw->sink->screenChanged();
            }
        }
    };
    callbacks.cursor = [this](const StreamCursor& c) {
        // Counted even when the metadata is empty, so the fallback happens only when no pointer
        // metadata arrives at all.
        cursor_->metadataSeen();
        if (!c.positioned) return;
        if (c.image) cursor_->imageChanged(c.image->width, c.image->height, c.image->hotX, c.image->hotY, c.image->bgra);
        cursor_->moved(c.visible, c.x, c.y);
    };
    callbacks.ended = [raw](const std::string& why) { raw->end(why); };
    // Stored before the stream opens, so `closeLocked` can clean up on failure.
    share_ = std::move(share);
    auto opened = PipeWireScreenStream::open(raw->grant.pipeWireFd, raw->grant.node, raw->grant.cursorMetadata,
                                             std::move(callbacks));
    // `open` closes the descriptor in every case, so the grant no longer owns it.
    raw->grant.pipeWireFd = -1;  // the stream took it
    if (auto* error = std::get_if<CaptureError>(&opened)) {
        closeLocked();
        return *error;
    }
    raw->stream = std::move(std::get<std::unique_ptr<PipeWireScreenStream>>(opened));
    Log::line(std::string("Telvoria: capture path = ScreenCast portal + PipeWire (node ") +
              std::to_string(raw->grant.node) + ", pointer " +
              (raw->grant.cursorMetadata ? "as metadata" : "in the picture") + ")");
    return std::nullopt;
}

void PortalScreenCast::closeLocked() {
    if (!share_) return;
    if (share_->stream) {
        // The sink and frames are cleared under the stream's lock, so no picture callback is using
        // them at that moment.
        auto held = share_->stream->lock();
        share_->sink.reset();
        share_->frames.reset();
    }
    // The portal's side first: after it no closed signal can reach the share.
    if (portal_) portal_->close();
    // The stream goes only after the portal's side is closed.
    share_->stream.reset();
    share_.reset();
}

std::variant<CaptureDisplay, CaptureError> PortalScreenCast::mainDisplay() {
    MutexLock lock(mutex_);
    // Reopens when there is no share or the desktop ended it.
    bool reopen = !share_;
    if (share_) {
        MutexLock sizeLock(share_->sizeMutex);
        reopen = share_->closed;
    }
    if (reopen) {
        if (auto error = openLocked()) return *error;
    }
    Share& share = *share_;
    MutexLock sizeLock(share.sizeMutex);
    // Waits up to `kFirstSizeTimeoutMs` for the first `sized` callback or an end, whichever comes
    // first.
    share.sizeKnown.wait_for(share.sizeMutex, std::chrono::milliseconds(kFirstSizeTimeoutMs),
                             [&share]() TELVORIA_REQUIRES(share.sizeMutex) {
                                 return share.closed || share.size.width > 0;
                             });
    if (share.closed) return CaptureError{CaptureError::Kind::connectionLost, "the desktop stopped the screen share"};
    // The timeout appears in whole seconds by integer division; 7500 ms would read "7 s".
    if (share.size.width <= 0)
        return CaptureError{CaptureError::Kind::sessionFailed,
                            "the screen stream did not start within " + std::to_string(kFirstSizeTimeoutMs / 1000) + " s"};
    return CaptureDisplay{share.grant.node, share.size};
}

std::optional<CaptureError> PortalScreenCast::attach(uint32_t, PixelSize output, std::shared_ptr<ScreenCaptureSink> sink) {
    // `mainDisplay` takes `mutex_` itself, so it runs before the lock here. Since the share may
    // end in between, it is checked again below.
    auto display = mainDisplay();
    if (auto* error = std::get_if<CaptureError>(&display)) return *error;
    MutexLock lock(mutex_);
    if (!share_ || !share_->stream) return CaptureError{CaptureError::Kind::connectionLost, "the screen share ended"};
    auto held = share_->stream->lock();
    // Each attach gets fresh PortalFrames, so `first_` is set again and the first frame is whole.
    // The comparison is shared, so its kept picture carries over.
    share_->frames = std::make_unique<PortalFrames>(output, CaptureSinks{sink}, share_->diff);
    share_->sink = std::move(sink);
    share_->attachedSize = std::get<CaptureDisplay>(display).size;
    share_->changeReported = false;
    share_->endReported = false;
    share_->pictures = 0;
    // The compositor sends nothing until the screen changes: the picture it
    // sent before the capture was attached is the first frame.
    share_->frames->replayLast(clock_->now());
    return std::nullopt;
}

void PortalScreenCast::detach() {
    MutexLock lock(mutex_);
    // Detaching closes the whole share. The next attach opens a new one, using the saved token
    // when there is one.
    closeLocked();
}

namespace {

// A run's capture: the open share's pictures while started.
class PortalScreenCapture final : public ScreenCapturing {
public:
    PortalScreenCapture(std::shared_ptr<PortalScreenCast> cast, PixelSize output)
        : cast_(std::move(cast)), output_(output) {}
    ~PortalScreenCapture() override { stop(); }

    std::optional<CaptureError> start(uint32_t displayID, std::shared_ptr<ScreenCaptureSink> sink) override {
        MutexLock lock(mutex_);
        // Starting again without a stop first detaches the running capture.
        if (started_) cast_->detach();
        auto error = cast_->attach(displayID, output_, std::move(sink));
        started_ = !error;
        return error;
    }
    void stop() override {
        MutexLock lock(mutex_);
        if (!started_) return;
        started_ = false;
        cast_->detach();
    }

private:
    const std::shared_ptr<PortalScreenCast> cast_;
    const PixelSize output_;
    Mutex mutex_;
    bool started_ TELVORIA_GUARDED_BY(mutex_) = false;
};

}  // namespace

// Without audio, or without a system-audio source, returns video-only capture.
std::shared_ptr<ScreenCapturing> PortalScreenCaptureFactory::make(int outputWidth, int outputHeight, bool captureAudio) {
    std::shared_ptr<ScreenCapturing> video =
        std::make_shared<PortalScreenCapture>(cast_, PixelSize{outputWidth, outputHeight});
    if (!captureAudio) return video;
    if (!sound_) {
        Log::line("Telvoria: no system-audio capture available — video only");
        return video;
    }
    return std::make_shared<CaptureWithSystemAudio>(std::move(video), sound_->make());
}

// Counts as Wayland when `WAYLAND_DISPLAY` is set and non-empty, or when `XDG_SESSION_TYPE` is
// exactly "wayland".
bool waylandSessionInEnvironment() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return (display && *display) || (type && std::string(type) == "wayland");
}

}  // namespace telvoria
