// The tray controller with a real session, streaming the test pattern to
// telvoria-receiver processes on 127.0.3.x:9400.

#include <QSignalSpy>

#include "TrayFixture.h"
#include "app/SavedReceivers.h"
#include "core/L10n.h"
#include "session/VolumeStore.h"

using namespace telvoria;
using namespace telvoria::test;

namespace {

// Collects the row names in panel order, so a test can compare everything the view would list in
// one assertion.
std::vector<std::string> rowNames(const PanelState& state) {
    std::vector<std::string> names;
    for (const auto& row : state.rows) names.push_back(row.name);
    return names;
}

// An updater whose answers the test sets, and which counts manual checks.
class ScriptedUpdates final : public UpdateSource {
public:
    // start ignores its callback, so the fields below change only when the test sets them; the
    // test then raises updateAvailableChanged or updateRequiredChanged itself so the controller
    // reads them again.
    void start(std::function<bool()>) override {}
    // Only counts. The required-update test expects a blocked toggleStream to ask for exactly one
    // check instead of starting a run.
    void checkForUpdates() override { ++checks; }
    bool updateRequired() const override { return required; }
    bool updateAvailable() const override { return available; }
    std::string availableVersion() const override { return version; }
    bool required = false;
    bool available = false;
    std::string version;
    int checks = 0;
};

}  // namespace

TEST_F(TrayFixture, LaunchFindsTheReceiverAndStartStreamsUntilStopped) {
    TrayReceiver tv("127.0.3.1", "Salon", dir);
    makeController("127.0.3.1");
    // Counts sessionDidStop, so the end of the test can tell that one stop emits it exactly once,
    // even well after the stop.
    QSignalSpy stops(controller.get(), &AppController::sessionDidStop);
    controller->launch("1", "");

    // The panel opens by itself; the auto-start at 0.3 s finds nothing selected yet.
    ASSERT_TRUE(waitFor([&] { return view.showCount >= 1; }, 1000));
    // The select_device status shows that the early auto-start ran before the scan had listed
    // anything, so nothing was started.
    ASSERT_TRUE(waitFor([&] { return view.sawStatus(L10n::tr("select_device")); }, 2000));
    EXPECT_FALSE(running());
    EXPECT_TRUE(controller->testPatternMode());

    ASSERT_TRUE(waitFor([&] { return !controller->hosts().targets().empty(); }, 5000));
    EXPECT_EQ(controller->hosts().targets(), std::vector<std::string>{"127.0.3.1"});
    EXPECT_EQ(controller->hosts().selected(), std::set<std::string>{"127.0.3.1"});
    EXPECT_TRUE(view.sawStatus(L10n::format("found_active", {"Salon"})));
    EXPECT_EQ(rowNames(state()), std::vector<std::string>{"Salon"});
    EXPECT_TRUE(state().start.enabled);
    EXPECT_EQ(state().start.tint, Tint::accent);

    controller->toggleStream();
    ASSERT_TRUE(waitFor([&] { return running(); }));
    // The exact log line pins the run's settings: the one target, port 9400, mire4K=true for the
    // test pattern, audio on, the fit display mode and mirror mode for the host.
    EXPECT_TRUE(log.contains(
        "Telvoria: → [\"127.0.3.1\"] :9400 mire4K=true audio=true fit=fit modeByHost=[\"127.0.3.1\": \"mirror\"]"));
    // framesDecoded reads the receiver's summary by sending SIGUSR1, so at least one decoded frame
    // proves the stream arrives. On failure, the receiver's output goes into the message.
    ASSERT_TRUE(waitFor([&] { return tv.framesDecoded() > 0; }, 15000)) << tv.process->output();
    ASSERT_TRUE(waitFor([&] { return state().startTitle == L10n::tr("stop"); }, 1000));
    EXPECT_EQ(state().start.tint, Tint::orange);
    EXPECT_TRUE(state().rows.at(0).active);
    EXPECT_EQ(state().rows.at(0).actionSymbol, "checkmark.circle.fill");

    // While streaming: fit, sound, scan and add are locked, each saying why;
    // the pointer size still changes.
    const struct {
        const ControlState& control;
        const char* why;
    } locked[] = {{state().fit, "fit_locked_tip"}, {state().scan, "scan_locked_tip"}, {state().addHost, "add_locked_tip"}};
    for (const auto& l : locked) {
        EXPECT_FALSE(l.control.enabled) << l.why;
        EXPECT_EQ(l.control.tip, L10n::tr(l.why));
    }
    EXPECT_FALSE(state().audio.enabled);
    EXPECT_EQ(state().audioTip, L10n::tr("sound_locked_tip"));
    // While streaming, the fit control is locked, so the change is not stored: the setting stays
    // absent.
    controller->setFitMode(DisplayFitMode::stretch);
    EXPECT_FALSE(settings->getString("telvoria.displayFit"));
    // Pointer size still works while streaming. A scale of 1.5 shows pointer_tv_scale with "1.5"
    // and an accent tint; 1.0 goes back to pointer_mac_size and a tertiary tint.
    controller->cursorScaleChanged(1.5f);
    EXPECT_EQ(view.last.status, L10n::format("pointer_tv_scale", {"1.5"}));
    EXPECT_EQ(state().pointer.tint, Tint::accent);
    EXPECT_FLOAT_EQ(controller->cursorScale(), 1.5f);
    controller->cursorScaleChanged(1.0f);
    EXPECT_EQ(view.last.status, L10n::tr("pointer_mac_size"));
    EXPECT_EQ(state().pointer.tint, Tint::tertiary);

    // The show count before the stop lets the test prove that the panel reopens when the run ends.
    const int shownBefore = view.showCount;
    controller->toggleStream();
    ASSERT_TRUE(waitFor([&] { return stops.count() == 1; }));
    EXPECT_GT(view.showCount, shownBefore) << "the panel reopens when a run ends";
    EXPECT_EQ(state().startTitle, L10n::tr("start"));
    // Waits 1.2 s after the first stop, so a second, late sessionDidStop would be counted and fail
    // the check.
    QTest::qWait(1200);
    EXPECT_EQ(stops.count(), 1);
}

