// The portable copy's replacement on real files: only a proven copy is
// replaced, a hostile or mislabelled tarball installs nothing, and a new
// version that does not start is swapped back. Every case ends by hashing
// the trees: where nothing may change, they are byte-identical.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TestDir.h"
#include "support/TreeHash.h"
#include "update/PortableInstaller.h"

using namespace telvoria;
using namespace telvoria::test;
namespace fs = std::filesystem;

namespace {

// A portable tree whose program runs `script`; `marker` false leaves out
// the portable-copy marker (the shape `cmake --install` makes).
void makeTree(const fs::path& root, const std::string& version, const std::string& script = "exit 0",
              bool marker = true) {
    fs::create_directories(root / "bin");
    fs::create_directories(root / "lib");
    fs::create_directories(root / "share/keyrings");
    // The keyring text includes the version, so a 0.1.0 and a 0.9.0 tree differ in this file as
    // well as in the marker.
    std::ofstream(root / "share/keyrings/user.keyring") << "the user's keys " << version;
    std::ofstream(root / "bin/telvoria") << "#!/bin/sh\n" << script << "\n";
    // The program must be executable for launchInstalled and StartConfirmation to run it.
    fs::permissions(root / "bin/telvoria", fs::perms::owner_all, fs::perm_options::add);
    if (marker) {
        fs::create_directories(root / "share/telvoria");
        std::ofstream(root / PortableInstaller::kMarkerPath) << "product=telvoria\nversion=" << version << "\n";
    }
}

// Packs `tree` under the top directory `top`, then adds the members
// `extra` (Python tarfile statements on `t`, with helpers add/link), so a
// test can write what tar itself would refuse to make.
void makeTarball(const fs::path& tarball, const fs::path& tree, const std::string& top, const std::string& extra = "") {
    // The script takes three arguments: the tarball, the tree to pack (nothing is packed when this
    // is empty) and the top name. add makes a member of any type, with data only for regular files
    // and device numbers 1, 3 for character devices. extra runs after top is set, so it can name
    // paths under it.
    const std::string script =
        "import io, sys, tarfile\n"
        "t = tarfile.open(sys.argv[1], 'w:gz')\n"
        "if sys.argv[2]: t.add(sys.argv[2], arcname=sys.argv[3])\n"
        "def add(name, kind=tarfile.REGTYPE, data=b'x', link='', mode=0o644):\n"
        "    i = tarfile.TarInfo(name); i.type = kind; i.linkname = link; i.mode = mode\n"
        "    if kind == tarfile.CHRTYPE: i.devmajor, i.devminor = 1, 3\n"
        "    if kind == tarfile.REGTYPE: i.size = len(data); t.addfile(i, io.BytesIO(data))\n"
        "    else: t.addfile(i)\n"
        "top = sys.argv[3]\n" +
        extra + "\nt.close()\n";
    const fs::path py = tarball.string() + ".py";
    std::ofstream(py) << script;
    const std::string command = "/usr/bin/python3 '" + py.string() + "' '" + tarball.string() + "' '" + tree.string() +
                                "' '" + top + "'";
    // A nonzero exit fails the test and prints the whole script.
    ASSERT_EQ(std::system(command.c_str()), 0) << script;
    fs::remove(py);
}

class PortableInstall : public ::testing::Test {
protected:
    // Every test starts from an installed 0.1.0 copy under home/Applications and an unpacked 0.9.0
    // release whose program prints new.
    void SetUp() override {
        makeTree(root_, "0.1.0");
        makeTree(release_ / kNewTop, "0.9.0", "echo new");
    }
    // Declared first because the path members below are built from it, and members initialize in
    // declaration order.
    TestDir dir_{"portable-install"};
    const std::string kNewTop = "telvoria-0.9.0-linux-x86_64";
    fs::path apps_ = dir_ / "home/Applications";
    fs::path root_ = apps_ / "telvoria-0.1.0-linux-x86_64";
    fs::path release_ = dir_ / "release";
    fs::path tarball_ = dir_ / "telvoria-0.9.0-linux-x86_64.tar.gz";
};

}  // namespace

