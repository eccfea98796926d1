// The move of a portable copy into ~/Applications, on real files in a
// private home: a table of layouts in which the program exists afterwards
// in every row, and where nothing may change the home is byte-identical.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "app/MoveToApplications.h"
#include "support/TestDir.h"
#include "support/TreeHash.h"
#include "update/PortableInstaller.h"

using namespace telvoria;
using namespace telvoria::test;
namespace fs = std::filesystem;
namespace Move = telvoria::MoveToApplications;

namespace {

// Top directory name of an unpacked copy; each layout builds its tree, and expects it afterwards,
// under this name.
const std::string kTop = "telvoria-0.1.0-linux-x86_64";
// Script body for copies that should start: it writes one byte to the descriptor whose number is
// in TELVORIA_STARTED_FD. The "new copy does not start" row uses "exit 1" instead, which writes
// nothing, and expects the move to fail.
const char* kConfirms = "printf x > /proc/self/fd/$TELVORIA_STARTED_FD";

// Reads the whole file into a string; a missing file yields an empty string, so later comparisons
// against programText fail rather than throw.
std::string read(const fs::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Lays out a copy with an executable bin/telvoria running `script`, a library and a 256x256 icon;
// the marker at PortableInstaller::kMarkerPath is written unless `marker` is false, as in the
// ~/.local row, which must not be offered.
void makeTree(const fs::path& root, const std::string& script, bool marker = true) {
    fs::create_directories(root / "bin");
    fs::create_directories(root / "lib");
    fs::create_directories(root / "share/icons/hicolor/256x256/apps");
    std::ofstream(root / "lib/libstand-in.so") << "lib";
    std::ofstream(root / "share/icons/hicolor/256x256/apps/telvoria.png") << "png";
    std::ofstream(root / "bin/telvoria") << "#!/bin/sh\n" << script << "\n";
    // Adds the owner's execute bit so the script can run when the moved copy is started.
    fs::permissions(root / "bin/telvoria", fs::perms::owner_all, fs::perm_options::add);
    if (marker) {
        fs::create_directories(root / "share/telvoria");
        std::ofstream(root / PortableInstaller::kMarkerPath) << "product=telvoria\nversion=0.1.0\n";
    }
}

}  // namespace

TEST(MoveToApplications, EveryLayoutEndsWithTheProgramInPlace) {
    // moved: the copy ends at `where` and the old one is in the trash; notOffered:
    // portableCopyToOffer gives nothing; failed: an offer exists but moveCopy returns an error
    // text. In both of the last two the home must stay byte-identical.
    enum class Expect { moved, notOffered, failed };
    struct Layout {
        const char* name;
        // Builds the layout under `dir`; returns the running program's path
        // as the kernel would show it, and sets the Applications path as
        // $HOME spells it.
        std::function<fs::path(const TestDir& dir, fs::path& applications)> make;
        Expect expect;
        std::string where;  // the copy afterwards, relative to dir/home
    };
    const Layout layouts[] = {
        {"a copy in Downloads", [](const TestDir& d, fs::path& apps) {
             makeTree(d / "home/Downloads" / kTop, kConfirms);
             apps = d / "home/Applications";
             return d / "home/Downloads" / kTop / "bin/telvoria";
         }, Expect::moved, "Applications/" + kTop},
        {"~/Applications is a symbolic link", [](const TestDir& d, fs::path& apps) {
             makeTree(d / "home/Downloads" / kTop, kConfirms);
             fs::create_directories(d / "home/disk/Apps");
             // ~/Applications points into disk/Apps, so `where` names the link's target, where the
             // moved tree really lies.
             fs::create_directory_symlink(d / "home/disk/Apps", d / "home/Applications");
             apps = d / "home/Applications";
             return d / "home/Downloads" / kTop / "bin/telvoria";
         }, Expect::moved, "disk/Apps/" + kTop},
        {"$HOME is a symbolic link", [](const TestDir& d, fs::path& apps) {
             makeTree(d / "home/Downloads" / kTop, kConfirms);
             // The program path uses the real home while apps is spelt through home-link; the move
             // must still land in home/Applications.
             fs::create_directory_symlink(d / "home", d / "home-link");
             apps = d / "home-link/Applications";
             return d / "home/Downloads" / kTop / "bin/telvoria";
         }, Expect::moved, "Applications/" + kTop},
        {"an older copy is at the destination", [](const TestDir& d, fs::path& apps) {
             makeTree(d / "home/Downloads" / kTop, kConfirms);
             // This older copy's script only echoes "older"; after the move the test expects it in
             // the trash as kTop + ".2".
             makeTree(d / "home/Applications" / kTop, "echo older");
             apps = d / "home/Applications";
             return d / "home/Downloads" / kTop / "bin/telvoria";
         }, Expect::moved, "Applications/" + kTop},
        {"the destination is the running tree, through a linked $HOME", [](const TestDir& d, fs::path& apps) {
             // The running tree already sits in Applications; seen through the linked $HOME it is
             // still the same place, so no move is offered.
             makeTree(d / "home/Applications" / kTop, kConfirms);
             fs::create_directory_symlink(d / "home", d / "home-link");
             apps = d / "home-link/Applications";
             return d / "home/Applications" / kTop / "bin/telvoria";
         }, Expect::notOffered, "Applications/" + kTop},
        {"a ~/.local install", [](const TestDir& d, fs::path& apps) {
             makeTree(d / "home/.local", kConfirms, false);
             // A keyring under .local/share, where the trash and desktop entry would go, makes the
             // hash check catch any write there.
             fs::create_directories(d / "home/.local/share/keyrings");
             std::ofstream(d / "home/.local/share/keyrings/login.keyring") << "keys";
             apps = d / "home/Applications";
             return d / "home/.local/bin/telvoria";
         }, Expect::notOffered, ".local"},
        {"the copy fails (~/Applications is a file)", [](const TestDir& d, fs::path& apps) {
             makeTree(d / "home/Downloads" / kTop, kConfirms);
             fs::create_directories(d / "home");
             // Applications is a regular file, so the copy into it fails and the program stays in
             // Downloads.
             std::ofstream(d / "home/Applications") << "a file";
             apps = d / "home/Applications";
             return d / "home/Downloads" / kTop / "bin/telvoria";
         }, Expect::failed, "Downloads/" + kTop},
        {"the new copy does not start", [](const TestDir& d, fs::path& apps) {
             // The new copy never confirms its start while an older copy sits at the destination;
             // both must be left exactly as they were.
             makeTree(d / "home/Downloads" / kTop, "exit 1");
             makeTree(d / "home/Applications" / kTop, "echo older");
             apps = d / "home/Applications";
             return d / "home/Downloads" / kTop / "bin/telvoria";
         }, Expect::failed, "Downloads/" + kTop},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        // Each row gets a fresh directory, so no layout sees another's files.
        TestDir dir("move-layout");
        fs::path apps;
        const fs::path program = layout.make(dir, apps);
        // Captured before the move; finding this text afterwards is how the test shows the program
        // survived.
        const std::string programText = read(program);
        // Passed to moveCopy as its data directory; the trash and the desktop entry are read from
        // under it.
        const fs::path data = dir / "home/.local/share";
        // Hash of the whole home; rows that must not move compare it again after the call.
        const std::string before = treeHash(dir / "home");

        // The empty second argument means no AppImage; the AppImage test passes the image path
        // there.
        const auto offer = Move::portableCopyToOffer(program, "", apps);
        if (layout.expect == Expect::notOffered) {
            EXPECT_FALSE(offer);
            // Even asked directly, the move refuses and changes nothing.
            const auto result = Move::moveCopy({program.parent_path().parent_path(), "bin/telvoria"}, apps, data,
                                               Move::confirmingStarter());
            EXPECT_TRUE(std::holds_alternative<std::string>(result));
        } else {
            ASSERT_TRUE(offer);
            const auto result = Move::moveCopy(*offer, apps, data, Move::confirmingStarter());
            // On a mismatch the error text from moveCopy is printed.
            EXPECT_EQ(std::holds_alternative<Move::PortableCopy>(result), layout.expect == Expect::moved)
                << (std::holds_alternative<std::string>(result) ? std::get<std::string>(result) : "moved");
        }
        EXPECT_EQ(read(dir / "home" / layout.where / "bin/telvoria"), programText) << "the program is gone";
        if (layout.expect != Expect::moved) {
            EXPECT_EQ(treeHash(dir / "home"), before);
            continue;
        }
        EXPECT_FALSE(fs::exists(program)) << "the old copy stays in place";
        EXPECT_EQ(read(data / "Trash/files" / kTop / "bin/telvoria"), programText);
        // The trash record names the canonical Downloads path, so links in the home do not show in
        // it.
        EXPECT_NE(read(data / ("Trash/info/" + kTop + ".trashinfo")).find("Path=" + fs::canonical(dir / "home/Downloads").string() + "/" + kTop),
                  std::string::npos);
        if (std::string(layout.name).starts_with("an older copy")) {
            EXPECT_EQ(read(data / "Trash/files" / (kTop + ".2") / "bin/telvoria"), "#!/bin/sh\necho older\n")
                << "the copy that was in the way went to the trash";
        }
        // Resolved with canonical so the linked-Applications row expects the disk/Apps path in the
        // desktop entry.
        const fs::path moved = fs::canonical(dir / "home" / layout.where);
        const std::string entry = read(data / "applications/app.telvoria.Telvoria.desktop");
        // Exec must hold the moved program's path in double quotes.
        EXPECT_NE(entry.find("Exec=\"" + (moved / "bin/telvoria").string() + "\""), std::string::npos) << entry;
        EXPECT_NE(entry.find("Icon=" + (moved / "share/icons/hicolor/256x256/apps/telvoria.png").string()),
                  std::string::npos);
        // The desktop entry is validated only where the validator is installed.
        if (fs::exists("/usr/bin/desktop-file-validate")) {
            const std::string check = "/usr/bin/desktop-file-validate '" +
                                      (data / "applications/app.telvoria.Telvoria.desktop").string() + "'";
            EXPECT_EQ(std::system(check.c_str()), 0) << entry;
        }
    }
}

TEST(MoveToApplications, AnAppImageMovesAsOneFileUnlessAlreadyThere) {
    TestDir dir("move-appimage");
    const fs::path apps = dir / "home/Applications";
    fs::create_directories(apps);
    fs::create_directories(dir / "home/Downloads");
    std::ofstream(dir / "home/Downloads/Telvoria.AppImage") << "image";
    // The first path lies inside a mounted image and the second is the AppImage file; the offer's
    // root is that file and its executable is empty, so it moves as a single file.
    const auto image = Move::portableCopyToOffer("/tmp/.mount_x/usr/bin/telvoria",
                                                 (dir / "home/Downloads/Telvoria.AppImage").string(), apps);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->root, fs::canonical(dir / "home/Downloads/Telvoria.AppImage"));
    EXPECT_TRUE(image->executable.empty());
    // An image already inside apps is not offered.
    EXPECT_FALSE(Move::portableCopyToOffer("/tmp/.mount_x/usr/bin/telvoria", (apps / "Telvoria.AppImage").string(), apps));
}

TEST(MoveToApplications, ARefusalIsStoredAndNeverAskedAgain) {
    TestDir dir("move-declined");
    SettingsStore settings(dir / "settings.json");
    settings.set(Move::kDeclinedKey, true);
    bool asked = false;
    // Returning `asked = true` would record any call to the question; with the declined key set,
    // offerIfNeeded must return false without asking.
    EXPECT_FALSE(Move::offerIfNeeded(settings, [&] { return asked = true; }, [](const std::string&) {}));
    EXPECT_FALSE(asked);
}
