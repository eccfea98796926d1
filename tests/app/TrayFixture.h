#pragma once
// A real session and the tray controller on the Qt main loop (offscreen
// platform), streaming the test pattern to telvoria-receiver processes on
// 127.0.3.x:9400, which the scans find through the extra probe address.

#include <gtest/gtest.h>
#include <signal.h>

#include <QEventLoop>
#include <QTest>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/AppController.h"
#include "app/QtMainLoop.h"
#include "core/AsioQueues.h"
#include "desktop/DesktopSession.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/TestDir.h"

namespace telvoria::test {

struct TrayReceiver {
    TrayReceiver(const std::string& address, const std::string& name, const TestDir& dir,
                 std::vector<std::string> extra = {})
        : address(address), summaryPath(dir / (address + ".json")) {
        std::vector<std::string> args{"--bind", address + ":9400", "--summary-json", summaryPath.string(),
                                      "--device-id", "dev-" + address, "--name", name};
        args.insert(args.end(), extra.begin(), extra.end());
        process = std::make_unique<ChildProcess>(TELVORIA_RECEIVER_PATH, args, (dir / (address + ".log")).string());
        EXPECT_TRUE(process->waitForOutput("receiver: listening on")) << address;
    }
    // The receiver's summary so far (it writes one on SIGUSR1).
    nlohmann::json summaryNow() {
        const size_t before = process->outputCount("receiver: summary written");
        process->signal(SIGUSR1);
        if (!process->waitForOutputCount("receiver: summary written", before + 1)) return {};
        std::ifstream in(summaryPath);
        return nlohmann::json::parse(in, nullptr, false);
    }
    int framesDecoded() {
        const auto s = summaryNow();
        return s.is_object() ? s["video"].value("frames", 0) : 0;
    }
    std::string address;
    std::filesystem::path summaryPath;
    std::unique_ptr<ChildProcess> process;
};

// Records what the controller asks of its view; the add dialog answers
// with `typedAddress`.
struct RecordingView : PanelView {
    void render(const PanelState& s, bool) override {
        last = s;
        if (statuses.empty() || statuses.back() != s.status) statuses.push_back(s.status);
    }
    bool sawStatus(const std::string& text) const {
        return std::find(statuses.begin(), statuses.end(), text) != statuses.end();
    }
    void showPanel() override {
        shown = true;
        ++showCount;
    }
    void closePanel() override { shown = false; }
    bool isPanelShown() const override { return shown; }
    // Runs the check as the dialog does, waiting for its answer.
    std::optional<std::string> askForAddress(const AddressCheck& check) override {
        if (!typedAddress) return std::nullopt;
        std::optional<AddressEntry::Checked> answer;
        QEventLoop wait;
        check(*typedAddress, [&](AddressEntry::Checked checked) {
            answer = std::move(checked);
            wait.quit();
        });
        if (!answer) wait.exec();
        addressError = answer->error;
        if (answer->error) return std::nullopt;
        return answer->host;
    }
    PanelState last;
    bool shown = false;
    int showCount = 0;
    std::optional<std::string> typedAddress;
    std::optional<std::string> addressError;  // what the dialog said after the last Add
    std::vector<std::string> statuses;  // each status shown, in order
};

class TrayFixture : public ::testing::Test {
protected:
    TestDir dir{"app-controller"};
    std::shared_ptr<QtMainLoop> loop = std::make_shared<QtMainLoop>();
    QtMainLoop::ThreadBinding binding{*loop};
    std::shared_ptr<SettingsStore> settings = std::make_shared<SettingsStore>(dir / "settings.json");
    std::shared_ptr<AsioQueueFactory> queues = std::make_shared<AsioQueueFactory>();
    NoUpdateSource updates;
    UpdateSource* updateSource = &updates;  // what makeController wires
    std::shared_ptr<StreamSession> session;
    std::shared_ptr<AppController> controller;
    RecordingView view;
    LogCapture log;

    // The scans' extra probe address; empty for none.
    void makeController(const std::string& probeAddress) {
        if (!probeAddress.empty()) settings->set(ReceiverDiscovery::kProbeAddressKey, probeAddress);
        SessionEnvironment env = desktopSessionEnvironment(loop, queues, settings);
        env.pointers = nullptr;  // no X display here: the test pattern streams without a pointer
        env.notifier = std::make_shared<LogNotifier>();
        session = StreamSession::create(env);
        AppEnvironment app;
        app.session = session;
        app.settings = settings;
        app.mainQueue = loop;
        app.discovery = {SystemClock::shared(), settings, queues, loop};
        app.updates = updateSource;
        controller = AppController::create(app);
        controller->setView(&view);
    }
    void TearDown() override {
        if (session) {
            session->stop(StopReason::quit());
            waitFor([&] { return !session->state().isRunning.get() && !session->isStopping(); }, 10000);
        }
        controller.reset();
        session.reset();
    }
    static bool waitFor(const std::function<bool()>& done, int timeoutMs = 10000) {
        return QTest::qWaitFor(done, timeoutMs);
    }
    const PanelState& state() const { return controller->panelState(); }
    bool running() const { return session->state().isRunning.get(); }
};

}  // namespace telvoria::test
