/*
 * Receives a desktop screen stream from PipeWire through a portal's descriptor and hands each
 * picture, its damage and the cursor to callbacks. open() creates a thread loop, context, core,
 * registry and stream in that order, and attaches static event tables whose user data is the Impl.
 * PipeWire then calls back on its loop thread. formatChanged() checks the negotiated format and
 * asks for buffers and metadata; process() reads the newest buffer. end() reports the stream's end
 * once, whichever of its causes comes first: a stream error, PipeWire going away, or the node's
 * removal. The destructor takes the loop lock to tear down, then stops the thread.
 */
#include "PipeWireScreenStream.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>
#include <spa/utils/result.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "PipeWireParams.h"
#include "core/Log.h"

namespace telvoria {

struct PipeWireScreenStream::Impl {
    Callbacks callbacks;
    // Chosen at open. It decides whether cursor metadata is asked for and read from each buffer.
    bool cursorMetadata = false;
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    pw_registry* registry = nullptr;
    // The node the stream connects to; its removal from the registry ends the stream.
    uint32_t node = 0;
    spa_hook registryListener{};
    spa_hook coreListener{};
    spa_hook streamListener{};
    // The stream's thread.
    PixelSize size;
    // Set by each format change; readPicture() drops every buffer while it is false.
    bool formatUsable = false;
    bool endedOnce = false;
    // Refilled for each buffer, so the vector handed to the picture callback changes on the next
    // picture.
    std::vector<PixelRect> damage;
    // Counts newest buffers that gave no picture.
    uint64_t skipped = 0;

    void end(const std::string& why) {
        // Several events can each report an end; only the first one reaches the callback.
        if (endedOnce) return;
        endedOnce = true;
        if (callbacks.ended) callbacks.ended(why);
    }
    void formatChanged(const spa_pod* param);
    void process();
    void readCursor(spa_buffer* buffer);
    bool readPicture(spa_buffer* buffer);
};

namespace {

void initPipeWireOnce() {
    static std::once_flag once;
    // pw_init runs once per process, however many streams are opened.
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
    // A null format pod is ignored, so formatUsable keeps its last value.
    if (id == SPA_PARAM_Format && param) static_cast<PipeWireScreenStream::Impl*>(data)->formatChanged(param);
}

void onProcess(void* data) { static_cast<PipeWireScreenStream::Impl*>(data)->process(); }

void onStateChanged(void* data, pw_stream_state old, pw_stream_state state, const char* error) {
    auto* impl = static_cast<PipeWireScreenStream::Impl*>(data);
    // Only a move into the unconnected state ends the stream; the initial unconnected state does
    // not.
    if (state == PW_STREAM_STATE_ERROR)
        impl->end(std::string("the screen stream failed: ") + (error ? error : "unknown error"));
    else if (state == PW_STREAM_STATE_UNCONNECTED && old != PW_STREAM_STATE_UNCONNECTED)
        impl->end("the desktop ended the screen stream");
}

void onCoreError(void* data, uint32_t id, int, int res, const char* message) {
    // Errors on the core object itself mean the connection to PipeWire is gone.
    if (id == PW_ID_CORE && res == -EPIPE)
        static_cast<PipeWireScreenStream::Impl*>(data)->end(std::string("PipeWire went away: ") +
                                                             (message ? message : ""));
}

// A stream whose node goes away is left paused, not ended: the node's
// removal from the registry is what says the desktop ended it.
void onGlobalRemoved(void* data, uint32_t id) {
    auto* impl = static_cast<PipeWireScreenStream::Impl*>(data);
    if (id == impl->node) impl->end("the desktop ended the screen stream");
}

// Premultiplied B G R A from a cursor bitmap in one of the four 8-bit RGB
// orders; nothing for any other format.
std::optional<Bytes> cursorPixels(const spa_meta_bitmap& bitmap, const uint8_t* pixels, size_t available) {
    const int w = int(bitmap.size.width), h = int(bitmap.size.height);
    // A stride of zero means rows are packed tightly at w*4. The last row needs only w*4 bytes:
    // for a 32x32 bitmap with stride 128, 128*31+128 = 4096 bytes must be available. The caller
    // passes only non-zero sizes, so h-1 cannot go negative.
    const size_t stride = bitmap.stride ? size_t(bitmap.stride) : size_t(w) * 4;
    if (stride < size_t(w) * 4 || stride * size_t(h - 1) + size_t(w) * 4 > available) return std::nullopt;
    // order[c] is the source byte that becomes output byte c; for RGBA, output B comes from source
    // byte 2. The loop below only reorders bytes.
    int order[4];  // where B, G, R, A sit in the source pixel
    switch (bitmap.format) {
        case SPA_VIDEO_FORMAT_BGRA: order[0] = 0, order[1] = 1, order[2] = 2, order[3] = 3; break;
        case SPA_VIDEO_FORMAT_RGBA: order[0] = 2, order[1] = 1, order[2] = 0, order[3] = 3; break;
        case SPA_VIDEO_FORMAT_ARGB: order[0] = 3, order[1] = 2, order[2] = 1, order[3] = 0; break;
        case SPA_VIDEO_FORMAT_ABGR: order[0] = 1, order[1] = 2, order[2] = 3, order[3] = 0; break;
        default: return std::nullopt;
    }
    Bytes out(size_t(w) * size_t(h) * 4);
    for (int y = 0; y < h; ++y) {
        const uint8_t* row = pixels + size_t(y) * stride;
        uint8_t* to = out.data() + size_t(y) * size_t(w) * 4;
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c) to[x * 4 + c] = row[x * 4 + order[c]];
    }
    return out;
}

}  // namespace

