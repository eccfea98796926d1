// Desktop notifications on a private session bus (dbus-daemon started by
// the test), with a notification service of the test's own on it; and the
// log line when no service runs.

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QTest>
#include <QVariantMap>

#include "app/DesktopNotifier.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TestDir.h"

using namespace telvoria;
using namespace telvoria::test;

namespace {

// Plays the desktop's notification service: records what it is asked to show.
class NotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Shown {
        QString app, icon, summary, body;
        int timeout = 0;
    };
    std::vector<Shown> shown;

public Q_SLOTS:
    uint Notify(const QString& app, uint, const QString& icon, const QString& summary, const QString& body,
                const QStringList&, const QVariantMap&, int timeout) {
        shown.push_back({app, icon, summary, body, timeout});
        return uint(shown.size());
    }
};

// A private session bus; its address goes into DBUS_SESSION_BUS_ADDRESS
// before Qt first opens the session bus.
class PrivateBus {
public:
    explicit PrivateBus(const TestDir& dir) {
        daemon_ = std::make_unique<ChildProcess>(
            "/usr/bin/dbus-daemon", std::vector<std::string>{"--session", "--nofork", "--print-address=1"},
            (dir / "dbus.log").string());
        if (daemon_->waitForOutput("unix:")) {
            std::string out = daemon_->output();
            address_ = out.substr(0, out.find('\n'));
        }
    }
    const std::string& address() const { return address_; }

private:
    std::unique_ptr<ChildProcess> daemon_;
    std::string address_;
};

}  // namespace

// One test: Qt opens the session bus once per process.
TEST(DesktopNotifier, ShowsThroughTheServiceAndLogsWhenItIsGone) {
    if (!std::filesystem::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
    TestDir dir("app-notifier");
    PrivateBus bus(dir);
    ASSERT_FALSE(bus.address().empty());
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
    LogCapture log;

    DesktopNotifier notifier;
    EXPECT_FALSE(DesktopNotifier::serviceAvailable());
    notifier.notify("TV app update needed", "Too old");
    EXPECT_TRUE(log.contains("Telvoria notification: no notification service on the session bus — TV app update needed"));

    NotificationService service;
    QDBusConnection serviceSide = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "service");
    ASSERT_TRUE(serviceSide.isConnected());
    ASSERT_TRUE(serviceSide.registerObject("/org/freedesktop/Notifications", &service, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(serviceSide.registerService(DesktopNotifier::kService));
    ASSERT_TRUE(QTest::qWaitFor([] { return DesktopNotifier::serviceAvailable(); }, 5000));

    notifier.notify("Mise à jour", "L'app de la TV <b>Salon</b> & co est trop ancienne");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !service.shown.empty(); }, 5000));
    EXPECT_EQ(service.shown[0].app, "Telvoria");
    EXPECT_EQ(service.shown[0].icon, "telvoria");
    EXPECT_EQ(service.shown[0].summary, "Mise à jour");
    EXPECT_EQ(service.shown[0].body, "L'app de la TV &lt;b&gt;Salon&lt;/b&gt; &amp; co est trop ancienne")
        << "the body may be read as markup: a name in it is escaped";
    EXPECT_EQ(service.shown[0].timeout, -1);
    serviceSide.unregisterService(DesktopNotifier::kService);
    QDBusConnection::disconnectFromBus("service");
}

#include "notifier_test.moc"
