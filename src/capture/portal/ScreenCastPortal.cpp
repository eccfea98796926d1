/*
 * Drives the desktop's ScreenCast portal. Blocking D-Bus calls on the session bus query what the
 * portal offers and whether a restore token is still known. libportal sessions live on a dedicated
 * thread running its own GMainContext. `open` posts a request to that thread and blocks on a
 * promise. The async chain `onCreated` → `onStarted` fulfils it with a grant or an error, and
 * connects the session's closed signal to the caller's callback. Impl holds a single session at a
 * time, each `open` drops the previous one, and the destructor quits the loop and joins the
 * thread.
 */
#include "ScreenCastPortal.h"

#include <libportal/portal.h>
#include <pthread.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "core/Log.h"

namespace telvoria {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr int kBusTimeoutMs = 5000;

// The one line a person sees when the portal cannot share the screen here.
constexpr const char* kInstallHint =
    "install xdg-desktop-portal and the backend of your desktop (xdg-desktop-portal-gnome on GNOME, "
    "xdg-desktop-portal-kde on KDE Plasma, xdg-desktop-portal-wlr on wlroots desktops)";

// Falls back to "unknown error" when the error or its message is null.
std::string errorText(const GError* error) { return error && error->message ? error->message : "unknown error"; }

}  // namespace

struct ScreenCastPortal::Impl {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* bus = nullptr;
    std::thread thread;
    // The portal's thread.
    XdpPortal* portal = nullptr;
    XdpSession* session = nullptr;
    gulong closedHandler = 0;
    std::function<void()> onClosed;

    // Runs `task` on the portal's thread and waits for it.
    void run(std::function<void()> task) {
        // The promise lives on the caller's stack, and the caller waits until the task has set it.
        std::promise<void> done;
        struct Call {
            std::function<void()> task;
            std::promise<void>* done;
        };
        // The Call is freed by the destroy notify once the source has run.
        auto* call = new Call{std::move(task), &done};
        // When the calling thread already owns the context, GLib runs the task at once; otherwise
        // it is queued on the portal's loop.
        g_main_context_invoke_full(
            context, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* c = static_cast<Call*>(data);
                c->task();
                c->done->set_value();
                return G_SOURCE_REMOVE;
            },
            call, [](gpointer data) { delete static_cast<Call*>(data); });
        done.get_future().wait();
    }

    void dropSession() {
        if (!session) return;
        // The handler is disconnected before closing, so a close made here never reaches
        // `onClosed`.
        if (closedHandler) g_signal_handler_disconnect(session, closedHandler);
        closedHandler = 0;
        // Only an active session is closed; in every case the reference is released.
        if (xdp_session_get_session_state(session) == XDP_SESSION_ACTIVE) xdp_session_close(session);
        g_object_unref(session);
        session = nullptr;
        onClosed = nullptr;
    }
};

namespace {

using OpenResult = std::variant<ScreenCastGrant, CaptureError>;

struct OpenRequest {
    ScreenCastPortal::Impl* impl;
    bool cursorMetadata;
    std::function<void()> onClosed;
    std::promise<OpenResult> result;