void PipeWireScreenStream::Impl::formatChanged(const spa_pod* param) {
    uint32_t format = 0, width = 0, height = 0;
    if (telvoria_parse_video_format(param, &format, &width, &height) < 0) return;
    // The limits are the two formats and the 16384 maximum offered in the enum format.
    formatUsable = (format == SPA_VIDEO_FORMAT_BGRx || format == SPA_VIDEO_FORMAT_BGRA) && width > 0 && height > 0 &&
                   width <= 16384 && height <= 16384;
    if (!formatUsable) {
        Log::line("Telvoria capture WARN: the screen stream negotiated a format the capture cannot read (" +
                  std::to_string(format) + ", " + std::to_string(width) + "x" + std::to_string(height) + ")");
        // After a rejected format, size and params stay as they were, and buffers are dropped
        // until a usable format comes.
        return;
    }
    size = {int(width), int(height)};
    uint8_t buffers[1024], header[256], damageMeta[256], cursor[256];
    const spa_pod* params[4];
    uint32_t count = 0;
    params[count++] = telvoria_buffers_param(buffers, sizeof buffers);
    params[count++] = telvoria_header_meta(header, sizeof header);
    params[count++] = telvoria_damage_meta(damageMeta, sizeof damageMeta);
    // Cursor metadata is asked for only when the stream was opened with it.
    if (cursorMetadata) params[count++] = telvoria_cursor_meta(cursor, sizeof cursor, kMaxCursorSide);
    pw_stream_update_params(stream, params, count);
    // Sizes are reported on the stream thread, after the params are updated.
    if (callbacks.sized) callbacks.sized(size);
}

void PipeWireScreenStream::Impl::readCursor(spa_buffer* buffer) {
    auto* meta = static_cast<spa_meta_cursor*>(spa_buffer_find_meta_data(buffer, SPA_META_Cursor, sizeof(spa_meta_cursor)));
    if (!meta) return;
    StreamCursor cursor;
    // An invalid cursor meta is still reported, as a cursor with only its default fields.
    if (!spa_meta_cursor_is_valid(meta)) {
        if (callbacks.cursor) callbacks.cursor(cursor);
        return;
    }
    cursor.positioned = true;
    cursor.visible = true;
    cursor.x = meta->position.x;
    cursor.y = meta->position.y;
    // The meta's whole size bounds the bitmap read from it.
    const spa_meta* whole = spa_buffer_find_meta(buffer, SPA_META_Cursor);
    // A bitmap offset below the cursor struct, zero included, means no bitmap, so only the
    // position is reported. The bitmap header must also lie within the meta's size.
    if (meta->bitmap_offset >= sizeof(spa_meta_cursor) && whole &&
        meta->bitmap_offset + sizeof(spa_meta_bitmap) <= whole->size) {
        const auto* bitmap = SPA_PTROFF(meta, meta->bitmap_offset, const spa_meta_bitmap);
        if (bitmap->size.width == 0 || bitmap->size.height == 0) {
            cursor.visible = false;  // an empty bitmap: the pointer is hidden
        } else if (bitmap->size.width <= uint32_t(kMaxCursorSide) && bitmap->size.height <= uint32_t(kMaxCursorSide) &&
                   bitmap->offset >= sizeof(spa_meta_bitmap) &&
                   meta->bitmap_offset + size_t(bitmap->offset) <= whole->size) {
            // For example, a meta of 16500 bytes with bitmap_offset 40 and bitmap offset 20 leaves
            // 16440 bytes for the rows.
            const size_t available = whole->size - meta->bitmap_offset - bitmap->offset;
            if (auto pixels = cursorPixels(*bitmap, SPA_PTROFF(bitmap, bitmap->offset, const uint8_t), available)) {
                cursor.image = StreamCursor::Image{int(bitmap->size.width), int(bitmap->size.height),
                                                   meta->hotspot.x, meta->hotspot.y, std::move(*pixels)};
            }
        }
    }
    if (callbacks.cursor) callbacks.cursor(cursor);
}

