// The tray application's model and stores, without a session: the
// destination list rules, the panel height, the stored settings, the text
// tables and the Qt main loop.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <nlohmann/json.hpp>

#include "../core/MainLoopContract.h"
#include "app/AddressEntry.h"
#include "app/ChosenReceivers.h"
#include "app/DisplayFitStore.h"
#include "app/HostList.h"
#include "app/PanelState.h"
#include "app/QtMainLoop.h"
#include "app/StatusLine.h"
#include "core/L10n.h"
#include "session/PointerScaleStore.h"
#include "support/TestDir.h"

using namespace telvoria;
using telvoria::test::TestDir;

namespace {

// Supplies a fresh QtMainLoop to the shared MainLoopContract typed suite. The instantiation below
// runs every contract test on it under the Qt prefix.
struct QtMainLoopTraits {
    static std::shared_ptr<MainLoop> make() { return std::make_shared<QtMainLoop>(); }
};

}  // namespace

namespace telvoria::test {
INSTANTIATE_TYPED_TEST_SUITE_P(Qt, MainLoopContract, QtMainLoopTraits);
}  // namespace telvoria::test

// Placeholders are matched after trimming and regardless of case, including the localised word
// passed as the second argument. A name is hidden as an address only when it has four non-empty
// dotted parts, so "1.2.3" and "1.2.3.4.5" are kept. Names are cut to 32 characters: 20 a's plus
// 16 é's becomes 20 + 12.
TEST(HostListDisplayName, HidesPlaceholdersAndAddressesAndCutsLongNames) {
    const std::string forty(40, 'x');
    const struct {
        std::optional<std::string> raw;
        std::optional<std::string> shown;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {"   \n", std::nullopt},
        {"  unknown  ", std::nullopt},
        {"UNKNOWN", std::nullopt},
        {"tv", std::nullopt},
        {"Appareil", std::nullopt},
        {"device", std::nullopt},
        {"Téléviseur", std::nullopt},  // the localised word passed below
        {"192.168.1.20", std::nullopt},
        {"10..0.0.1", std::nullopt},  // empty parts are left out of the count
        {"1.2.3", "1.2.3"},
        {"1.2.3.4.5", "1.2.3.4.5"},
        {"Salon 1.2", "Salon 1.2"},
        {" Living room TV ", "Living room TV"},
        {"\t<b>Salon</b>\r\n\xe2\x80\xae" "VT", "<b>Salon</b>VT"},  // markup stays text; controls and bidi go
        {forty, std::string(32, 'x')},
        // 32 characters, not bytes: accented letters are kept whole.
        {std::string(20, 'a') + "éééééééééééééééé", std::string(20, 'a') + "éééééééééééé"},
    };
    // value_or gives nullopt cases a readable label in the failure message.
    for (const auto& c : cases) {
        EXPECT_EQ(HostList::displayName(c.raw, "Téléviseur"), c.shown) << c.raw.value_or("(none)");
    }
}

// A blank entry is ignored. A trimmed new address is added and selected, but it is not complete
// until a name and device id arrive. Re-adding the address with both refreshes it in place. A
// fourth entry is reported as full and leaves no trace, not even its name.
TEST(HostList, AddTrimsRefusesAFourthAndRefreshesAListedAddress) {
    HostList list;
    EXPECT_EQ(list.add("  \n", std::nullopt, "", true, "TV"), HostList::AddResult::ignored);
    EXPECT_EQ(list.add(" 10.0.0.5 \n", std::nullopt, "", true, "TV"), HostList::AddResult::added);
    EXPECT_EQ(list.targets(), std::vector<std::string>{"10.0.0.5"});
    EXPECT_TRUE(list.isSelected("10.0.0.5"));
    EXPECT_FALSE(list.isComplete("10.0.0.5"));

    EXPECT_EQ(list.add("10.0.0.5", "Salon", "dev-1", true, "TV"), HostList::AddResult::refreshed);
    EXPECT_EQ(list.targets().size(), 1u);
    EXPECT_TRUE(list.isComplete("10.0.0.5"));

    // A TV the user adds joins the TVs already chosen.
    EXPECT_EQ(list.add("10.0.0.6", std::nullopt, "", true, "TV"), HostList::AddResult::added);
    EXPECT_EQ(list.selected(), (std::set<std::string>{"10.0.0.5", "10.0.0.6"}));
    EXPECT_EQ(list.add("10.0.0.7", std::nullopt, "", false, "TV"), HostList::AddResult::added);
    EXPECT_EQ(list.add("10.0.0.8", "Fourth", "dev-4", false, "TV"), HostList::AddResult::full);
    EXPECT_EQ(list.targets().size(), 3u);
    EXPECT_FALSE(list.name("10.0.0.8"));
}

