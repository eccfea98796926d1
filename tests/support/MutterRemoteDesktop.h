/*
 * Opens a private session-bus connection to mutter. It creates a RemoteDesktop session, then a
 * ScreenCast session tied to it by the remote-desktop session id. It records the primary monitor
 * to obtain the stream path that absolute pointer moves refer to, and finally starts the
 * remote-desktop session. movePointer and tapKey each make a blocking D-Bus call on that session.
 * Any failed call throws std::runtime_error through fail, and the destructor stops the session and
 * closes the connection.
 */
#pragma once
// Input into a private mutter from a test, through mutter's own
// remote-desktop D-Bus API: a remote-desktop session with a screen cast of
// the primary monitor (pointer moves are given in that stream's pixels).
// The sessions belong to this connection, so they end with it.

#include <gio/gio.h>

#include <stdexcept>
#include <string>

namespace telvoria::test {

class MutterRemoteDesktop {
public:
    // Uses the session bus of DBUS_SESSION_BUS_ADDRESS; throws when mutter
    // refuses.
    MutterRemoteDesktop() {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!address) fail("no session bus", error);
        // A new connection rather than the shared process-wide bus, so closing it in the
        // destructor touches nothing else in the process.
        bus_ = g_dbus_connection_new_for_address_sync(
            address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        if (!bus_) fail("cannot reach the session bus", error);
        GVariant* made = call("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                              "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr, "(o)");
        session_ = path(made);
        // SessionId is read through Properties.Get, whose reply is a (v) wrapping a string.
        GVariant* id = call("org.gnome.Mutter.RemoteDesktop", session_, "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", "org.gnome.Mutter.RemoteDesktop.Session", "SessionId"), "(v)");
        GVariant* inner = nullptr;
        g_variant_get(id, "(v)", &inner);
        const std::string sessionId = g_variant_get_string(inner, nullptr);
        g_variant_unref(inner);
        g_variant_unref(id);
        // Passing the remote-desktop session id in the cast options ties the screen cast to this
        // session, so its stream can be named in pointer events.
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&props, "{sv}", "remote-desktop-session-id", g_variant_new_string(sessionId.c_str()));
        castSession_ = path(call("org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast",
                                 "org.gnome.Mutter.ScreenCast", "CreateSession", g_variant_new("(a{sv})", &props), "(o)"));
        GVariantBuilder none;
        g_variant_builder_init(&none, G_VARIANT_TYPE("a{sv}"));
        // An empty connector name in RecordMonitor asks for the primary monitor.
        stream_ = path(call("org.gnome.Mutter.ScreenCast", castSession_, "org.gnome.Mutter.ScreenCast.Session",
                            "RecordMonitor", g_variant_new("(sa{sv})", "", &none), "(o)"));
        // Start is called only after the cast and the stream exist. It has no reply type, and its
        // empty reply is released at once.
        g_variant_unref(call("org.gnome.Mutter.RemoteDesktop", session_, "org.gnome.Mutter.RemoteDesktop.Session",
                             "Start", nullptr, nullptr));
    }
    ~MutterRemoteDesktop() {
        GError* error = nullptr;
        // Errors from Stop are cleared, not thrown, and the wait is capped at 2 s, because an
        // exception leaving a destructor would terminate the program.
        if (GVariant* r = g_dbus_connection_call_sync(bus_, "org.gnome.Mutter.RemoteDesktop", session_.c_str(),
                                                      "org.gnome.Mutter.RemoteDesktop.Session", "Stop", nullptr,
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error))
            g_variant_unref(r);
        g_clear_error(&error);
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
    }
    MutterRemoteDesktop(const MutterRemoteDesktop&) = delete;
    MutterRemoteDesktop& operator=(const MutterRemoteDesktop&) = delete;

    // Moves the pointer to (x, y) of the primary monitor.
    void movePointer(double x, double y) {
        // x and y are in the recorded stream's pixels, which is why the stream path is passed.
        g_variant_unref(call("org.gnome.Mutter.RemoteDesktop", session_, "org.gnome.Mutter.RemoteDesktop.Session",
                             "NotifyPointerMotionAbsolute", g_variant_new("(sdd)", stream_.c_str(), x, y), nullptr));
    }
    // Presses and releases a key by its X keysym.
    void tapKey(uint32_t keysym) {
        // Two calls: the press, then the release.
        for (const bool pressed : {true, false})
            g_variant_unref(call("org.gnome.Mutter.RemoteDesktop", session_, "org.gnome.Mutter.RemoteDesktop.Session",
                                 "NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, gboolean(pressed)), nullptr));
    }

private:
    // Frees the GError it is given. The message part is empty when error is null.
    [[noreturn]] static void fail(const std::string& what, GError* error) {
        const std::string text = what + ": " + (error ? error->message : "");
        g_clear_error(&error);
        throw std::runtime_error(text);
    }
    // A blocking call with a 5 s timeout, checked against replyType when one is given. The caller
    // owns the returned reply and must unref it. A floating args variant is consumed by the call.
    GVariant* call(const char* dest, const std::string& object, const char* interface, const char* method,
                   GVariant* args, const char* replyType) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus_, dest, object.c_str(), interface, method, args,
                                                      replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (!reply) fail(std::string(interface) + "." + method, error);
        return reply;
    }
    static std::string path(GVariant* reply) {
        const gchar* p = nullptr;
        // &o borrows the string from inside the variant, so it is copied before the reply is
        // released.
        g_variant_get(reply, "(&o)", &p);
        std::string out = p;
        g_variant_unref(reply);
        return out;
    }

    GDBusConnection* bus_ = nullptr;
    std::string session_;
    std::string castSession_;
    std::string stream_;
};

}  // namespace telvoria::test