bool PipeWireScreenStream::Impl::readPicture(spa_buffer* buffer) {
    if (!formatUsable || buffer->n_datas < 1) return false;
    if (const auto* header =
            static_cast<const spa_meta_header*>(spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
        header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED))
        return false;
    const spa_data& data = buffer->datas[0];
    // Rejects an unmapped buffer, a missing or empty chunk, and a corrupted chunk.
    if (!data.data || !data.chunk || data.chunk->size == 0 || (data.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED))
        return false;
    const int stride = data.chunk->stride > 0 ? data.chunk->stride : size.width * 4;
    // For 1920x1080 with stride 7680 and offset 0: 7680*1079 + 7680 = 8294400 bytes must fit in
    // maxsize.
    const size_t needed = size_t(data.chunk->offset) + size_t(stride) * size_t(size.height - 1) + size_t(size.width) * 4;
    if (stride < size.width * 4 || needed > data.maxsize) return false;

    damage.clear();
    bool damageSent = false;
    if (const spa_meta* meta = spa_buffer_find_meta(buffer, SPA_META_VideoDamage)) {
        spa_meta_region* region;
        spa_meta_for_each(region, meta) {
            // The first invalid region ends the list. If no region was valid, the callback gets
            // null, meaning no damage was given, rather than an empty list.
            if (!spa_meta_region_is_valid(region)) break;
            damageSent = true;
            damage.push_back({region->region.position.x, region->region.position.y, int(region->region.size.width),
                              int(region->region.size.height)});
        }
    }
    // The image points into the mapped buffer, which is queued back right after the callback
    // returns, so it is valid only during the callback.
    const BgraImage image{static_cast<const uint8_t*>(data.data) + data.chunk->offset, size.width, size.height, stride};
    if (callbacks.picture) callbacks.picture(image, damageSent ? &damage : nullptr);
    return true;
}

void PipeWireScreenStream::Impl::process() {
    // The newest buffer wins: older ones waiting are read for the pointer
    // only and given back.
    pw_buffer* newest = nullptr;
    // Each older buffer is queued back as soon as a newer one arrives. The cursor is read from
    // every buffer, so pointer motion in dropped frames is still reported, in order.
    while (pw_buffer* next = pw_stream_dequeue_buffer(stream)) {
        if (newest) pw_stream_queue_buffer(stream, newest);
        if (cursorMetadata) readCursor(next->buffer);
        newest = next;
    }
    if (!newest) return;
    if (!readPicture(newest->buffer)) ++skipped;
    pw_stream_queue_buffer(stream, newest);
}

// Holding this lock keeps the loop thread's callbacks from running.
PipeWireScreenStream::Lock::Lock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
PipeWireScreenStream::Lock::~Lock() { pw_thread_loop_unlock(loop_); }

PipeWireScreenStream::Lock PipeWireScreenStream::lock() const { return Lock(impl_->loop); }

