// UpdateController in simulated time with a double of the updater: the
// available and required flags and their signals, the critical alert, the
// deferral of an installation to the session's end, and the user's check
// queued while the updater is busy.

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "app/UpdateController.h"
#include "core/SimulatedTime.h"
#include "support/LogCapture.h"

using namespace telvoria;

namespace {

// Records what the controller asks of the updater: each start call with the delegate handed in,
// and each user check. The busy flag is the whole answer to canCheckForUpdates, so a test makes
// the updater refuse a check by setting it. The delegate is held as a weak_ptr and so does not
// keep the controller alive.
class FakeUpdater final : public Updater {
public:
    void start(std::weak_ptr<UpdaterDelegate> d) override {
        ++starts;
        delegate = std::move(d);
    }
    bool canCheckForUpdates() const override { return !busy; }
    void checkForUpdatesByUser() override { ++userChecks; }

    std::weak_ptr<UpdaterDelegate> delegate;
    bool busy = false;
    int starts = 0;
    int userChecks = 0;
};

// Counts required-update alerts and records every updates-off reason in the order shown.
// askInstallNow answers from a scripted queue.
class FakeAlerts final : public UpdateAlerts {
public:
    void showUpdateRequired() override { ++requiredShown; }
    void showUpdatesOff(UpdatesOff why) override { offShown.push_back(why); }
    std::vector<UpdatesOff> offShown;
    // Each prompt consumes one scripted answer. An empty queue means install now, so a test that
    // scripts nothing gets immediate installation; with {false, false}, the first two prompts
    // defer and a third would install.
    bool askInstallNow() override {
        ++deferPrompts;
        const bool now = answers.empty() ? true : answers.front();
        if (!answers.empty()) answers.pop_front();
        return now;
    }
    int requiredShown = 0;
    int deferPrompts = 0;
    std::deque<bool> answers;  // true: install now
};

// The version stays "0.9.0" for every item, so the changes counted in the first test come only
// from displayVersion and the critical flag.
FeedItem release(const std::string& displayVersion, bool critical = false) {
    FeedItem item;
    item.version = "0.9.0";
    item.displayVersion = displayVersion;
    item.critical = critical;
    return item;
}

class UpdateControllerTest : public ::testing::Test {
protected:
    // The main queue belongs to simulated time, so nothing the controller posts runs until a test
    // drains it. observeSessionStop only stores handlers; sessionStops() replays them later, and
    // the vector's size shows how often the controller registered.
    UpdateControllerTest() {
        UpdateController::Environment env;
        env.mainQueue = main;
        env.updater = updater;
        env.alerts = alerts;
        env.bringToFront = [this] { ++broughtToFront; };
        env.observeSessionStop = [this](std::function<void()> handler) { sessionStopHandlers.push_back(handler); };
        controller = UpdateController::create(env);
        QObject::connect(controller.get(), &UpdateSource::updateAvailableChanged, [this] { ++availableSignals; });
        QObject::connect(controller.get(), &UpdateSource::updateRequiredChanged, [this] { ++requiredSignals; });
    }
    // The session predicate reads the fixture's flag through this, so a test can flip
    // sessionRunning after start and the controller sees the value at the moment it asks.
    void start() {
        main->post([this] { controller->start([this] { return sessionRunning; }); });
        time->runUntilIdle();
    }
    // Posts and drains, so f and anything it posts in turn have run before this returns.
    void onMain(std::function<void()> f) {
        main->post(std::move(f));
        time->runUntilIdle();
    }
    // The flag falls before the handlers run, so a handler that asks whether a session runs sees
    // it ended. Handlers are never removed, so a second call replays the same ones.
    void sessionStops() {
        sessionRunning = false;
        onMain([this] {
            for (auto& h : sessionStopHandlers) h();
        });
    }

    // Declaration order matters: main is built from time, and both exist before the constructor
    // body creates the controller.
    std::shared_ptr<SimulatedTime> time = SimulatedTime::create();
    TaskQueuePtr main = time->createQueue("main");
    std::shared_ptr<FakeUpdater> updater = std::make_shared<FakeUpdater>();
    std::shared_ptr<FakeAlerts> alerts = std::make_shared<FakeAlerts>();
    std::shared_ptr<UpdateController> controller;
    std::vector<std::function<void()>> sessionStopHandlers;
    bool sessionRunning = false;
    int broughtToFront = 0;
    int availableSignals = 0;
    int requiredSignals = 0;
};

}  // namespace