// The receiver is started with --send-goodbye-after 1.0. The test expects it to end the run
// itself, with one stop and one reopening of the panel.
TEST_F(TrayFixture, AReceiverEndingTheRunReopensThePanelOnce) {
    TrayReceiver tv("127.0.3.2", "Chambre", dir, {"--send-goodbye-after", "1.0"});
    makeController("");
    QSignalSpy stops(controller.get(), &AppController::sessionDidStop);
    // The test-pattern hook starts the run at 0.3 s with what is selected by then.
    controller->launch("1", "");
    // Without a probe address, the host comes only from this addHost. It is selected, so the
    // test-pattern auto-start picks it up.
    controller->addHost("127.0.3.2", std::nullopt, "", true);
    ASSERT_TRUE(waitFor([&] { return running(); }));
    const int shownBefore = view.showCount;
    ASSERT_TRUE(waitFor([&] { return stops.count() == 1; }, 15000));
    EXPECT_GT(view.showCount, shownBefore);
    QTest::qWait(1200);
    EXPECT_EQ(stops.count(), 1);
}

TEST_F(TrayFixture, NoReceiverRetriesTheScanThenSaysNoneFoundAndRefusesToStart) {
    makeController("127.0.3.9");
    controller->launch("", "");
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFor([&] { return view.sawStatus(L10n::tr("none_found")); }, 8000));
    // Two scans of 1.4 s, 0.7 s apart.
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(3400));
    EXPECT_TRUE(controller->hosts().targets().empty());
    EXPECT_FALSE(state().start.enabled);
    EXPECT_EQ(state().start.tint, Tint::tertiary);
    EXPECT_TRUE(state().scan.enabled);

    // With an empty list, Start only shows select_device and never starts a run.
    controller->toggleStream();
    EXPECT_EQ(view.last.status, L10n::tr("select_device"));
    EXPECT_FALSE(running());
}

