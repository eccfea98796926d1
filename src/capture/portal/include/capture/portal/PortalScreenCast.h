#pragma once
// The screen of a Wayland desktop, shared through the ScreenCast portal and
// read as a PipeWire stream. One PortalScreenCast per program stands behind
// three ports: the picker (the size is known only once the desktop granted
// a share and the stream negotiated, so the picker opens the share), the
// capture (which takes the open share's pictures), and the pointer (whose
// position and image come as metadata of the same stream).
//
// Consent: the share persists until the user revokes it, and the token the
// portal hands back is kept in the settings, so the desktop's dialog shows
// once. A share stops with the capture; the next run opens a new one with
// the stored token.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/Bytes.h"
#include "core/Clock.h"
#include "core/SettingsStore.h"
#include "core/ThreadAnnotations.h"
#include "frame/ContentLayout.h"
#include "media/ScreenCapture.h"
#include "media/SoundCapture.h"

namespace telvoria {

class ScreenCastPortal;

inline constexpr const char* kPortalRestoreTokenKey = "telvoria.portalRestoreToken";

// The pointer as the stream's metadata shows it, for the pointer tracker.
// Any thread.
class PortalCursorFeed {
public:
    struct State {
        bool known = false;  // a position has arrived
        bool visible = false;
        int x = 0;  // hot spot in the screen's pixels
        int y = 0;
        PixelSize screen;
        uint64_t imageIdentity = 0;  // 0: no image yet
        int width = 0;
        int height = 0;
        int hotX = 0;
        int hotY = 0;
        std::shared_ptr<const Bytes> bgra;
    };
    State state() const;
    // Called (on the stream's thread) after each change; replaced by the next
    // call, removed with none.
    void setListener(std::function<void()> listener);

    // The stream's side.
    void moved(bool visible, int x, int y);
    void imageChanged(int width, int height, int hotX, int hotY, Bytes bgra);
    void screenSized(PixelSize size);
    // The stream's buffers carry pointer metadata (filled or not yet).
    void metadataSeen();
    // Whether the current share's buffers carried pointer metadata.
    bool arrived() const;
    void reset();

private:
    void notify();
    mutable Mutex mutex_;
    State state_ TELVORIA_GUARDED_BY(mutex_);
    bool seen_ TELVORIA_GUARDED_BY(mutex_) = false;
    std::function<void()> listener_ TELVORIA_GUARDED_BY(mutex_);
};

class PortalScreenCast : public std::enable_shared_from_this<PortalScreenCast> {
public:
    // How long a share may take to hand over its stream's size.
    static constexpr uint64_t kFirstSizeTimeoutMs = 5000;

    PortalScreenCast(std::shared_ptr<SettingsStore> settings, std::shared_ptr<Clock> clock);
    ~PortalScreenCast();

    // Opens a share unless one is open, and reports its stream: the id is
    // the PipeWire node, the size the stream's. Blocks while the desktop
    // asks the user.
    std::variant<CaptureDisplay, CaptureError> mainDisplay();
    // Hands the open share's pictures, fitted into frames of `output`, to
    // `sink` from the stream's thread; opens a share when none is open.
    std::optional<CaptureError> attach(uint32_t displayID, PixelSize output, std::shared_ptr<ScreenCaptureSink> sink);
    // Stops the pictures and ends the share. No sink call begins after it
    // returns (one on the stream's thread may be what called it).
    void detach();

    const std::shared_ptr<PortalCursorFeed>& cursor() const { return cursor_; }
    // Whether the current share carries the pointer as metadata (else it is
    // drawn in the picture).
    bool cursorAsMetadata() const;

    struct Share;

private:
    std::optional<CaptureError> openLocked() TELVORIA_REQUIRES(mutex_);
    void closeLocked() TELVORIA_REQUIRES(mutex_);
    void ended(const std::string& why);

    const std::shared_ptr<SettingsStore> settings_;
    const std::shared_ptr<Clock> clock_;
    const std::shared_ptr<PortalCursorFeed> cursor_ = std::make_shared<PortalCursorFeed>();
    mutable Mutex mutex_;  // open, attach and detach come from the lifecycle queue and the main thread
    std::unique_ptr<Share> share_ TELVORIA_GUARDED_BY(mutex_);
    std::unique_ptr<ScreenCastPortal> portal_ TELVORIA_GUARDED_BY(mutex_);
    bool embeddedNoted_ TELVORIA_GUARDED_BY(mutex_) = false;
    // Set on the stream's thread when no pointer metadata came: later shares
    // ask for the pointer in the picture.
    std::atomic<bool> embeddedCursor_{false};
};

// The ports over one PortalScreenCast.
class PortalScreenPicker final : public ScreenPicker {
public:
    explicit PortalScreenPicker(std::shared_ptr<PortalScreenCast> cast) : cast_(std::move(cast)) {}
    std::variant<CaptureDisplay, CaptureError> mainDisplay() override { return cast_->mainDisplay(); }

private:
    std::shared_ptr<PortalScreenCast> cast_;
};

class PortalScreenCaptureFactory final : public ScreenCaptureFactory {
public:
    // sound none: video only.
    PortalScreenCaptureFactory(std::shared_ptr<PortalScreenCast> cast, std::shared_ptr<SystemAudioCaptureFactory> sound)
        : cast_(std::move(cast)), sound_(std::move(sound)) {}
    std::shared_ptr<ScreenCapturing> make(int outputWidth, int outputHeight, bool captureAudio) override;

private:
    std::shared_ptr<PortalScreenCast> cast_;
    std::shared_ptr<SystemAudioCaptureFactory> sound_;
};

// Whether the desktop in this process's environment is a Wayland session
// (WAYLAND_DISPLAY set, or XDG_SESSION_TYPE=wayland).
bool waylandSessionInEnvironment();

}  // namespace telvoria
