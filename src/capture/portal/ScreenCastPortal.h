#pragma once
// The freedesktop ScreenCast portal on the session bus, through libportal:
// one share at a time (CreateSession, SelectSources, Start, then the
// PipeWire descriptor). libportal answers on a GLib main context, which runs
// on a thread of its own here ("portal"); the calls below block their caller
// until the portal has answered, however long the user takes with the
// desktop's dialog.
//
// Methods may be called from any thread but the portal's, one at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "frame/ContentLayout.h"
#include "media/ScreenCapture.h"

namespace telvoria {

// What the desktop granted.
struct ScreenCastGrant {
    int pipeWireFd = -1;  // owned by whoever takes the grant
    uint32_t node = 0;    // the stream's PipeWire node
    PixelSize size;       // as the portal reports it (0 when it does not)
    bool cursorMetadata = false;  // the pointer comes as metadata, not in the picture
    std::string restoreToken;     // for the next share without a dialog; empty when none was given
};

// What the portal offers, read before a share.
struct ScreenCastOffer {
    uint32_t version = 0;
    bool cursorMetadata = false;
    bool cursorEmbedded = false;
};

class ScreenCastPortal {
public:
    // Starts the portal's thread and reaches the session bus; a clear
    // error when there is no session bus.
    static std::variant<std::unique_ptr<ScreenCastPortal>, CaptureError> connect();
    ~ScreenCastPortal();
    ScreenCastPortal(const ScreenCastPortal&) = delete;
    ScreenCastPortal& operator=(const ScreenCastPortal&) = delete;

    // The portal's ScreenCast interface, or why there is none (the portal or
    // its desktop backend missing, with the package to install).
    std::variant<ScreenCastOffer, CaptureError> offer();

    // Whether the desktop's permission store still holds a restore token;
    // nothing when the store cannot be asked (the portal then decides).
    std::optional<bool> tokenKnown(const std::string& token);

    // Opens a share of one monitor that persists until the user revokes it,
    // with `restoreToken` to skip the dialog (empty: the dialog shows).
    // `onClosed` runs on the portal's thread when the desktop ends the share
    // (not after close()). A refusal is accessDenied.
    std::variant<ScreenCastGrant, CaptureError> open(const std::string& restoreToken, bool cursorMetadata,
                                                     std::function<void()> onClosed);
    // Ends the open share, if any.
    void close();

    struct Impl;

private:
    explicit ScreenCastPortal(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace telvoria
