#include "app/DesktopNotifier.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QVariantMap>

#include "core/Log.h"

namespace telvoria {

bool DesktopNotifier::serviceAvailable() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    return bus.isConnected() && bus.interface() && bus.interface()->isServiceRegistered(kService).value();
}

void DesktopNotifier::notify(const std::string& title, const std::string& body) {
    if (!serviceAvailable()) {
        Log::line("Telvoria notification: no notification service on the session bus — " + title + " — " + body);
        return;
    }
    // Notification servers may read the body as markup, and a body can carry
    // a receiver's name: it goes escaped, to be shown as typed.
    QDBusMessage call = QDBusMessage::createMethodCall(kService, "/org/freedesktop/Notifications", kService, "Notify");
    call << QString("Telvoria") << uint(0) << QString("telvoria") << QString::fromStdString(title)
         << QString::fromStdString(body).toHtmlEscaped() << QStringList() << QVariantMap() << int(-1);
    // No reply is awaited: the main thread never blocks on the bus.
    QDBusConnection::sessionBus().asyncCall(call);
    Log::line("Telvoria notification: " + title + " — " + body);
}

}  // namespace telvoria