TEST_F(TrayFixture, ManualEntryTrimsSelectsProbesTheNameAndStopsAtThree) {
    // The receiver advertises a name padded with spaces, and the typed address carries spaces and
    // a newline: both must come out trimmed.
    TrayReceiver tv("127.0.3.3", "  Cuisine  ", dir);
    makeController("");
    view.typedAddress = "  127.0.3.3 \n";
    controller->promptAddHost();
    EXPECT_EQ(controller->hosts().targets(), std::vector<std::string>{"127.0.3.3"});
    EXPECT_EQ(controller->hosts().selected(), std::set<std::string>{"127.0.3.3"});
    // Until the receiver's probe answers, the row shows the localised generic word for a device,
    // not the address.
    EXPECT_EQ(rowNames(state()), std::vector<std::string>{L10n::tr("device")}) << "no name before the probe answers";
    ASSERT_TRUE(waitFor([&] { return rowNames(state()) == std::vector<std::string>{"Cuisine"}; }, 3000));
    EXPECT_EQ(controller->hosts().deviceId("127.0.3.3"), "dev-127.0.3.3");

    // Adding an address that is already listed is not an error, and the list keeps one entry.
    view.typedAddress = "127.0.3.3";  // already listed: not duplicated
    controller->promptAddHost();
    EXPECT_FALSE(view.addressError);
    // A blank entry, one with a space and punctuation, and one with an octet over 255 are all
    // refused as address_invalid.
    for (const char* refused : {"   ", "hello world!", "300.1.2.3"}) {
        view.typedAddress = refused;
        controller->promptAddHost();
        EXPECT_EQ(view.addressError, L10n::tr("address_invalid")) << refused;
    }
    // A well-formed name that does not resolve gets address_unknown, naming the host, and nothing
    // is added.
    view.typedAddress = "tv-salon.invalid";  // a name no resolver ever knows
    controller->promptAddHost();
    EXPECT_EQ(view.addressError, L10n::format("address_unknown", {"tv-salon.invalid"}));
    EXPECT_EQ(controller->hosts().targets().size(), 1u);

    // The names passed here are an address and a placeholder word, so both rows show the generic
    // device word. This brings the list to three, the limit.
    controller->addHost("127.0.3.10", "192.168.1.7", "", false);
    controller->addHost("127.0.3.11", "unknown", "", false);
    EXPECT_EQ(rowNames(state()), (std::vector<std::string>{"Cuisine", L10n::tr("device"), L10n::tr("device")}));
    EXPECT_FALSE(state().addHost.enabled);
    EXPECT_EQ(state().addHost.tint, Tint::quaternary);
    EXPECT_EQ(state().addHost.tip, L10n::format("max_devices_tip", {"3"}));
    // At the limit, the add dialog is not opened: only the max_devices status is shown. A direct
    // addHost is also refused, so the list stays at three.
    controller->promptAddHost();
    EXPECT_EQ(view.last.status, L10n::format("max_devices", {"3"}));
    controller->addHost("127.0.3.12", "Fourth", "", false);
    EXPECT_EQ(controller->hosts().targets().size(), 3u);
    // 348 for the panel, three rows of 78 (sound is on, so each row shows its volume), and 6
    // between each pair of rows: 348 + 234 + 12 = 594.
    EXPECT_EQ(state().heightPt, 348 + 3 * 78 + 2 * 6);
}

