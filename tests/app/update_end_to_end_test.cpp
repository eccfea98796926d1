// The whole update of a portable copy: the updater reads a real feed over
// HTTPS (local server), downloads and verifies a signed tarball, and with
// the user's consent swaps the new tree in and restarts into it; during a
// session the installation waits for the session's end. The schedule runs
// in simulated time; the network and the disk are real.

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/wait.h>

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <fstream>

#include "app/UpdateController.h"
#include "core/SimulatedTime.h"
#include "support/LogCapture.h"
#include "support/TestDir.h"
#include "support/TreeHash.h"
#include "update/HttpsTestServer.h"
#include "update/PortableInstaller.h"
#include "update/SignatureCheck.h"
#include "update/SelfUpdater.h"

using namespace telvoria;
using namespace telvoria::test;
namespace fs = std::filesystem;

namespace {

// A portable tree of `version` whose program writes "<label> <arguments>"
// to $MARKER.
void makeTree(const fs::path& root, const std::string& label, const std::string& version) {
    // The lib file's content is the label, which tests read to tell which tree is installed. The
    // script echoes the label and its arguments, so a restart shows which program ran and with
    // what.
    fs::create_directories(root / "bin");
    fs::create_directories(root / "lib");
    fs::create_directories(root / "share/telvoria");
    // The installer compares this version with the signed one; the mismatched-tree case writes
    // "0.8.0" here.
    std::ofstream(root / PortableInstaller::kMarkerPath) << "product=telvoria\nversion=" << version << "\n";
    std::ofstream(root / "lib/libtelvoria-stand-in.so") << label;
    std::ofstream(root / "bin/telvoria") << "#!/bin/sh\necho \"" << label << " $*\" > \"$MARKER\"\n";
    // Adds owner read, write and execute so the script can run directly.
    fs::permissions(root / "bin/telvoria", fs::perms::owner_all, fs::perm_options::add);
}

// sodium_base64_ENCODED_LEN counts the terminating NUL, so the buffer is one byte over and the
// last byte is cut. A 32-byte key gives 4*((32+2)/3)+1 = 45, trimmed to 44.
std::string base64(const unsigned char* data, size_t n) {
    std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

// Logs each step the updater shows, as strings in order. askInstall always agrees;
// askSystemInstall always declines.
class RecordingDriver final : public UpdaterUserDriver {
public:
    void showChecking() override { shown.push_back("checking"); }
    void showDownloading(const FeedItem&) override { shown.push_back("downloading"); }
    void showUpToDate() override { shown.push_back("up to date"); }
    void showFailure(const UpdateError& e) override { shown.push_back("failure: " + e.message); }
    void dismiss() override {}
    bool askInstall(const FeedItem&) override {
        shown.push_back("ready");
        return true;
    }
    bool askSystemInstall(const FeedItem&, const std::string&) override { return false; }
    std::vector<std::string> shown;
};

// Answers every prompt with the fixed installNow value and counts the prompts.
class ScriptedAlerts final : public UpdateAlerts {
public:
    void showUpdateRequired() override {}
    void showUpdatesOff(UpdatesOff) override {}
    bool askInstallNow() override {
        ++prompts;
        return installNow;
    }
    bool installNow = true;
    int prompts = 0;
};

// What a case may change in the published release.
struct Release {
    std::string treeVersion = "0.9.0";  // what the tarball's marker says
    std::string extraMember;            // a further member, as a path inside the top directory
    // Applied with chmod to the extra file, so tar records it; the set-uid case uses 04755.
    mode_t extraMode = 0644;
    // Goes into the published feed. alterSigned changes only the copies that are signed, so any
    // real change makes the signature cover values other than those the feed shows.
    std::string feedVersion = "0.9.0";
    bool feedCritical = false;
    std::function<void(FeedItem&, FeedDownload&)> alterSigned = [](FeedItem&, FeedDownload&) {};
};

class UpdateEndToEnd : public ::testing::Test {
protected:
    // sodium_init must succeed before any other sodium call. Each test gets a fresh key pair; its
    // public half is the key the updater trusts. The old tree, labelled "old" at 0.1.0, sits under
    // apps/, and the feed is published before the updater exists so the first check finds it.
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        crypto_sign_keypair(publicKey_, secretKey_);
        server_ = std::make_unique<HttpsTestServer>(dir_ / "server", "127.0.0.1");
        root_ = dir_ / "apps/telvoria-0.1.0-linux-x86_64";
        makeTree(root_, "old", "0.1.0");
        publishRelease();

        SelfUpdater::Environment env;
        env.mainQueue = main_;
        env.worker = time_->createQueue("update");
        env.config.feedUrl = server_->url("linux/appcast.xml");
        env.config.publicKeyBase64 = base64(publicKey_, sizeof publicKey_);
        env.config.runningVersion = "0.1.0";
        env.config.caFile = server_->caFile();
        // Downloads land here; the first test expects it empty after an installation.
        env.config.tempRoot = dir_ / "tmp";
        fs::create_directories(env.config.tempRoot);
        env.driver = driver_;
        env.portableRoot = root_;
        // Records the executable instead of replacing the process, so the test keeps running and
        // can start it later in a child.
        env.relaunch = [this](const fs::path& exe) { relaunchedInto_ = exe; };
        updater_ = SelfUpdater::create(env);

        UpdateController::Environment cenv;
        cenv.mainQueue = main_;
        cenv.updater = updater_;
        cenv.alerts = alerts_;
        cenv.observeSessionStop = [this](std::function<void()> h) { sessionStopHandlers_.push_back(h); };
        controller_ = UpdateController::create(cenv);
        // Runs on the main queue and is drained; the first scheduled check then falls between 9
        // and 11 simulated seconds.
        main_->post([this] { controller_->start([this] { return sessionRunning_; }); });
        time_->runUntilIdle();
    }

    void publishRelease() { publishRelease(Release{}); }
    // The tree is always named 0.9.0 and labelled "new 0.9.0"; only its marker version and the
    // extra member vary by case.
    void publishRelease(const Release& release) {
        const fs::path staging = dir_ / "release";
        // Cleared each time so an extra member from an earlier case does not linger in the next
        // tarball.
        fs::remove_all(staging);
        makeTree(staging / "telvoria-0.9.0-linux-x86_64", "new 0.9.0", release.treeVersion);
        const fs::path tarball = server_->www() / "telvoria-0.9.0-linux-x86_64.tar.gz";
        fs::create_directories(server_->www() / "linux");
        std::string command = "tar -czf '" + tarball.string() + "' -C '" + staging.string() + "' telvoria-0.9.0-linux-x86_64";
        if (!release.extraMember.empty()) {
            std::ofstream(staging / "extra") << "escaped";
            ::chmod((staging / "extra").c_str(), release.extraMode);
            // --transform renames the member "extra" to a path inside the top directory, so
            // "../../escaped" yields a member whose path climbs out of the tree.
            command += " --transform 's|^extra$|telvoria-0.9.0-linux-x86_64/" + release.extraMember + "|' extra";
        }
        // A failing tar stops SetUp or the case before anything is published.
        ASSERT_EQ(std::system(command.c_str()), 0);
        const std::string bytes = readFile(tarball);
        FeedItem item;
        item.version = release.feedVersion;
        item.displayVersion = "0.9";
        item.critical = release.feedCritical;
        FeedDownload download;
        // length and sha256 describe the exact bytes the server serves.
        download.lengthBytes = bytes.size();
        unsigned char digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        // sodium_bin2hex writes two characters per byte plus a NUL: 32 digest bytes need 65 chars
        // for 64 hex digits.
        char hex[sizeof digest * 2 + 1];
        sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
        download.sha256Hex = hex;
        // Copies, so the feed below keeps the unaltered values while the signature covers the
        // altered ones.
        FeedItem signedItem = item;
        FeedDownload signedDownload = download;
        release.alterSigned(signedItem, signedDownload);
        const std::string statement = ReleaseStatement::text(signedItem, signedDownload);
        unsigned char signature[crypto_sign_BYTES];
        crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(statement.data()),
                             statement.size(), secretKey_);
        // The <critical/> element is present only for a critical item. The text is kept so tests
        // can republish it after replacing the feed.
        feedWithRelease_ = "<rss version=\"2.0\"><channel><item><version>" + item.version +
                           "</version><displayVersion>0.9</displayVersion>" + (item.critical ? "<critical/>" : "") +
                           "<enclosure format=\"portable\" url=\"" + server_->url("telvoria-0.9.0-linux-x86_64.tar.gz") +
                           "\" length=\"" + std::to_string(bytes.size()) + "\" sha256=\"" + download.sha256Hex +
                           "\" releaseSignature=\"" + base64(signature, sizeof signature) + "\"/></item></channel></rss>";
        server_->put("linux/appcast.xml", feedWithRelease_);
    }