TEST(HostList, SelectionRulesIdleAndRunning) {
    HostList list;
    for (const char* host : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) list.add(host, std::nullopt, "", false, "TV");
    // prune(false) models the idle state, where a non-empty list with nothing selected gets its
    // first entry selected.
    list.prune(false);
    EXPECT_EQ(list.selected(), std::set<std::string>{"10.0.0.1"}) << "idle: a non-empty list always has a selection";

    // click reports true for a row that exists even when, idle, it refuses to drop the last
    // selection; the out-of-range click below reports false.
    EXPECT_TRUE(list.click(0, false));
    EXPECT_TRUE(list.isSelected("10.0.0.1")) << "idle: the last selection cannot be clicked away";
    list.click(2, false);
    EXPECT_EQ(list.selectedOrder(), (std::vector<std::string>{"10.0.0.1", "10.0.0.3"}));
    list.click(0, false);
    EXPECT_EQ(list.selectedOrder(), std::vector<std::string>{"10.0.0.3"});

    list.click(2, true);
    EXPECT_TRUE(list.selectedOrder().empty()) << "running: the last one can be deselected";
    list.prune(true);
    EXPECT_TRUE(list.selectedOrder().empty()) << "running: nothing is selected on its own";
    EXPECT_FALSE(list.click(3, true));

    // Removing the selected destination while idle selects the new first entry.
    list.click(1, false);
    EXPECT_TRUE(list.remove(1, false));
    EXPECT_EQ(list.targets(), (std::vector<std::string>{"10.0.0.1", "10.0.0.3"}));
    EXPECT_EQ(list.selected(), std::set<std::string>{"10.0.0.1"});
    EXPECT_FALSE(list.remove(5, false));
}

TEST(HostList, SelectOnlyPrefersTheNearestWhenListed) {
    HostList list;
    list.add("10.0.0.1", std::nullopt, "", false, "TV");
    list.add("10.0.0.2", std::nullopt, "", false, "TV");
    // A listed host becomes the only selection. An unlisted host or no host falls back to the
    // first entry.
    list.selectOnly(std::string("10.0.0.2"));
    EXPECT_EQ(list.selected(), std::set<std::string>{"10.0.0.2"});
    list.selectOnly(std::string("10.9.9.9"));
    EXPECT_EQ(list.selected(), std::set<std::string>{"10.0.0.1"});
    list.selectOnly(std::nullopt);
    EXPECT_EQ(list.selected(), std::set<std::string>{"10.0.0.1"});
}