TEST_F(PortableInstall, OnlyAProvenCopyIsEverAPortableRoot) {
    makeTree(dir_ / "home/.local", "0.1.0", "exit 0", false);                     // cmake --install --prefix ~/.local
    makeTree(dir_ / "home/telvoria-0.1.0-linux-x86_64-nomark", "0.1.0", "exit 0", false);
    makeTree(dir_ / "home/telvoria-0.1.0-linux-x86_64-renamed", "0.1.0");         // marker, but not the tarball's name
    fs::create_directories(dir_ / "home/telvoria-0.2.0-linux-x86_64/share/telvoria");
    std::ofstream(dir_ / "home/telvoria-0.2.0-linux-x86_64" / PortableInstaller::kMarkerPath) << "product=other\nversion=1\n";
    // Four trees that are not portable copies: two with no marker, one with a marker under a
    // directory not named as a release, and one whose marker names another product. Each program
    // path must give an error string.
    for (const char* notCopy : {".local", "telvoria-0.1.0-linux-x86_64-nomark", "telvoria-0.1.0-linux-x86_64-renamed",
                                "telvoria-0.2.0-linux-x86_64"}) {
        EXPECT_TRUE(std::holds_alternative<std::string>(PortableInstaller::portableRoot(dir_ / "home" / notCopy / "bin/telvoria")))
            << notCopy;
    }
    const auto proven = PortableInstaller::portableRoot(root_ / "bin/telvoria");
    ASSERT_TRUE(std::holds_alternative<fs::path>(proven)) << std::get<std::string>(proven);
    // The root is the tree two levels above bin/telvoria.
    EXPECT_EQ(std::get<fs::path>(proven), root_);
}

TEST_F(PortableInstall, WhatIsNotOneSignedProvenSafeTreeInstallsNothing) {
    struct Case {
        const char* name;
        std::string top;        // the release tree's top directory in the tarball
        std::string extra;      // further members
        std::string version = "0.9.0";  // the version the signed statement names
        bool markTarget = true;  // whether the tree being replaced proves itself
    };
    const Case cases[] = {
        {"member in the parent directory", kNewTop, "add(top + '/../../escaped')"},
        {"absolute member", kNewTop, "add('" + (dir_ / "absolute-member").string() + "')"},
        {"symbolic link out, then a file through it", kNewTop,
         "add(top + '/lib/out', tarfile.SYMTYPE, link='../../..')\nadd(top + '/lib/out/through-link')"},
        {"absolute symbolic link", kNewTop, "add(top + '/lib/etc', tarfile.SYMTYPE, link='/etc')"},
        {"hard link", kNewTop, "add(top + '/lib/hard', tarfile.LNKTYPE, link=top + '/bin/telvoria')"},
        {"device file", kNewTop, "add(top + '/lib/null', tarfile.CHRTYPE)"},
        {"fifo", kNewTop, "add(top + '/lib/fifo', tarfile.FIFOTYPE)"},
        {"set-uid program", kNewTop, "add(top + '/bin/helper', mode=0o4755)"},
        {"two top directories", kNewTop, "add('second/file')"},
        {"a top directory not named as a release", "telvoria", ""},
        {"signed version differs from the tree's", kNewTop, "", "0.9.1"},
        {"the tree to replace has no marker (~/.local)", kNewTop, "", "0.9.0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the last case strips the installed tree's marker; it is rebuilt at the end of that
        // iteration, so the fixture ends as it began.
        if (!c.markTarget) fs::remove(root_ / PortableInstaller::kMarkerPath);
        // Each case overwrites the same tarball, packing the good release tree plus that case's
        // extra members.
        makeTarball(tarball_, release_ / kNewTop, c.top, c.extra);
        // Hashing all of home covers the installed tree and any staging directory left beside it
        // under Applications.
        const std::string before = treeHash(dir_ / "home");
        LogCapture log;
        // The third argument is the version the signed statement names; the release tree's marker
        // says 0.9.0.
        auto result = PortableInstaller::install(tarball_, root_, c.version);
        ASSERT_TRUE(std::holds_alternative<UpdateError>(result)) << "installed";
        EXPECT_EQ(std::get<UpdateError>(result).kind, UpdateError::Kind::install);
        EXPECT_EQ(treeHash(dir_ / "home"), before) << std::get<UpdateError>(result).message;
        // These targets lie under dir_, outside home, so the tree hash alone would not show a
        // member written there.
        EXPECT_FALSE(fs::exists(dir_ / "escaped"));
        EXPECT_FALSE(fs::exists(dir_ / "absolute-member"));
        EXPECT_FALSE(fs::exists(dir_ / "through-link"));
        if (!c.markTarget) makeTree(root_, "0.1.0");
    }
}

TEST_F(PortableInstall, TheOldTreeStaysUntilTheNewOneStartsAndComesBackWhenItDoesNot) {
    makeTarball(tarball_, release_ / kNewTop, kNewTop);
    // The old tree's hash before anything changes, compared later with both the kept copy and the
    // restored tree.
    const std::string original = treeHash(root_);

    // A new version that ends without confirming: the old tree is back,
    // byte for byte.
    auto installed = PortableInstaller::install(tarball_, root_, "0.9.0");
    ASSERT_TRUE(std::holds_alternative<fs::path>(installed)) << std::get<UpdateError>(installed).message;
    // After install the new tree is in place at root_, while the old one is kept at previousTree.
    EXPECT_EQ(readFile(root_ / PortableInstaller::kMarkerPath), "product=telvoria\nversion=0.9.0\n");
    EXPECT_EQ(treeHash(PortableInstaller::previousTree(root_)), original) << "the old tree is kept whole";
    // The new program prints and exits without writing to the start descriptor, so launch reports
    // exited and the old tree is swapped back.
    EXPECT_EQ(PortableInstaller::launchInstalled(root_, {}, std::chrono::seconds(20)),
              StartConfirmation::Outcome::exited);
    EXPECT_EQ(treeHash(root_), original);
    EXPECT_FALSE(fs::exists(PortableInstaller::previousTree(root_)));

    // One that confirms: it runs on, and its own confirmation at launch
    // removes the old tree.
    makeTree(release_ / kNewTop, "0.9.0", "printf x > /proc/self/fd/$TELVORIA_STARTED_FD");
    makeTarball(tarball_, release_ / kNewTop, kNewTop);
    installed = PortableInstaller::install(tarball_, root_, "0.9.0");
    ASSERT_TRUE(std::holds_alternative<fs::path>(installed)) << std::get<UpdateError>(installed).message;
    const std::string updated = treeHash(root_);
    EXPECT_EQ(PortableInstaller::launchInstalled(root_, {}, std::chrono::seconds(20)),
              StartConfirmation::Outcome::started);
    EXPECT_EQ(treeHash(root_), updated);
    // A started launch alone does not remove the old tree; it stays until confirmStarted is
    // called.
    EXPECT_TRUE(fs::exists(PortableInstaller::previousTree(root_)));
    PortableInstaller::confirmStarted(root_);
    EXPECT_FALSE(fs::exists(PortableInstaller::previousTree(root_)));
    EXPECT_EQ(treeHash(root_), updated);
    std::vector<std::string> left;
    // Only the installed tree remains in Applications, so the staging and previous trees were both
    // removed.
    for (const auto& e : fs::directory_iterator(apps_)) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{root_.filename()}) << "no staging directory is left";
}