    // The worker queue shares this simulated time, so the drain also runs the download and the
    // verification a check starts.
    void userChecks() {
        main_->post([this] { controller_->checkForUpdates(); });
        time_->runUntilIdle();
    }

    // Runs the restart in a child process (it replaces the process) and
    // returns what the program it started wrote.
    std::string restartInChild(const fs::path& executable) {
        // The variable is set before fork so the child inherits it and the started script writes
        // there.
        const fs::path marker = dir_ / "restarted";
        ::setenv("MARKER", marker.c_str(), 1);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // restartInto replaces the child's image; _exit(127) runs only if it returns, which
            // fails the exit-status check.
            PortableInstaller::restartInto(executable, {"--from-update"});
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::unsetenv("MARKER");
        // Exit status 0 means the started script itself ran and finished.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return readFile(marker);
    }

    TestDir dir_{"update-e2e"};
    unsigned char publicKey_[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey_[crypto_sign_SECRETKEYBYTES];
    std::unique_ptr<HttpsTestServer> server_;
    fs::path root_;
    std::string feedWithRelease_;
    // time_ is declared before main_, which is built from it.
    std::shared_ptr<SimulatedTime> time_ = SimulatedTime::create();
    TaskQueuePtr main_ = time_->createQueue("main");
    std::shared_ptr<RecordingDriver> driver_ = std::make_shared<RecordingDriver>();
    std::shared_ptr<ScriptedAlerts> alerts_ = std::make_shared<ScriptedAlerts>();
    std::shared_ptr<SelfUpdater> updater_;
    std::shared_ptr<UpdateController> controller_;
    std::vector<std::function<void()>> sessionStopHandlers_;
    bool sessionRunning_ = false;
    std::optional<fs::path> relaunchedInto_;
};

}  // namespace