// The panel's own message against the session's status, refreshed every
// half second: only something newer replaces the message.
TEST(StatusLine, AMessageStaysUntilSomethingNewerReplacesIt) {
    // t0 is the time the message goes up. The message holds against an unchanged status
    // indefinitely, and against a changed one within the hold.
    const MonoTime t0{100s};
    const struct {
        const char* what;
        Duration at;             // after the message went up
        const char* session;     // the session's status then
        const char* shown;
    } steps[] = {
        {"the refresh reads the same status", 500ms, "Ready", "Looking for TVs…"},
        {"the status changes within the hold", 2s, "Connecting…", "Looking for TVs…"},
        {"the status as it was, long after", 60s, "Ready", "Looking for TVs…"},
    };
    StatusLine line;
    line.showMessage("Looking for TVs…", t0, "Ready");
    for (const auto& s : steps) EXPECT_EQ(line.text(t0 + s.at, s.session), s.shown) << s.what;

    // Put up again: a status that changed since shows once the hold is over.
    line.showMessage("Picture: zoom", t0, "Ready");
    EXPECT_EQ(line.text(t0 + 3s, "Sending to the TV"), "Picture: zoom");
    // A changed status replaces the message once kMessageHold has passed. After that, the message
    // stays gone even when the status returns to the one it was posted with.
    EXPECT_EQ(line.text(t0 + StatusLine::kMessageHold, "Sending to the TV"), "Sending to the TV");
    EXPECT_EQ(line.text(t0 + 5s, "Ready"), "Ready") << "gone for good once replaced";

    line.showMessage("Select a TV first", t0, "Ready");
    line.showMessage("No TV found", t0 + 1s, "Ready");
    // A newer message replaces the old one at once, without waiting for the hold. clearMessage
    // removes it, so the status shows immediately.
    EXPECT_EQ(line.text(t0 + 1s, "Ready"), "No TV found") << "a newer message replaces it at once";
    line.clearMessage();
    EXPECT_EQ(line.text(t0 + 1s, "Connecting…"), "Connecting…");
}

// Classification sees the trimmed text. checkBlocking lists addresses as typed, with brackets
// dropped and a zone id kept, and accepts names only when they resolve, so the localhost case
// depends on the machine's resolver.
TEST(AddressEntry, AddressesAsTheyStandNamesOnlyWhenTheyResolve) {
    using HostAddress::Kind;
    const struct {
        const char* typed;
        Kind kind;
        const char* host;  // what gets listed; empty when refused
    } cases[] = {
        {" 192.168.1.42\n", Kind::ipv4, "192.168.1.42"},
        {"fe80::1", Kind::ipv6, "fe80::1"},
        {"[2001:db8::7]", Kind::ipv6, "2001:db8::7"},
        {"fe80::1%eth0", Kind::ipv6, "fe80::1%eth0"},
        {"localhost", Kind::hostName, "localhost"},
        {"tv-salon.invalid", Kind::hostName, ""},  // well formed, never resolves
        {"hello world!", Kind::invalid, ""},
        {"300.1.2.3", Kind::invalid, ""},
        {"-tv.local", Kind::invalid, ""},
        {"tv..local", Kind::invalid, ""},
        {"", Kind::invalid, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HostAddress::classify(HostList::trimmed(c.typed)), c.kind) << c.typed;
        const auto checked = AddressEntry::checkBlocking(c.typed);
        // An empty expected host marks a refused entry, for which only the presence of an error is
        // checked.
        if (*c.host) {
            EXPECT_FALSE(checked.error) << c.typed << ": " << checked.error.value_or("");
            EXPECT_EQ(checked.host, c.host);
        } else {
            EXPECT_TRUE(checked.error) << c.typed;
        }
    }
}

// Height is 348, or 370 with the update hint. Each row adds 78 with sound on and 46 without, with
// 6 between rows, and an empty list counts as one row. The total is capped at 620: five rows with
// everything on would reach 370 + 390 + 24 = 784.
TEST(PanelMetrics, HeightFollowsRowsSoundAndUpdateHint) {
    const struct {
        size_t hosts;
        bool audio;
        bool hint;
        int height;
    } cases[] = {
        {0, false, false, 348 + 46},
        {1, false, false, 348 + 46},
        {0, true, false, 348 + 78},
        {0, false, true, 370 + 46},
        {1, true, true, 370 + 78},
        {2, false, false, 348 + 2 * 46 + 6},
        {3, true, false, 348 + 3 * 78 + 2 * 6},
        {3, true, true, 370 + 3 * 78 + 2 * 6},
        {5, true, true, 620},
        {1000, true, false, 620},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PanelMetrics::panelHeight(c.hosts, c.audio, c.hint), c.height)
            << c.hosts << " rows, audio " << c.audio << ", hint " << c.hint;
    }
}

