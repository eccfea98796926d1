#pragma once
// The screen as a PipeWire video stream: a connection over the descriptor
// the portal handed out, one stream on the node it named, consumed on a
// thread of its own (PipeWire's thread loop, "pw-screen"). Pictures arrive
// in shared memory as BGRx or BGRA; of the buffers waiting at once only the
// newest is read, and empty or corrupted ones are skipped. Cursor metadata
// is read from every buffer, since the bitmap comes only with the first
// buffer after it changed.
//
// The callbacks run on the stream's thread. Methods may be called from any
// thread but that one, except `lock`, which is recursive.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/Bytes.h"
#include "frame/BgraToNV12.h"
#include "frame/ContentLayout.h"
#include "media/ScreenCapture.h"

struct pw_thread_loop;

namespace telvoria {

// What one buffer says of the pointer.
struct StreamCursor {
    // The buffer's pointer metadata says where the pointer is; without it
    // the metadata is there but empty (the compositor has no pointer to
    // show yet).
    bool positioned = false;
    bool visible = false;
    int x = 0;  // the hot spot, in the stream's pixels
    int y = 0;
    // A new image, when this buffer carries one (premultiplied B G R A).
    struct Image {
        int width = 0;
        int height = 0;
        int hotX = 0;
        int hotY = 0;
        Bytes bgra;
    };
    std::optional<Image> image;
};

class PipeWireScreenStream {
public:
    // Cursor bitmaps as large as this are accepted (mutter offers 384x384;
    // a smaller limit than the compositor's makes it drop the cursor).
    static constexpr int kMaxCursorSide = 512;
    static constexpr unsigned kMaxFramesPerSecond = 60;

    struct Callbacks {
        // The stream's picture size, on every (re)negotiation.
        std::function<void(PixelSize)> sized;
        // A picture, valid during the call; damage where the compositor sent
        // some (none: it said nothing).
        std::function<void(const BgraImage&, const std::vector<PixelRect>* damage)> picture;
        std::function<void(const StreamCursor&)> cursor;
        // The stream broke or the compositor ended it.
        std::function<void(const std::string& why)> ended;
    };

    // Takes `fd` (closed here in every case). Returns once the stream is
    // connected; the size comes later through `sized`.
    static std::variant<std::unique_ptr<PipeWireScreenStream>, CaptureError> open(int fd, uint32_t node,
                                                                                   bool cursorMetadata,
                                                                                   Callbacks callbacks);
    ~PipeWireScreenStream();
    PipeWireScreenStream(const PipeWireScreenStream&) = delete;
    PipeWireScreenStream& operator=(const PipeWireScreenStream&) = delete;

    // Held, no callback runs (recursive: a callback may take it too).
    class Lock {
    public:
        explicit Lock(pw_thread_loop* loop);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pw_thread_loop* loop_;
    };
    Lock lock() const;

    struct Impl;

private:
    explicit PipeWireScreenStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace telvoria