    void fail(CaptureError::Kind kind, std::string text) { result.set_value(CaptureError{kind, std::move(text)}); }
};

void onSessionClosed(XdpSession*, gpointer data) {
    auto* impl = static_cast<ScreenCastPortal::Impl*>(data);
    // Taken out first: the callback may close the share itself.
    auto closed = std::move(impl->onClosed);
    impl->onClosed = nullptr;
    if (closed) closed();
}

void onStarted(GObject* source, GAsyncResult* res, gpointer data) {
    auto* request = static_cast<OpenRequest*>(data);
    auto* session = XDP_SESSION(source);
    GError* error = nullptr;
    const gboolean started = xdp_session_start_finish(session, res, &error);
    ScreenCastPortal::Impl& impl = *request->impl;
    if (!started) {
        // A cancelled start means the user declined, which becomes `accessDenied`.
        // PortalScreenCast then drops its token.
        const bool refused = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        const std::string text = errorText(error);
        g_clear_error(&error);
        impl.dropSession();
        if (refused)
            request->fail(CaptureError::Kind::accessDenied, "the user chose not to share the screen");
        else
            request->fail(CaptureError::Kind::sessionFailed, "the desktop portal could not start the share: " + text);
        // Every path sets the promise before deleting the request; the waiting thread holds only
        // the future.
        delete request;
        return;
    }
    ScreenCastGrant grant;
    grant.cursorMetadata = request->cursorMetadata;
    if (GVariant* streams = xdp_session_get_streams(session)) {
        GVariantIter iter;
        g_variant_iter_init(&iter, streams);
        guint32 node = 0;
        GVariant* props = nullptr;
        // Only the first stream is used. A node of 0 means no stream was found and fails below.
        if (g_variant_iter_next(&iter, "(u@a{sv})", &node, &props)) {
            grant.node = node;
            gint32 w = 0, h = 0;
            // The size is filled in only when the stream's properties carry one.
            if (g_variant_lookup(props, "size", "(ii)", &w, &h)) grant.size = {w, h};
            g_variant_unref(props);
        }
    }
    if (char* token = xdp_session_get_restore_token(session)) {
        grant.restoreToken = token;
        g_free(token);
    }
    grant.pipeWireFd = xdp_session_open_pipewire_remote(session);
    // The grant needs both a node and a descriptor. A descriptor opened without a node is closed
    // here rather than leaked.
    if (grant.node == 0 || grant.pipeWireFd < 0) {
        if (grant.pipeWireFd >= 0) ::close(grant.pipeWireFd);
        impl.dropSession();
        request->fail(CaptureError::Kind::sessionFailed, "the desktop portal gave no screen stream");
        delete request;
        return;
    }
    // The closed callback is kept and connected only for a session that started.
    impl.onClosed = std::move(request->onClosed);
    impl.closedHandler = g_signal_connect(session, "closed", G_CALLBACK(onSessionClosed), &impl);
    request->result.set_value(std::move(grant));
    delete request;
}

void onCreated(GObject* source, GAsyncResult* res, gpointer data) {
    auto* request = static_cast<OpenRequest*>(data);
    GError* error = nullptr;
    XdpSession* session = xdp_portal_create_screencast_session_finish(XDP_PORTAL(source), res, &error);
    if (!session) {
        request->fail(CaptureError::Kind::sessionFailed, "the desktop portal refused a screen-share session: " +
                                                             errorText(error));
        g_clear_error(&error);
        delete request;
        return;
    }
    request->impl->session = session;
    // The same request travels on to `onStarted`, which frees it.
    xdp_session_start(session, nullptr, nullptr, onStarted, request);
}

}  // namespace

ScreenCastPortal::ScreenCastPortal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::variant<std::unique_ptr<ScreenCastPortal>, CaptureError> ScreenCastPortal::connect() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        CaptureError failed{CaptureError::Kind::serverUnavailable, "no session bus to reach the desktop portal: " +
                                                                        errorText(error)};
        g_clear_error(&error);
        return failed;
    }
    auto impl = std::make_unique<Impl>();
    impl->bus = bus;
    impl->context = g_main_context_new();
    // The loop is created here but only runs on the thread below.
    impl->loop = g_main_loop_new(impl->context, FALSE);
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] {
        pthread_setname_np(pthread_self(), "portal");
        // Making the context the thread default puts `xdp_portal_new` and its async replies on
        // this loop.
        g_main_context_push_thread_default(raw->context);
        raw->portal = xdp_portal_new();
        g_main_loop_run(raw->loop);
        // When the loop ends, the session and portal are released on their own thread.
        raw->dropSession();
        g_clear_object(&raw->portal);
        g_main_context_pop_thread_default(raw->context);
    });
    return std::unique_ptr<ScreenCastPortal>(new ScreenCastPortal(std::move(impl)));
}

ScreenCastPortal::~ScreenCastPortal() {
    // The loop ends, then the thread drops the share it holds.
    g_main_context_invoke(
        impl_->context,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        impl_->loop);
    impl_->thread.join();
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
    g_object_unref(impl_->bus);
}