TEST_F(UpdateControllerTest, AvailableFlagFollowsFoundAndNotFoundWithOneSignalPerChange) {
    start();
    ASSERT_EQ(updater->starts, 1);
    // Reports may come from the updater's own thread: nothing changes until
    // the main queue runs them.
    std::thread([&] { controller->updaterDidFindValidUpdate(release(" 0.9 \n")); }).join();
    // The report from the other thread is only posted; the flag stays false until the queue is
    // drained.
    EXPECT_FALSE(controller->updateAvailable());
    time->runUntilIdle();
    EXPECT_TRUE(controller->updateAvailable());
    // Surrounding blanks are trimmed: " 0.9 \n" is stored as "0.9", so the later "0.9" is no
    // change.
    EXPECT_EQ(controller->availableVersion(), "0.9");
    EXPECT_EQ(availableSignals, 1);

    controller->updaterDidFindValidUpdate(release("0.9"));
    time->runUntilIdle();
    EXPECT_EQ(availableSignals, 1) << "the same version again is no change";
    controller->updaterDidFindValidUpdate(release("1.0"));
    time->runUntilIdle();
    EXPECT_EQ(availableSignals, 2);
    EXPECT_EQ(controller->availableVersion(), "1.0");

    // A blank version stores none (the hint then shows the plain text), and
    // is a change from "1.0".
    controller->updaterDidFindValidUpdate(release(" \t\n"));
    time->runUntilIdle();
    EXPECT_EQ(availableSignals, 3);
    // A blank version becomes empty, so the third signal counts the move from "1.0" to none.
    EXPECT_EQ(controller->availableVersion(), "");
    controller->updaterDidFindValidUpdate(release(""));
    time->runUntilIdle();
    EXPECT_EQ(availableSignals, 3) << "both absent counts as the same";

    // An error clears the flag as "up to date" does; the second report finds
    // nothing to clear.
    test::LogCapture log;
    // An error clears the flag just as "up to date" does, giving the fourth signal and a log line
    // naming the kind and the message.
    controller->updaterDidNotFindUpdate(UpdateError{UpdateError::Kind::network, "no route"});
    time->runUntilIdle();
    EXPECT_FALSE(controller->updateAvailable());
    EXPECT_EQ(availableSignals, 4);
    controller->updaterDidNotFindUpdate(std::nullopt);
    time->runUntilIdle();
    EXPECT_EQ(availableSignals, 4);
    EXPECT_TRUE(log.contains("check failed (network): no route"));
    EXPECT_TRUE(log.contains("is up to date"));
    EXPECT_FALSE(controller->updateRequired());
}

TEST_F(UpdateControllerTest, ACriticalReleaseIsRequiredOnceEvenDuringASession) {
    start();
    sessionRunning = true;
    controller->updaterDidFindValidUpdate(release("0.9", true));
    time->runUntilIdle();
    EXPECT_TRUE(controller->updateRequired());
    EXPECT_EQ(requiredSignals, 1);
    EXPECT_EQ(alerts->requiredShown, 1);
    // The fake alert returns at once, so the check that follows its dismissal has already run by
    // the time the queue is idle.
    EXPECT_EQ(updater->userChecks, 1) << "dismissing the alert starts the check that offers the installation";
    EXPECT_TRUE(sessionRunning) << "the alert never stops the session";

    // Both reports are queued before one drain: a second critical release and then "up to date"
    // neither raise the alert again nor clear the required flag.
    controller->updaterDidFindValidUpdate(release("0.9.1", true));
    controller->updaterDidNotFindUpdate(std::nullopt);
    time->runUntilIdle();
    EXPECT_EQ(alerts->requiredShown, 1);
    EXPECT_EQ(requiredSignals, 1);
    EXPECT_TRUE(controller->updateRequired()) << "a required update stays required until installed";
}