// Stored fit strings must match exactly, so "Fill", "zoom" and a number fall back to fit. Pointer
// scale is clamped: 0.5 reads as 1.0 and 3.0 as 2.5. setMode writes through, so a fresh store on
// the same file reads it.
TEST(Stores, FitAndPointerScaleFallBackAndClamp) {
    TestDir dir("app-stores");
    auto settings = std::make_shared<SettingsStore>(dir / "settings.json");
    DisplayFitStore fit(settings);
    PointerScaleStore scale(settings);
    EXPECT_EQ(fit.mode(), DisplayFitMode::fit);
    EXPECT_FLOAT_EQ(scale.scale(), 1.0f);
    for (const auto& [raw, mode] : std::vector<std::pair<nlohmann::json, DisplayFitMode>>{
             {"fill", DisplayFitMode::fill}, {"stretch", DisplayFitMode::stretch}, {"zoom", DisplayFitMode::fit},
             {"Fill", DisplayFitMode::fit}, {42, DisplayFitMode::fit}}) {
        settings->set(DisplayFitStore::kKey, raw);
        EXPECT_EQ(fit.mode(), mode) << raw;
    }
    for (const auto& [stored, read] : std::vector<std::pair<double, float>>{{0.5, 1.0f}, {3.0, 2.5f}, {1.7, 1.7f}}) {
        settings->set(PointerScaleStore::kKey, stored);
        EXPECT_FLOAT_EQ(scale.scale(), read) << stored;
    }
    fit.setMode(DisplayFitMode::stretch);
    EXPECT_EQ(SettingsStore(dir / "settings.json").stringOr(DisplayFitStore::kKey, ""), "stretch");
}