TEST_F(UpdateEndToEnd, ChecksOnScheduleThenInstallsWithConsentAndRestartsIntoTheNewTree) {
    LogCapture log;
    // The hash covers apps/, so sibling trees such as a previous copy count too.
    const std::string installed = treeHash(root_.parent_path());
    time_->advance(std::chrono::seconds(9));
    EXPECT_FALSE(controller_->updateAvailable()) << "the first check waits a moment after launch";
    // Between 9 and 11 seconds after start, the first check found and verified the release without
    // installing it.
    time_->advance(std::chrono::seconds(2));
    EXPECT_TRUE(controller_->updateAvailable());
    EXPECT_EQ(controller_->availableVersion(), "0.9");
    EXPECT_EQ(treeHash(root_.parent_path()), installed) << "a background check installs nothing";
    EXPECT_TRUE(driver_->shown.empty()) << "a background check shows no window";

    // Six hours later the same release is found again: it is not fetched
    // a second time.
    time_->advance(std::chrono::hours(6));
    // Still one verification after the second check: the same release is not fetched again.
    EXPECT_EQ(log.count("signature verified"), 1u);
    EXPECT_TRUE(controller_->updateAvailable());

    // Six hours later still the feed no longer offers it: the hint goes, and
    // the release verified earlier is dropped.
    server_->put("linux/appcast.xml", "<rss version=\"2.0\"><channel></channel></rss>");
    time_->advance(std::chrono::hours(6) - std::chrono::seconds(13));  // 2 s before the third check
    EXPECT_TRUE(controller_->updateAvailable());
    // These 4 seconds cross the third check, which sees the empty feed and clears the hint.
    time_->advance(std::chrono::seconds(4));
    EXPECT_FALSE(controller_->updateAvailable());
    // The user check against the empty feed shows "up to date" and installs nothing.
    userChecks();
    EXPECT_EQ(driver_->shown, (std::vector<std::string>{"checking", "up to date"}));
    EXPECT_FALSE(relaunchedInto_);

    // Restored feed: the user check downloads, verifies, gets askInstall's yes, and with no
    // session installs and relaunches at once.
    server_->put("linux/appcast.xml", feedWithRelease_);
    driver_->shown.clear();
    userChecks();
    EXPECT_EQ(driver_->shown, (std::vector<std::string>{"checking", "downloading", "ready"}));
    ASSERT_TRUE(relaunchedInto_);
    // The relaunch target is the same path: the new tree took the old directory's name.
    EXPECT_EQ(*relaunchedInto_, root_ / "bin/telvoria");
    EXPECT_EQ(readFile(root_ / "lib/libtelvoria-stand-in.so"), "new 0.9.0");
    // Lists the sorted entries beside the installed tree; "." sorts before letters, so the
    // previous tree comes first.
    auto left = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(root_.parent_path())) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };
    EXPECT_EQ(left(), (std::vector<std::string>{"." + root_.filename().string() + ".previous", root_.filename()}))
        << "the old tree waits for the new one's start; the staging directory is gone";
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << "the download is deleted once installed";
    // The child runs the new script, which writes its label and "--from-update".
    EXPECT_EQ(restartInChild(*relaunchedInto_), "new 0.9.0 --from-update\n");
    // Confirming the start removes the previous tree, leaving only the installed one.
    PortableInstaller::confirmStarted(root_);
    EXPECT_EQ(left(), std::vector<std::string>{root_.filename()});
}