TEST_F(UpdateControllerTest, AnInstallationDuringASessionWaitsForConsentOrForTheSessionsEnd) {
    start();
    int installs = 0;

    // No session: the updater proceeds on its own, no alert.
    EXPECT_FALSE(controller->updaterShouldPostponeInstall([&] { ++installs; }));
    // With no session the call returns false and the controller never runs the callback, so
    // installs stays at 0 until the consented case.
    time->runUntilIdle();
    EXPECT_EQ(alerts->deferPrompts, 0);

    // During a session: taken in charge, and "install now" runs at once.
    sessionRunning = true;
    alerts->answers = {true};
    EXPECT_TRUE(controller->updaterShouldPostponeInstall([&] { ++installs; }));
    EXPECT_EQ(alerts->deferPrompts, 0) << "the prompt runs on the main queue, after the answer";
    time->runUntilIdle();
    EXPECT_EQ(alerts->deferPrompts, 1);
    // installs is 1: only the call made during the session, answered "install now", ran its
    // callback.
    EXPECT_EQ(installs, 1);

    // "After the session" twice: only the latest waits, the observer is
    // registered once, and it runs once at the next stop.
    int first = 0, latest = 0;
    // Each deferral consumes one false answer, so both calls choose "after the session".
    alerts->answers = {false, false};
    EXPECT_TRUE(controller->updaterShouldPostponeInstall([&] { ++first; }));
    time->runUntilIdle();
    EXPECT_TRUE(controller->updaterShouldPostponeInstall([&] { ++latest; }));
    time->runUntilIdle();
    // One registration despite two deferrals: the later callback replaces the earlier one instead
    // of adding a second observer.
    EXPECT_EQ(sessionStopHandlers.size(), 1u);
    EXPECT_TRUE(controller->hasPendingInstall());
    EXPECT_EQ(first + latest, 0) << "nothing installs while the session runs";

    // The single stored handler runs the latest callback only; first stays 0 because it was
    // replaced.
    sessionStops();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(latest, 1);
    EXPECT_FALSE(controller->hasPendingInstall());
    // The replayed handler finds nothing pending, so latest stays 1.
    sessionStops();
    EXPECT_EQ(latest, 1);
}

TEST_F(UpdateControllerTest, AUserCheckWaitsForABusyUpdaterAndNothingHappensBeforeStart) {
    // Before start, updater->starts is 0; the check only brings the window forward.
    onMain([&] { controller->checkForUpdates(); });
    EXPECT_EQ(broughtToFront, 1);
    EXPECT_EQ(updater->userChecks, 0) << "before start only the window comes forward";

    start();
    test::LogCapture log;
    // canCheckForUpdates now returns false, so the next check is queued rather than sent.
    updater->busy = true;
    onMain([&] { controller->checkForUpdates(); });
    EXPECT_EQ(updater->userChecks, 0);
    EXPECT_TRUE(controller->hasPendingUserCheck());
    EXPECT_TRUE(log.contains("queued"));

    // A cycle that ends with the updater still busy keeps the check waiting.
    controller->updaterDidFinishCycle();
    // The cycle ends with busy still true, so the queued check stays pending.
    time->runUntilIdle();
    EXPECT_EQ(updater->userChecks, 0);

    updater->busy = false;
    controller->updaterDidFinishCycle();
    time->runUntilIdle();
    // The first finished cycle with a free updater sends the queued check and clears it.
    EXPECT_EQ(updater->userChecks, 1);
    EXPECT_FALSE(controller->hasPendingUserCheck());
    controller->updaterDidFinishCycle();
    time->runUntilIdle();
    EXPECT_EQ(updater->userChecks, 1) << "the queued check runs once";

    // With the updater free and nothing queued, the check goes straight through.
    onMain([&] { controller->checkForUpdates(); });
    EXPECT_EQ(updater->userChecks, 2);
}

// Here the environment has no updater, only a reason. Each pass builds fresh time, a fresh queue
// and fresh alerts, so offShown holds exactly that pass's reason.
TEST(UpdateControllerWithoutUpdater, ACheckAlwaysAnswersOnScreenWhyThereAreNoUpdates) {
    for (const UpdatesOff why : {UpdatesOff::noKey, UpdatesOff::packageManager, UpdatesOff::notPortable}) {
        auto time = SimulatedTime::create();
        auto main = time->createQueue("main");
        auto alerts = std::make_shared<FakeAlerts>();
        int broughtToFront = 0;
        UpdateController::Environment env;
        env.mainQueue = main;
        env.updatesOff = why;
        env.alerts = alerts;
        env.bringToFront = [&] { ++broughtToFront; };
        auto controller = UpdateController::create(env);
        // The lambda captures locals by reference; the drain in the same pass runs it before they
        // go out of scope.
        main->post([&] {
            controller->start([] { return false; });
            controller->checkForUpdates();
        });
        time->runUntilIdle();
        EXPECT_EQ(alerts->offShown, std::vector<UpdatesOff>{why});
        EXPECT_EQ(broughtToFront, 1);
    }
}
