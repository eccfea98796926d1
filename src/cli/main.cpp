// telvoria-send: one streaming session without a user interface.

#include <asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "cli/HostCheck.h"
#include "cli/ScanCommand.h"
#include "cli/SendOptions.h"
#include "cli/UpdateNotice.h"
#include "cli/VolumeOnConnect.h"
#include "core/AsioQueues.h"
#include "core/Log.h"
#include "desktop/DesktopSession.h"
#include "session/PointerScaleStore.h"
#include "session/StreamSession.h"

using namespace telvoria;

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = parseSendOptions(args);
    if (auto* error = std::get_if<std::string>(&parsed)) {
        std::cerr << sendErrorLine(*error);
        return 2;
    }
    const SendOptions options = std::get<SendOptions>(parsed);
    if (options.help) {
        std::cout << sendUsage();
        return 0;
    }
    if (options.version) {
        std::cout << sendVersion();
        return 0;
    }
    const auto hosts = StreamSession::normalizeHosts(options.hosts);
    if (hosts.size() > 3) {
        std::cerr << sendErrorLine("at most three receivers can be mirrored at once");
        return 2;
    }
    for (const auto& host : hosts) {
        if (auto problem = hostProblem(host)) {
            std::cerr << "telvoria-send: " << *problem << "\n";
            return 2;
        }
    }
    // Without --verbose the output is what is streamed where, and problems:
    // the diagnostic lines marked WARN go to standard error.
    int problemSink = 0;
    if (!options.verbose) {
        Log::setEcho(false);
        problemSink = Log::addSink([](const std::string& line) {
            if (line.find(" WARN") != std::string::npos) std::cerr << line << std::endl;
        });
    }

    auto timers = AsioTimerService::shared();
    auto mainLoop = std::make_shared<AsioMainLoop>(timers);
    auto settings = std::make_shared<SettingsStore>(SettingsStore::defaultPath());
    const ReceiverDiscovery::Environment discovery{SystemClock::shared(), settings,
                                                   std::make_shared<AsioQueueFactory>(timers), mainLoop};
    if (options.scanSeconds) return runScanCommand(discovery, *options.scanSeconds, SessionEnvironment{}.receiverPort);
    // Every receiver is sent the stored scale once it has reported itself.
    if (options.cursorScale) PointerScaleStore(settings).setScale(*options.cursorScale);

    auto queues = std::make_shared<AsioQueueFactory>(timers);
    std::optional<CaptureBackend> backend;
    if (options.capture)
        backend = *options.capture == SendOptions::Capture::portal ? CaptureBackend::portal : CaptureBackend::x11;
    SessionEnvironment env = desktopSessionEnvironment(mainLoop, queues, settings, backend);
    env.soundOff = options.noSound;
    env.notifier = std::make_shared<UpdateNoticeNotifier>(std::make_shared<LogNotifier>(), std::cerr);
    auto session = StreamSession::create(env);
    const auto volumeOnConnect = VolumeOnConnect::attach(session, mainLoop, options.volumeGain, options.mute);

    // The program has no panel: every status it would show goes to the log,
    // or (without --verbose) is printed as it changes.
    session->state().status.observe([verbose = options.verbose](const std::string& previous, const std::string& next) {
        if (verbose) {
            Log::line("Telvoria status: " + next);
        } else if (next != previous) {
            std::cout << next << std::endl;
        }
    });
    int exitCode = 0;
    session->setOnFailed([&](const std::string& status) {
        std::cerr << "telvoria-send: " << status << "\n";
        exitCode = 1;
    });
    session->setOnStopFinished([&] { mainLoop->quit(); });

    asio::signal_set signals(mainLoop->context(), SIGINT, SIGTERM);
    bool started = false;
    bool interrupted = false;
    signals.async_wait([&](const std::error_code& ec, int) {
        if (ec) return;
        if (started) {
            session->stop(StopReason::quit());
        } else {
            interrupted = true;  // during the scan: its end quits, so its thread is done first
        }
    });

    const DisplayFitMode fit = options.fit.value_or(
        displayFitModeFromRaw(settings->stringOr("telvoria.displayFit", "fit")).value_or(DisplayFitMode::fit));
    TaskHandlePtr durationTimer;
    // The duration counts from the start of the mirroring, after any scan.
    auto start = [&](const std::vector<std::string>& to) {
        started = true;
        if (!options.verbose) {
            std::string where;
            for (const auto& h : to) where += (where.empty() ? "" : ", ") + h;
            if (where.empty()) where = settings->stringOr("telvoria.fallbackHost", "127.0.0.1");
            std::cout << "Mirroring " << (options.testPattern ? "the test pattern" : "the screen") << " to " << where
                      << " (" << (fit == DisplayFitMode::fill ? "zoom" : rawValue(fit)) << ")"
                      << (options.durationSeconds ? "" : " — Ctrl-C stops") << std::endl;
        }
        session->start(to, 1920, 1080, options.testPattern ? RunSource::testPattern : RunSource::screen, fit);
        if (options.durationSeconds) {
            durationTimer = mainLoop->postAfter(
                std::chrono::duration_cast<Duration>(std::chrono::duration<double>(*options.durationSeconds)),
                [&] { session->stop(StopReason::user()); });
        }
    };
    if (options.nearest) {
        findNearestReceiver(discovery, kDefaultScanSeconds, env.receiverPort, [&](std::optional<std::string> host) {
            if (interrupted || !host) {
                if (!interrupted) exitCode = 1;
                mainLoop->quit();
                return;
            }
            start({*host});
        });
    } else {
        mainLoop->post([&] { start(hosts); });
    }
    mainLoop->run();
    signals.cancel();
    if (durationTimer) durationTimer->cancel();
    // The session may outlive this scope for a moment on one of its own
    // queues (the stop's last task); its threads then go to the thread
    // joiner, which is never destroyed.
    session.reset();
    if (problemSink) Log::removeSink(problemSink);
    return exitCode;
}