// A scan selects on its own only when it has a single answer or finds a receiver chosen before. A
// remembered device id matches at any address; without an id, the address must match. A different
// id on Salon's address is a stranger.
TEST(ChosenReceivers, AScanSelectsByItselfOnlyTheOneAnswerOrAReceiverChosenBefore) {
    TestDir dir("app-chosen");
    SettingsStore settings(dir / "settings.json");
    ChosenReceivers::remember(settings, {{"10.0.0.5", "tv-salon"}, {"10.0.0.9", ""}});
    const DiscoveredReceiver salon{"10.0.0.5", "Salon", "tv-salon"};
    const DiscoveredReceiver salonElsewhere{"10.0.0.6", "Salon", "tv-salon"};  // the device moved
    const DiscoveredReceiver noId{"10.0.0.9", "Cuisine", ""};
    const DiscoveredReceiver stranger{"10.0.0.7", "<b>TV</b>", "tv-other"};
    const DiscoveredReceiver strangerOnSalonsAddress{"10.0.0.5", "Salon", "tv-forged"};
    const struct {
        const char* name;
        std::vector<DiscoveredReceiver> answeredInOrder;
        std::optional<std::string> selected;
    } cases[] = {
        {"one answer, never chosen", {stranger}, "10.0.0.7"},
        {"a stranger answers first", {stranger, salon}, "10.0.0.5"},
        {"chosen by device id at a new address", {stranger, salonElsewhere}, "10.0.0.6"},
        {"chosen by address (no id)", {stranger, noId}, "10.0.0.9"},
        {"two strangers", {stranger, strangerOnSalonsAddress}, std::nullopt},
        {"none", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        DiscoveryResult result;
        for (const auto& r : c.answeredInOrder) {
            result.receivers.push_back(r);
            result.answerOrder.push_back(r.host);
        }
        if (!result.answerOrder.empty()) result.nearestHost = result.answerOrder.front();
        EXPECT_EQ(ChosenReceivers::scanSelection(result, settings), c.selected) << c.name;
    }
    // Remembered across runs, newest first, a bounded list.
    for (int i = 0; i < 20; ++i) ChosenReceivers::remember(settings, {{"10.1.0." + std::to_string(i), ""}});
    const SettingsStore reread(dir / "settings.json");
    EXPECT_TRUE(ChosenReceivers::contains(reread, "10.1.0.19", ""));
    EXPECT_FALSE(ChosenReceivers::contains(reread, "10.0.0.5", "tv-salon"));
    EXPECT_EQ(reread.getJson(ChosenReceivers::kKey)->size(), ChosenReceivers::kMax);
}

// Every key the panel, its dialogs, the updater and the session show has an
// English and a French text, and the French one keeps the placeholders.
TEST(L10nTables, EveryShownKeyHasBothTextsWithTheSamePlaceholders) {
    // Every key that must have a text in both languages. A key with no text comes back unchanged,
    // as the last check shows, so "text equals key" means the text is missing.
    const char* keys[] = {
        "close", "tagline", "ready", "start", "stop", "select_device", "update_blocks_start", "update_available",
        "update_available_version", "check_for_updates", "quit", "devices", "scan_network", "scan_tooltip", "add_ip",
        "add_ip_tooltip", "searching", "found_active", "found_list", "none_found", "max_devices", "add_device_title",
        "add_device_info", "add", "cancel", "device", "tip_click_select", "tip_selected_click", "tip_active_click",
        "tip_inactive_click", "extend_mac_screen", "extend_silicon_only_tip", "active", "remove", "remove_from_list",
        "mute", "unmute", "display", "fit_default", "fit_default_tip", "fit_zoom", "fit_zoom_tip", "fit_stretch",
        "fit_stretch_tip", "display_default", "display_zoom", "display_stretch", "pointer", "pointer_size",
        "pointer_size_tip", "cursor_scale_title", "cursor_scale_hint", "cursor_scale_value_tip",
        "cursor_scale_default_tip", "pointer_mac_size", "pointer_tv_scale", "sound", "sound_tip", "sound_mute",
        "sound_unmute", "sound_needs_macos13", "move_to_apps_title", "move_to_apps_body", "move_to_apps_ok",
        "move_to_apps_later", "move_to_apps_failed", "update_required_title", "update_required_body", "update_now",
        "update_ready_title", "update_ready_body", "update_install_now", "update_install_after_session",
        "status_connecting", "status_connecting_host", "status_sending", "status_sending_n", "status_paused",
        "status_not_answering", "status_preempted", "status_error", "status_screen_perm", "status_mire_error",
        "status_protected", "status_protected_blocked", "status_protected_stopped", "tv_update_needed_title",
        "tv_update_needed_body", "quit_confirm_title", "quit_confirm_body", "keep_open"};
    // Only these keys carry the {0} placeholder; every other text must lack it in both languages.
    const std::vector<std::string> withArgument = {
        "update_available_version", "found_active", "found_list", "max_devices", "cursor_scale_value_tip",
        "pointer_tv_scale", "status_connecting_host", "status_sending_n", "status_not_answering", "status_error",
        "tv_update_needed_body"};
    for (const char* key : keys) {
        for (auto language : {L10n::Language::english, L10n::Language::french}) {
            const std::string text = L10n::tr(key, language);
            EXPECT_NE(text, key) << key << " has no text";
            const bool takesArgument =
                std::find(withArgument.begin(), withArgument.end(), key) != withArgument.end();
            EXPECT_EQ(text.find("{0}") != std::string::npos, takesArgument) << key << ": " << text;
        }
        // These two keys are allowed to read the same in English and French.
        if (std::string(key) != "device" && std::string(key) != "fit_zoom") {
            EXPECT_NE(L10n::tr(key, L10n::Language::english), L10n::tr(key, L10n::Language::french))
                << key << " is not translated";
        }
    }
    EXPECT_EQ(L10n::tr("no_such_key_anywhere"), "no_such_key_anywhere");
}