TEST_F(UpdateEndToEnd, DuringASessionTheInstallationWaitsForTheSessionsEnd) {
    const std::string installed = treeHash(root_.parent_path());
    sessionRunning_ = true;
    // The updater's own driver still agrees, but the controller's prompt answers "after the
    // session".
    alerts_->installNow = false;
    userChecks();
    EXPECT_EQ(driver_->shown, (std::vector<std::string>{"checking", "downloading", "ready"}));
    EXPECT_EQ(alerts_->prompts, 1);
    EXPECT_FALSE(relaunchedInto_);
    EXPECT_EQ(treeHash(root_.parent_path()), installed);
    bool free = false;
    // Asked on the main queue, where the controller and the updater are used.
    main_->post([&] { free = updater_->canCheckForUpdates(); });
    time_->runUntilIdle();
    EXPECT_TRUE(free) << "a deferred installation leaves the updater free";

    // One handler was registered; running it after the flag falls performs the deferred
    // installation.
    ASSERT_EQ(sessionStopHandlers_.size(), 1u);
    sessionRunning_ = false;
    main_->post([this] {
        for (auto& h : sessionStopHandlers_) h();
    });
    time_->runUntilIdle();
    ASSERT_TRUE(relaunchedInto_);
    EXPECT_EQ(readFile(root_ / "lib/libtelvoria-stand-in.so"), "new 0.9.0");
}

