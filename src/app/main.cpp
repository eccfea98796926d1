// telvoria: the tray application. A tray icon and its panel drive one
// streaming session; the Qt event loop is the session's main queue.

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <ctime>
#include <unistd.h>
#include <filesystem>
#include <iostream>
#include <optional>
#include <vector>

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QPushButton>

#include "app/AppController.h"
#include "app/AppIcons.h"
#include "app/DesktopNotifier.h"
#include "app/MoveToApplications.h"
#include "app/QtMainLoop.h"
#include "app/TrayShell.h"
#include "app/UpdateWindows.h"
#include "core/AsioQueues.h"
#include "core/L10n.h"
#include "core/Log.h"
#include "desktop/DesktopSession.h"
#include "update/PortableInstaller.h"
#include "update/SelfUpdater.h"
#include "update/StartConfirmation.h"
#include "update/SystemInstaller.h"

using namespace telvoria;

namespace {

const char* kUsage =
    "Usage: telvoria [--help] [--version]\n"
    "Mirrors this desktop onto up to three TVs, from a tray icon and its panel.\n"
    "\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "Updates are read from the feed in the setting update.feedURL or in\n"
    "TELVORIA_UPDATE_FEED, else from https://" TELVORIA_UPDATE_HOST "/linux/appcast.xml.\n";

std::string envOr(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

QString text(const char* key) { return QString::fromStdString(L10n::tr(key)); }

// How long ago the kernel started this process, in milliseconds (10 ms
// steps): its start time in /proc is counted on the boot-time clock.
long processAgeMs() {
    std::ifstream stat("/proc/self/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    const size_t afterName = all.rfind(')');
    if (afterName == std::string::npos) return -1;
    std::istringstream fields(all.substr(afterName + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
    }
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    const double startS = std::stod(field) / double(sysconf(_SC_CLK_TCK));
    return long((double(now.tv_sec) + double(now.tv_nsec) / 1e9 - startS) * 1000.0);
}

// SIGTERM and SIGINT quit as the menu does (the session says GOODBYE): the
// handler only writes to a pipe that the event loop watches.
class StopSignals {
public:
    explicit StopSignals(std::function<void()> onStop) : onStop_(std::move(onStop)) {
        if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) return;
        writeFd_ = fds_[1];
        notifier_ = std::make_unique<QSocketNotifier>(fds_[0], QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
            char drained[16];
            while (::read(fds_[0], drained, sizeof drained) > 0) {
            }
            if (onStop_) onStop_();
        });
        struct sigaction action{};
        action.sa_handler = [](int) {
            const char byte = 1;
            [[maybe_unused]] auto written = ::write(writeFd_, &byte, 1);
        };
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, nullptr);
        ::sigaction(SIGINT, &action, nullptr);
    }
    ~StopSignals() {
        std::signal(SIGTERM, SIG_DFL);
        std::signal(SIGINT, SIG_DFL);
        notifier_.reset();
        if (writeFd_ >= 0) {
            ::close(fds_[0]);
            ::close(fds_[1]);
        }
    }

private:
    static inline int writeFd_ = -1;
    int fds_[2] = {-1, -1};
    std::function<void()> onStop_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

// The feed: TELVORIA_UPDATE_FEED (tests, mirrors), the setting, the default.
std::string updateFeedUrl(const SettingsStore& settings) {
    if (const std::string fromEnv = envOr("TELVORIA_UPDATE_FEED"); !fromEnv.empty()) return fromEnv;
    return settings.stringOr("update.feedURL", "https://" TELVORIA_UPDATE_HOST "/linux/appcast.xml");
}

// How long a newly installed version may take to show its tray icon.
constexpr auto kNewVersionStartLimit = std::chrono::seconds(60);

std::filesystem::path ownExecutable() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::cout << kUsage;
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::cout << "telvoria " TELVORIA_VERSION "\n";
            return 0;
        }
        std::cerr << "telvoria: unknown option " << argv[i] << "\n" << kUsage;
        return 2;
    }
    StartConfirmation::claim();
    // A closed terminal must not end a program that lives in the tray.
    std::signal(SIGHUP, SIG_IGN);

    QApplication app(argc, argv);
    QApplication::setApplicationName("Telvoria");
    QApplication::setDesktopFileName("app.telvoria.Telvoria");
    // Closing the panel's window (where there is no tray) never ends the
    // program on its own: quitting stops the session first.
    QApplication::setQuitOnLastWindowClosed(false);

    auto timers = AsioTimerService::shared();
    auto mainLoop = std::make_shared<QtMainLoop>(timers);
    QtMainLoop::ThreadBinding onMain(*mainLoop);
    auto settings = std::make_shared<SettingsStore>(SettingsStore::defaultPath());

    const bool moved = MoveToApplications::offerIfNeeded(
        *settings,
        [] {
            QMessageBox ask(QMessageBox::Information, text("move_to_apps_title"), text("move_to_apps_body"));
            ask.setIconPixmap(panelLogo(64, ask.devicePixelRatioF()));
            auto* ok = ask.addButton(text("move_to_apps_ok"), QMessageBox::AcceptRole);
            ask.addButton(text("move_to_apps_later"), QMessageBox::RejectRole);
            ask.exec();
            return ask.clickedButton() == static_cast<QAbstractButton*>(ok);
        },
        [](const std::string& why) {
            QMessageBox failed(QMessageBox::Warning, text("move_to_apps_failed"), QString::fromStdString(why));
            failed.exec();
        });
    if (moved) return 0;

    auto queues = std::make_shared<AsioQueueFactory>(timers);
    SessionEnvironment env = desktopSessionEnvironment(mainLoop, queues, settings);
    env.notifier = std::make_shared<DesktopNotifier>();
    if (!DesktopNotifier::serviceAvailable()) {
        Log::line("Telvoria notification: WARN no notification service on the session bus — notices go to this log");
    }
    auto session = StreamSession::create(env);

    // The updater. A restart after an installation happens once the loop
    // has ended and the session has said GOODBYE.
    std::optional<std::filesystem::path> restartInto;
    std::shared_ptr<AppController> controller;
    std::shared_ptr<SelfUpdater> updater;
    std::shared_ptr<QtUpdaterWindows> updaterWindows;
    const std::filesystem::path executable = ownExecutable();
    const auto proven = PortableInstaller::portableRoot(executable);
    const std::optional<std::filesystem::path> portableRoot =
        std::holds_alternative<std::filesystem::path>(proven)
            ? std::optional(std::get<std::filesystem::path>(proven))
            : std::nullopt;
    const bool packaged = SystemInstaller::isPackageManaged(executable);
    UpdatesOff updatesOff = UpdatesOff::noKey;
    if (packaged) updatesOff = UpdatesOff::packageManager;
    if (std::string(TELVORIA_UPDATE_PUBLIC_KEY).empty()) {
        Log::line("Telvoria update: no signing key in this build — updates are off");
    } else if (!portableRoot && !packaged) {
        // Nothing that has not proven to be a portable copy is replaced.
        updatesOff = UpdatesOff::notPortable;
        Log::line("Telvoria update: updates are off — " + std::get<std::string>(proven) +
                  ", and the package manager did not install " + executable.string());
    } else {
        SelfUpdater::Environment updaterEnv;
        updaterEnv.mainQueue = mainLoop;
        updaterEnv.worker = queues->createQueue("update");
        updaterEnv.config.feedUrl = updateFeedUrl(*settings);
        updaterEnv.config.publicKeyBase64 = TELVORIA_UPDATE_PUBLIC_KEY;
        updaterEnv.config.runningVersion = TELVORIA_VERSION;
        updaterEnv.portableRoot = portableRoot;
        updaterEnv.config.format = updaterEnv.portableRoot ? PackageFormat::portable : PackageFormat::deb;
        updaterWindows = std::make_shared<QtUpdaterWindows>();
        updaterEnv.driver = updaterWindows;
        updaterEnv.relaunch = [&](const std::filesystem::path& newProgram) {
            restartInto = newProgram;
            if (controller) controller->quit();
        };
        updaterEnv.systemInstall = [](const std::filesystem::path& package, const std::string& sha256Hex) {
            return SystemInstaller::installDeb(package, sha256Hex);
        };
        updater = SelfUpdater::create(std::move(updaterEnv));
    }
    UpdateController::Environment updatesEnv;
    updatesEnv.mainQueue = mainLoop;
    updatesEnv.updater = updater;
    updatesEnv.updatesOff = updatesOff;
    updatesEnv.alerts = std::make_shared<QtUpdateAlerts>();
    updatesEnv.bringToFront = [updaterWindows] {
        if (updaterWindows) updaterWindows->bringToFront();
    };
    updatesEnv.observeSessionStop = [&controller](std::function<void()> handler) {
        if (controller) QObject::connect(controller.get(), &AppController::sessionDidStop, std::move(handler));
    };
    auto updates = UpdateController::create(std::move(updatesEnv));

    AppEnvironment appEnv;
    appEnv.session = session;
    appEnv.settings = settings;
    appEnv.mainQueue = mainLoop;
    appEnv.discovery = {SystemClock::shared(), settings, queues, mainLoop};
    appEnv.updates = updates.get();
    controller = AppController::create(appEnv);

    // Quitting waits for the session's stop (its GOODBYEs), at most a moment.
    bool quitting = false;
    session->setOnStopFinished([&] {
        if (quitting) mainLoop->quit();
    });
    QObject::connect(controller.get(), &AppController::quitRequested, [&] {
        quitting = true;
        mainLoop->postAfter(3s, [&] { mainLoop->quit(); });
    });

    // The figures a user feels: launch to panel, launch to the first TVs
    // listed, counted from the process's start (libraries loaded included).
    auto msSinceLaunch = [] { return std::to_string(processAgeMs()) + " ms after launch"; };
    bool listedOnce = false;
    QObject::connect(controller.get(), &AppController::destinationCountChanged, [&](int count) {
        if (count == 0 || listedOnce) return;
        listedOnce = true;
        Log::line("Telvoria panel: first TVs listed " + msSinceLaunch());
    });
    StopSignals stopSignals([&] { controller->quit(); });
    {
        TrayShell shell(controller, TrayShell::modeForThisDesktop());
        QObject::connect(&shell, &TrayShell::panelShown, [&](const QRect& panel, const QPoint& start) {
            Log::line("Telvoria panel: shown at " + std::to_string(panel.x()) + "," + std::to_string(panel.y()) + " " +
                      std::to_string(panel.width()) + "×" + std::to_string(panel.height()) + ", start button at " +
                      std::to_string(start.x()) + "," + std::to_string(start.y()) + ", " + msSinceLaunch());
        });
        controller->launch(envOr("TELVORIA_AUTO_MIRE"), envOr("TELVORIA_AUTO_CAPTURE"));
        Log::line(std::string("Telvoria: started — ") +
                  (shell.mode() == TrayShell::Mode::tray ? "tray icon shown" : "panel as a window (no tray)"));
        // The program that started this one (an update, a move) keeps the
        // old copy until now; the byte goes first, so that a program told
        // nothing never finds the old tree half deleted.
        StartConfirmation::confirm();
        if (portableRoot) PortableInstaller::confirmStarted(*portableRoot);
        mainLoop->run();
    }
    // A release verified in the background replaces a portable copy at quit.
    if (updater && !restartInto) updater->installOnQuit();
    controller.reset();
    updates.reset();
    updater.reset();
    if (restartInto) {
        session.reset();
        std::vector<std::string> arguments(argv + 1, argv + argc);
        if (!portableRoot) return 1;
        const auto outcome = PortableInstaller::launchInstalled(*portableRoot, arguments, kNewVersionStartLimit);
        if (outcome == StartConfirmation::Outcome::started) return 0;
        // The previous version is back in place: it runs on.
        const std::string failure = PortableInstaller::restartInto(*portableRoot / "bin/telvoria", arguments);
        Log::line("Telvoria update: cannot restart: " + failure);
        return 1;
    }
    // The session may outlive this scope for a moment on one of its own
    // queues; its threads then go to the thread joiner.
    session.reset();
    return 0;
}