PipeWireScreenStream::PipeWireScreenStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::variant<std::unique_ptr<PipeWireScreenStream>, CaptureError> PipeWireScreenStream::open(int fd, uint32_t node,
                                                                                             bool cursorMetadata,
                                                                                             Callbacks callbacks) {
    initPipeWireOnce();
    // Every failure in open is reported as a failed session.
    auto failed = [](std::string text) { return CaptureError{CaptureError::Kind::sessionFailed, std::move(text)}; };
    auto impl = std::make_unique<Impl>();
    impl->callbacks = std::move(callbacks);
    impl->cursorMetadata = cursorMetadata;
    impl->loop = pw_thread_loop_new("pw-screen", nullptr);
    // Until the core connects, nothing else owns the descriptor, so each failure before that point
    // closes it here.
    if (!impl->loop) {
        ::close(fd);
        return failed("PipeWire thread loop could not be made");
    }
    // From here the destructor tears down whatever was made.
    std::unique_ptr<PipeWireScreenStream> stream(new PipeWireScreenStream(std::move(impl)));
    Impl& s = *stream->impl_;
    s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
    if (!s.context) {
        ::close(fd);
        return failed("PipeWire context could not be made");
    }
    if (pw_thread_loop_start(s.loop) < 0) {
        ::close(fd);
        return failed("PipeWire thread could not start");
    }
    // Declared after `stream`, so on every return it unlocks before the stream's destructor takes
    // the lock again. It is needed because the loop thread already runs.
    Lock held(s.loop);
    s.core = pw_context_connect_fd(s.context, fd, nullptr, 0);  // takes the descriptor
    if (!s.core) return failed("cannot connect to PipeWire through the portal's descriptor");
    // These event tables are shared by all streams; each stream's own state comes in through the
    // `&s` user data.
    static const pw_core_events coreEvents = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.error = onCoreError;
        return e;
    }();
    pw_core_add_listener(s.core, &s.coreListener, &coreEvents, &s);
    s.node = node;
    // The registry is watched only so that removal of `node` can end the stream.
    s.registry = pw_core_get_registry(s.core, PW_VERSION_REGISTRY, 0);
    if (!s.registry) return failed("PipeWire registry unavailable");
    static const pw_registry_events registryEvents = [] {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global_remove = onGlobalRemoved;
        return e;
    }();
    pw_registry_add_listener(s.registry, &s.registryListener, &registryEvents, &s);
    s.stream = pw_stream_new(s.core, "telvoria screen",
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                               PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!s.stream) return failed("PipeWire stream could not be made");
    static const pw_stream_events streamEvents = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = onStateChanged;
        e.param_changed = onParamChanged;
        e.process = onProcess;
        return e;
    }();
    pw_stream_add_listener(s.stream, &s.streamListener, &streamEvents, &s);
    uint8_t formatBuffer[1024];
    const spa_pod* params[] = {
        telvoria_enum_format(formatBuffer, sizeof formatBuffer, kMaxFramesPerSecond)};
    // MAP_BUFFERS maps the buffer memory so that data.data can be read in readPicture().
    const int connected = pw_stream_connect(s.stream, PW_DIRECTION_INPUT, node,
                                            pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                                            params, 1);
    if (connected < 0) return failed("cannot connect the screen stream: " + std::string(spa_strerror(connected)));
    // The loop is already running, so callbacks may fire before the caller holds the returned
    // pointer.
    return stream;
}

PipeWireScreenStream::~PipeWireScreenStream() {
    if (!impl_ || !impl_->loop) return;
    Impl& s = *impl_;
    // Teardown happens under the loop lock. Each listener is removed before its object goes, so no
    // event reaches an Impl being taken apart.
    pw_thread_loop_lock(s.loop);
    if (s.stream) {
        spa_hook_remove(&s.streamListener);
        pw_stream_disconnect(s.stream);
        pw_stream_destroy(s.stream);
    }
    if (s.registry) {
        spa_hook_remove(&s.registryListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(s.registry));
    }
    if (s.core) {
        spa_hook_remove(&s.coreListener);
        pw_core_disconnect(s.core);
    }
    pw_thread_loop_unlock(s.loop);
    // The thread is stopped only after unlocking. The context is destroyed once that thread has
    // stopped, and the loop last.
    pw_thread_loop_stop(s.loop);
    if (s.context) pw_context_destroy(s.context);
    pw_thread_loop_destroy(s.loop);
}

}  // namespace telvoria
