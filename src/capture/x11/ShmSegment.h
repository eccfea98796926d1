#pragma once
// A System V shared-memory segment that the X server writes screen images
// into (MIT-SHM), so a capture reads pixels without copying them through the
// socket.

#include <xcb/shm.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace telvoria {

class ShmSegment {
public:
    // Nothing when the segment cannot be made or the server cannot attach
    // it (a server on another machine, or in another IPC namespace).
    static std::unique_ptr<ShmSegment> attach(xcb_connection_t* connection, size_t bytes);

    // Detaches on the server's side, then on ours; the connection must still
    // be open (a broken one is fine: the server already dropped it).
    ~ShmSegment();
    ShmSegment(const ShmSegment&) = delete;
    ShmSegment& operator=(const ShmSegment&) = delete;

    xcb_shm_seg_t id() const { return seg_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    ShmSegment(xcb_connection_t* connection, xcb_shm_seg_t seg, uint8_t* data, size_t size)
        : connection_(connection), seg_(seg), data_(data), size_(size) {}

    xcb_connection_t* connection_;
    xcb_shm_seg_t seg_;
    uint8_t* data_;
    size_t size_;
};

}  // namespace telvoria