TEST_F(PortableInstall, NeitherPathNorTarOptionsChooseWhatUnpacks) {
    makeTarball(tarball_, release_ / kNewTop, kNewTop);
    // A tar early in $PATH, and options that would rename every member.
    fs::create_directories(dir_ / "fake-bin");
    // The fake tar only touches a file, so if it ran, that would show even when install succeeds.
    std::ofstream(dir_ / "fake-bin/tar") << "#!/bin/sh\ntouch '" << (dir_ / "fake-tar-ran").string() << "'\nexit 0\n";
    fs::permissions(dir_ / "fake-bin/tar", fs::perms::owner_all);
    const std::string path = (dir_ / "fake-bin").string() + ":" + std::getenv("PATH");
    ScopedEnv pathEnv("PATH", path.c_str());
    // GNU tar reads TAR_OPTIONS from the environment; this transform would unpack bin/telvoria as
    // bin/other.
    ScopedEnv options("TAR_OPTIONS", "--transform=s|bin/telvoria|bin/other|");
    auto installed = PortableInstaller::install(tarball_, root_, "0.9.0");
    ASSERT_TRUE(std::holds_alternative<fs::path>(installed)) << std::get<UpdateError>(installed).message;
    EXPECT_FALSE(fs::exists(dir_ / "fake-tar-ran"));
    // The program holds the new release's text, so neither the fake tar nor the transform took
    // part.
    EXPECT_EQ(readFile(root_ / "bin/telvoria"), "#!/bin/sh\necho new\n");
}

TEST(StartConfirmation, OnlyTheByteCountsAndAProgramThatHangsIsKilled) {
    TestDir dir("start-confirmation");
    struct Case {
        const char* script;
        StartConfirmation::Outcome outcome;
    } cases[] = {
        {"printf x > /proc/self/fd/$TELVORIA_STARTED_FD", StartConfirmation::Outcome::started},
        {"exit 0", StartConfirmation::Outcome::exited},
        {"exec sleep 30", StartConfirmation::Outcome::timedOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const fs::path program = dir / "program";
        fs::remove(program);
        std::ofstream(program) << "#!/bin/sh\n" << c.script << "\n";
        fs::permissions(program, fs::perms::owner_all);
        const auto began = std::chrono::steady_clock::now();
        // 1.5 s is the wait for the confirming byte: printf gives started, a plain exit gives
        // exited, and sleep 30 outlasts the wait.
        EXPECT_EQ(StartConfirmation::launch(program, {}, std::chrono::milliseconds(1500)), c.outcome);
        // Ten seconds is well under sleep's 30 s, so launch did not wait for the sleeping program
        // to end.
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    }
    // A program that does not exist is told apart from one that exits.
    EXPECT_EQ(StartConfirmation::launch(dir / "missing", {}, std::chrono::seconds(1)),
              StartConfirmation::Outcome::cannotStart);
}