TEST_F(UpdateEndToEnd, EveryTamperedReleaseLeavesTheInstalledTreeByteIdentical) {
    struct Case {
        const char* name;
        Release release;
        const char* why;  // in the failure shown
    };
    // Each case is published over the last one and checked by its failure text and by an unchanged
    // hash of apps/.
    const Case cases[] = {
        {"signed old release presented as newer", {.alterSigned = [](FeedItem& i, FeedDownload&) { i.version = "0.2.0"; }}, "signature does not match"},
        {"critical flag not signed", {.feedCritical = true, .alterSigned = [](FeedItem& i, FeedDownload&) { i.critical = false; }}, "signature does not match"},
        {"statement of another file", {.alterSigned = [](FeedItem&, FeedDownload& d) { d.sha256Hex = std::string(64, '0'); }}, "signature does not match"},
        {"the tree inside is another version", {.treeVersion = "0.8.0"}, "holds version 0.8.0, not the signed 0.9.0"},
        {"a member leaves the tree", {.extraMember = "../../escaped"}, "leaves the tree"},
        {"a set-uid member", {.extraMember = "bin/helper", .extraMode = 04755}, "set-id"},
    };
    const std::string before = treeHash(root_.parent_path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        publishRelease(c.release);
        driver_->shown.clear();
        userChecks();
        EXPECT_FALSE(relaunchedInto_) << "installed";
        ASSERT_FALSE(driver_->shown.empty());
        EXPECT_TRUE(driver_->shown.back().starts_with("failure: ")) << driver_->shown.back();
        EXPECT_NE(driver_->shown.back().find(c.why), std::string::npos) << driver_->shown.back();
        // Only the second case publishes a critical flag; since its signature fails, the flag must
        // not make the update required.
        EXPECT_FALSE(controller_->updateRequired()) << "an unverified critical flag blocked sessions";
        EXPECT_EQ(treeHash(root_.parent_path()), before);
        EXPECT_FALSE(fs::exists(dir_ / "apps/../escaped"));
    }
}

TEST_F(UpdateEndToEnd, ACriticalFlagCountsOnceItsReleaseIsVerified) {
    // The feed and the signed statement agree here, so the critical flag comes through a verified
    // release.
    publishRelease({.feedCritical = true});
    // 11 seconds covers the first background check, which verifies the release and sets the
    // required flag.
    time_->advance(std::chrono::seconds(11));
    EXPECT_TRUE(controller_->updateRequired());
}

TEST_F(UpdateEndToEnd, AtQuitAReleaseThatDoesNotRunIsSwappedBackAndOneThatRunsIsKept) {
    time_->advance(std::chrono::seconds(11));  // verified in the background
    const std::string installed = treeHash(root_.parent_path());
    // The stand-in program fails without $MARKER: it does not run here.
    ::unsetenv("MARKER");
    LogCapture log;
    // With MARKER unset the new program exits with an error, so the installed tree is swapped back
    // and the hash matches again.
    main_->post([this] { updater_->installOnQuit(); });
    time_->runUntilIdle();
    EXPECT_EQ(log.count("0.9.0 does not run here"), 1u) << "it was installed, then swapped back";
    EXPECT_EQ(treeHash(root_.parent_path()), installed);

    // Six hours later brings another background check before the second attempt.
    time_->advance(std::chrono::hours(6));
    ::setenv("MARKER", (dir_ / "ran").c_str(), 1);
    main_->post([this] { updater_->installOnQuit(); });
    time_->runUntilIdle();
    ::unsetenv("MARKER");
    EXPECT_EQ(readFile(root_ / "lib/libtelvoria-stand-in.so"), "new 0.9.0");
    // The new program was run with "--version" to see that it works before it is kept.
    EXPECT_EQ(readFile(dir_ / "ran"), "new 0.9.0 --version\n");
    // After a quit installation the old tree stays beside the new one.
    EXPECT_TRUE(fs::exists(PortableInstaller::previousTree(root_))) << "kept until the new version's first launch";
}