std::variant<ScreenCastOffer, CaptureError> ScreenCastPortal::offer() {
    GError* error = nullptr;
    // Reads all ScreenCast properties in one blocking call, waiting at most `kBusTimeoutMs`.
    GVariant* reply = g_dbus_connection_call_sync(
        impl_->bus, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", kScreenCast),
        G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &error);
    if (!reply) {
        // A missing portal service and a portal that cannot share the screen get different texts,
        // but both carry the install hint.
        const bool noPortal = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                              g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
        const std::string text = errorText(error);
        g_clear_error(&error);
        return CaptureError{CaptureError::Kind::serverUnavailable,
                            std::string(noPortal ? "no desktop portal on the session bus" : "the desktop portal cannot share the screen") +
                                " (" + text + ") — " + kInstallHint};
    }
    ScreenCastOffer offer;
    GVariant* props = nullptr;
    g_variant_get(reply, "(@a{sv})", &props);
    guint32 modes = 0;
    // The version is the marker: without it the backend is missing. A missing cursor-modes
    // property leaves `modes` at 0.
    const bool hasVersion = g_variant_lookup(props, "version", "u", &offer.version);
    g_variant_lookup(props, "AvailableCursorModes", "u", &modes);
    g_variant_unref(props);
    g_variant_unref(reply);
    // A portal whose desktop backend is missing answers with no ScreenCast
    // properties at all.
    if (!hasVersion)
        return CaptureError{CaptureError::Kind::serverUnavailable,
                            std::string("the desktop portal has no screen sharing for this desktop — ") + kInstallHint};
    // Each pointer mode counts as offered when its bit is set in the portal's mask.
    offer.cursorMetadata = modes & XDP_CURSOR_MODE_METADATA;
    offer.cursorEmbedded = modes & XDP_CURSOR_MODE_EMBEDDED;
    return offer;
}

std::optional<bool> ScreenCastPortal::tokenKnown(const std::string& token) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        impl_->bus, "org.freedesktop.impl.portal.PermissionStore", "/org/freedesktop/impl/portal/PermissionStore",
        "org.freedesktop.impl.portal.PermissionStore", "Lookup", g_variant_new("(ss)", "screencast", token.c_str()),
        nullptr, G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &error);
    // Three outcomes: `true` when the lookup answers, `false` when the store reports NotFound,
    // `nullopt` for any other error, such as an unreachable store.
    if (reply) {
        g_variant_unref(reply);
        return true;
    }
    char* remote = g_dbus_error_get_remote_error(error);
    const bool notFound = remote && std::string(remote) == "org.freedesktop.portal.Error.NotFound";
    g_free(remote);
    g_clear_error(&error);
    if (notFound) return false;
    return std::nullopt;
}

std::variant<ScreenCastGrant, CaptureError> ScreenCastPortal::open(const std::string& restoreToken, bool cursorMetadata,
                                                                   std::function<void()> onClosed) {
    // The request belongs to the callback chain, which deletes it after setting the result.
    auto* request = new OpenRequest{impl_.get(), cursorMetadata, std::move(onClosed), {}};
    auto result = request->result.get_future();
    impl_->run([this, request, restoreToken] {
        // The previous session is dropped first, so at most one session exists.
        impl_->dropSession();
        xdp_portal_create_screencast_session(
            impl_->portal, XDP_OUTPUT_MONITOR, XDP_SCREENCAST_FLAG_NONE,
            request->cursorMetadata ? XDP_CURSOR_MODE_METADATA : XDP_CURSOR_MODE_EMBEDDED, XDP_PERSIST_MODE_PERSISTENT,
            restoreToken.empty() ? nullptr : restoreToken.c_str(), nullptr, onCreated, request);
    });
    // Blocks until `onCreated` or `onStarted` sets the result; no timeout applies here.
    return result.get();
}

void ScreenCastPortal::close() {
    // The session is dropped on the portal's thread, and the caller waits for it.
    impl_->run([this] { impl_->dropSession(); });
}

}  // namespace telvoria
