#pragma once
// What the network thread hands the screen thread: the newest decoded
// picture, the pointer and the connection's state. Each is one slot that a
// newer value replaces (nothing queues up when the screen is behind), and a
// change wakes the screen thread once, however many come before it looks.
//
// Thread-safe: written on the network thread (`telvoria-tv`), read on the
// screen thread (`tv.screen`).

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "CursorSink.h"
#include "VideoDecoder.h"

namespace telvoria::tv {

// A rectangle of the picture in its pixels; x, y, width and height even (the
// chroma's pairs are whole).
struct PictureArea {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const PictureArea&) const = default;
    PictureArea united(const PictureArea& o) const {
        const int left = std::min(x, o.x), top = std::min(y, o.y);
        return {left, top, std::max(x + width, o.x + o.width) - left, std::max(y + height, o.y + o.height) - top};
    }
};

// Where two pictures differ: nothing when they are the same, the whole of
// `next` when their sizes differ, else the bounding box of the changed
// pixels (rounded out to even coordinates).
std::optional<PictureArea> changedArea(const receiver::Nv12Picture& previous, const receiver::Nv12Picture& next);

struct PointerView {
    std::optional<receiver::CursorPosition> position;
    std::shared_ptr<const receiver::CursorShape> shape;  // the shape it names, when known
    int scalePercent = 100;
    bool operator==(const PointerView& o) const {
        return position.has_value() == o.position.has_value() &&
               (!position || (position->x == o.position->x && position->y == o.position->y &&
                              position->shapeId == o.position->shapeId && position->visible == o.position->visible)) &&
               shape == o.shape && scalePercent == o.scalePercent;
    }
};

struct LinkView {
    std::string sender;      // "ip:port" of the sender holding the screen; empty: waiting
    bool quiet = false;      // that sender has gone quiet for a while
    bool operator==(const LinkView&) const = default;
};

class ScreenFeed {
public:
    // Set once by the screen thread before the network starts: wakes it.
    // Cleared by it when it ends, so no wake reaches a closed window.
    void setWake(std::function<void()> wake) {
        std::lock_guard lock(wakeMutex_);
        wake_ = std::move(wake);
    }

    // Network thread: a new picture replaces any not yet shown (copied into
    // the slot's buffers, which are reused); `changed` is where it differs
    // from the one published before it. The changes of pictures replaced
    // before they were shown add up.
    void publishPicture(const receiver::Nv12Picture& picture, const PictureArea& changed) {
        {
            std::lock_guard lock(mutex_);
            picture_.width = picture.width;
            picture_.height = picture.height;
            picture_.luma.assign(picture.luma.begin(), picture.luma.end());
            picture_.chroma.assign(picture.chroma.begin(), picture.chroma.end());
            changed_ = pictureFresh_ ? changed_.united(changed) : changed;
            pictureFresh_ = true;
        }
        wake();
    }
    void publishPointer(PointerView pointer) {
        {
            std::lock_guard lock(mutex_);
            if (pointer == pointer_) return;
            pointer_ = std::move(pointer);
            pointerFresh_ = true;
        }
        wake();
    }
    void publishLink(LinkView link) {
        {
            std::lock_guard lock(mutex_);
            if (link == link_) return;
            link_ = std::move(link);
            linkFresh_ = true;
        }
        wake();
    }

    // Screen thread: swaps the newest picture into `into` (whose buffers the
    // network thread reuses next) and says where it changed since the last
    // take; nothing when no picture came since then.
    std::optional<PictureArea> takePicture(receiver::Nv12Picture& into) {
        std::lock_guard lock(mutex_);
        wakePending_ = false;
        if (!pictureFresh_) return std::nullopt;
        pictureFresh_ = false;
        std::swap(into, picture_);
        return changed_;
    }
    std::optional<PointerView> takePointer() {
        std::lock_guard lock(mutex_);
        if (!pointerFresh_) return std::nullopt;
        pointerFresh_ = false;
        return pointer_;
    }
    std::optional<LinkView> takeLink() {
        std::lock_guard lock(mutex_);
        if (!linkFresh_) return std::nullopt;
        linkFresh_ = false;
        return link_;
    }

private:
    void wake() {
        {
            std::lock_guard lock(mutex_);
            if (wakePending_) return;
            wakePending_ = true;
        }
        std::lock_guard lock(wakeMutex_);
        if (wake_) wake_();
    }

    std::mutex wakeMutex_;
    std::function<void()> wake_;
    std::mutex mutex_;
    bool wakePending_ = false;
    receiver::Nv12Picture picture_;
    PictureArea changed_;
    bool pictureFresh_ = false;
    PointerView pointer_;
    bool pointerFresh_ = false;
    LinkView link_;
    bool linkFresh_ = false;
};

}  // namespace telvoria::tv