// The list comes back at the next launch as it was left, each TV greyed
// until it answers; one that answers is shown as answering and its time kept.
TEST_F(TrayFixture, TheListedTVsComeBackAtLaunchAndWaitUntilTheyAnswer) {
    // Two valid entries, followed by a bare string and an entry whose address is a number. Loading
    // must skip the last two.
    settings->set(SavedReceivers::kKey, nlohmann::json::array({
        {{"address", "127.0.3.6"}, {"name", "Salon"}, {"deviceId", "dev-127.0.3.6"}, {"lastSeen", 1'700'000'000}},
        {{"address", "127.0.3.7"}, {"name", "Chambre"}, {"deviceId", ""}, {"lastSeen", 0}},
        "not a TV",
        {{"address", 42}},
    }));
    TrayReceiver salon("127.0.3.6", "Salon", dir);
    makeController("");
    // The saved TVs are listed at creation, before launch, in their saved order, each one waiting
    // until it answers.
    EXPECT_EQ(controller->hosts().targets(), (std::vector<std::string>{"127.0.3.6", "127.0.3.7"}));
    EXPECT_EQ(rowNames(state()), (std::vector<std::string>{"Salon", "Chambre"}));
    ASSERT_EQ(state().rows.size(), 2u);
    EXPECT_TRUE(state().rows[0].waiting);
    EXPECT_TRUE(state().rows[1].waiting);
    EXPECT_EQ(state().rows[1].tip, L10n::tr("tip_waiting"));

    controller->launch("", "");
    ASSERT_TRUE(waitFor([&] { return !state().rows.at(0).waiting; }, 5000)) << "Salon answers";
    EXPECT_TRUE(state().rows.at(1).waiting) << "Chambre does not";
    // Only Salon answered, so only its saved lastSeen moves past the stored value; Chambre's stays
    // 0.
    const auto saved = SavedReceivers::load(*settings);
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_GT(saved[0].lastSeen, 1'700'000'000);
    EXPECT_EQ(saved[1].lastSeen, 0);

    // Removing a row also rewrites the saved list.
    controller->removeHost(1);
    EXPECT_EQ(SavedReceivers::load(*settings).size(), 1u) << "a removed TV is forgotten";
}

TEST_F(TrayFixture, RowsChangeTheRunningSessionsDestinationsAndVolume) {
    TrayReceiver a("127.0.3.4", "Salon", dir);
    TrayReceiver b("127.0.3.5", "Bureau", dir);
    makeController("");
    controller->launch("1", "");
    controller->addHost("127.0.3.4", "Salon", "dev-127.0.3.4", true);
    controller->addHost("127.0.3.5", "Bureau", "dev-127.0.3.5", false);
    controller->hostRowClicked(1);
    EXPECT_EQ(controller->hosts().selectedOrder(), (std::vector<std::string>{"127.0.3.4", "127.0.3.5"}));
    ASSERT_TRUE(waitFor([&] { return running(); }));
    ASSERT_TRUE(waitFor([&] { return a.framesDecoded() > 0 && b.framesDecoded() > 0; }, 15000));

    // Mute twice: back to the same gain, unmuted; the slider sets the gain.
    controller->volumeChanged(0, 40);
    ASSERT_TRUE(waitFor([&] { return a.summaryNow()["audio"]["volume"]["gain"] == 40; }, 5000));
    controller->muteToggled(0);
    ASSERT_TRUE(waitFor([&] { return a.summaryNow()["audio"]["volume"]["muted"] == true; }, 5000));
    EXPECT_TRUE(state().rows.at(0).muted);
    EXPECT_EQ(state().rows.at(0).muteTip, L10n::tr("unmute"));
    controller->muteToggled(0);
    ASSERT_TRUE(waitFor([&] { return a.summaryNow()["audio"]["volume"]["muted"] == false; }, 5000));
    EXPECT_EQ(a.summaryNow()["audio"]["volume"]["gain"], 40);
    EXPECT_EQ(VolumeStore::load(*settings, "dev-127.0.3.4"), (TVVolume{40, false}));

    // Clicking rows while streaming switches receivers on and off, down to none.
    controller->hostRowClicked(0);
    ASSERT_TRUE(waitFor([&] { return state().status == L10n::tr("status_sending"); }, 3000)) << state().status;
    EXPECT_FALSE(state().rows.at(0).active);
    EXPECT_EQ(state().rows.at(0).actionTip, L10n::tr("remove_from_list"));
    // Deselecting the last TV pauses the run instead of stopping it: nothing is selected and the
    // session still runs.
    controller->hostRowClicked(1);
    ASSERT_TRUE(waitFor([&] { return state().status == L10n::tr("status_paused"); }, 3000));
    EXPECT_TRUE(controller->hosts().selectedOrder().empty());
    EXPECT_TRUE(running());
    controller->hostRowClicked(0);
    ASSERT_TRUE(waitFor([&] { return state().status == L10n::tr("status_sending"); }, 3000));
    // Removing the only selected TV while running pauses again, and that TV leaves the list.
    controller->removeHost(0);
    ASSERT_TRUE(waitFor([&] { return state().status == L10n::tr("status_paused"); }, 3000));
    EXPECT_EQ(controller->hosts().targets(), std::vector<std::string>{"127.0.3.5"});
}

TEST_F(TrayFixture, SoundAndFitSettingsAreStoredAndShapeTheRows) {
    makeController("");
    // The controller is not launched and no device id is known, so the rows use the default gain
    // of 100.
    controller->addHost("127.0.3.20", std::nullopt, "", true);
    controller->addHost("127.0.3.21", std::nullopt, "", false);
    ASSERT_EQ(state().rows.size(), 2u);
    EXPECT_TRUE(state().rows[0].showVolume);
    EXPECT_EQ(state().rows[0].heightPt, 78);
    EXPECT_EQ(state().heightPt, 348 + 2 * 78 + 6);
    EXPECT_EQ(state().rows[0].gain, 100) << "no device id known: full volume";

    // Turning sound off is stored and reaches the session. Each row drops its volume control, so
    // its height goes from 78 to 46: 348 + 2 * 46 + 6 = 446.
    controller->audioToggled();
    EXPECT_EQ(settings->getBool(VolumeStore::kAudioEnabledKey), false);
    EXPECT_FALSE(session->state().audioEnabled.get());
    for (const auto& row : state().rows) {
        EXPECT_FALSE(row.showVolume);
        EXPECT_EQ(row.heightPt, 46);
    }
    EXPECT_EQ(state().heightPt, 348 + 2 * 46 + 6);
    EXPECT_EQ(state().audioTip, L10n::tr("sound_unmute"));
    controller->audioToggled();
    EXPECT_EQ(state().rows[1].heightPt, 78);

    // Each fit mode, with the string stored for it and the key of the status it shows. The loop
    // ends on fit, so the final tint checks apply to that mode.
    const struct {
        DisplayFitMode mode;
        const char* stored;
        const char* status;
    } fits[] = {{DisplayFitMode::fill, "fill", "display_zoom"},
                {DisplayFitMode::stretch, "stretch", "display_stretch"},
                {DisplayFitMode::fit, "fit", "display_default"}};
    for (const auto& f : fits) {
        controller->setFitMode(f.mode);
        EXPECT_EQ(settings->getString("telvoria.displayFit"), f.stored);
        EXPECT_EQ(view.last.status, L10n::tr(f.status));
        EXPECT_EQ(state().fitMode, f.mode);
    }
    EXPECT_EQ(state().fit.tint, Tint::accent);
    EXPECT_EQ(state().zoom.tint, Tint::tertiary);
}

TEST_F(TrayFixture, ARequiredUpdateBlocksStartAndAnAvailableOneAddsTheHint) {
    ScriptedUpdates scripted;
    // Must come before makeController, which wires whatever updateSource points at into the
    // controller.
    updateSource = &scripted;
    makeController("");
    controller->launch("", "");
    controller->addHost("127.0.3.22", std::nullopt, "", true);
    // One row with sound: 348 + 78. The update hint raises the base to 370.
    EXPECT_EQ(state().heightPt, 348 + 78);

    scripted.available = true;
    scripted.version = "0.2.0";
    Q_EMIT scripted.updateAvailableChanged();
    EXPECT_TRUE(state().updateHintVisible);
    EXPECT_EQ(state().updateHintTitle, L10n::format("update_available_version", {"0.2.0"}));
    EXPECT_EQ(state().heightPt, 370 + 78);

    // A required update hides the hint, disables Start in red, and turns a press of Start into one
    // update check instead of a run.
    scripted.required = true;
    Q_EMIT scripted.updateRequiredChanged();
    EXPECT_FALSE(state().updateHintVisible) << "a required update replaces the hint";
    EXPECT_EQ(view.last.status, L10n::tr("update_blocks_start"));
    EXPECT_FALSE(state().start.enabled);
    EXPECT_EQ(state().start.tint, Tint::red);
    controller->toggleStream();
    EXPECT_EQ(scripted.checks, 1);
    EXPECT_FALSE(running());
}
