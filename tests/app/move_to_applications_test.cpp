// The move of a portable copy into ~/Applications, on real files in a
// private directory.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "app/MoveToApplications.h"
#include "support/TestDir.h"

using namespace telvoria;
using telvoria::test::TestDir;
namespace fs = std::filesystem;
namespace Move = telvoria::MoveToApplications;

namespace {

void touch(const fs::path& file, const std::string& text = "x") {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

std::string read(const fs::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST(MoveToApplications, OffersOnlyPortableCopiesOutsideTheApplicationsFolder) {
    TestDir dir("move-offer");
    const fs::path apps = dir / "home/Applications";
    touch(dir / "Downloads/telvoria-0.1.0/bin/telvoria");
    fs::create_directories(dir / "Downloads/telvoria-0.1.0/lib");
    touch(apps / "telvoria-0.1.0/bin/telvoria");
    fs::create_directories(apps / "telvoria-0.1.0/lib");
    touch(dir / "build/src/app/telvoria");

    const auto offered = Move::portableCopyToOffer(dir / "Downloads/telvoria-0.1.0/bin/telvoria", "", apps);
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->root, dir / "Downloads/telvoria-0.1.0");
    EXPECT_EQ(offered->executable, fs::path("bin/telvoria"));

    EXPECT_FALSE(Move::portableCopyToOffer(apps / "telvoria-0.1.0/bin/telvoria", "", apps)) << "already moved";
    EXPECT_FALSE(Move::portableCopyToOffer("/usr/bin/telvoria", "", apps)) << "installed by the package manager";
    EXPECT_FALSE(Move::portableCopyToOffer(dir / "build/src/app/telvoria", "", apps)) << "a build tree";

    // An AppImage: the image file itself is what moves.
    const auto image = Move::portableCopyToOffer("/tmp/.mount_x/usr/bin/telvoria",
                                                 (dir / "Downloads/Telvoria.AppImage").string(), apps);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->root, dir / "Downloads/Telvoria.AppImage");
    EXPECT_TRUE(image->executable.empty());
    EXPECT_FALSE(Move::portableCopyToOffer("/tmp/.mount_x/usr/bin/telvoria", (apps / "Telvoria.AppImage").string(), apps));
}

TEST(MoveToApplications, ReplacesAnOlderCopyTrashesTheOldOneAndWritesTheDesktopEntry) {
    TestDir dir("move-copy");
    const fs::path apps = dir / "home/Applications";
    const fs::path data = dir / "home/.local/share";
    const fs::path source = dir / "Downloads/telvoria-0.1.0";
    touch(source / "bin/telvoria", "new");
    touch(source / "lib/libfoo.so", "lib");
    touch(source / "share/icons/hicolor/256x256/apps/telvoria.png", "png");
    touch(apps / "telvoria-0.1.0/bin/telvoria", "old");
    touch(apps / "telvoria-0.1.0/stale-file", "old");

    const auto result = Move::moveCopy({source, "bin/telvoria"}, apps, data);
    ASSERT_TRUE(std::holds_alternative<Move::PortableCopy>(result)) << std::get<std::string>(result);
    const auto& moved = std::get<Move::PortableCopy>(result);
    EXPECT_EQ(moved.root, apps / "telvoria-0.1.0");
    EXPECT_EQ(read(apps / "telvoria-0.1.0/bin/telvoria"), "new");
    EXPECT_FALSE(fs::exists(apps / "telvoria-0.1.0/stale-file")) << "the older copy was replaced, not merged";
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(read(data / "Trash/files/telvoria-0.1.0/bin/telvoria"), "new");
    EXPECT_NE(read(data / "Trash/info/telvoria-0.1.0.trashinfo").find("Path=" + source.string()), std::string::npos);

    const std::string entry = read(data / "applications/app.telvoria.Telvoria.desktop");
    EXPECT_NE(entry.find("Exec=\"" + (apps / "telvoria-0.1.0/bin/telvoria").string() + "\""), std::string::npos) << entry;
    EXPECT_NE(entry.find("Icon=" + (apps / "telvoria-0.1.0/share/icons/hicolor/256x256/apps/telvoria.png").string()),
              std::string::npos);
    if (fs::exists("/usr/bin/desktop-file-validate")) {
        const std::string check = "/usr/bin/desktop-file-validate '" +
                                  (data / "applications/app.telvoria.Telvoria.desktop").string() + "'";
        EXPECT_EQ(std::system(check.c_str()), 0) << entry;
    }
}

TEST(MoveToApplications, AFailedCopyIsReportedAndLeavesTheSourceInPlace) {
    TestDir dir("move-fail");
    const fs::path source = dir / "Downloads/telvoria-0.1.0";
    touch(source / "bin/telvoria");
    touch(dir / "home/Applications", "a file where the folder should be");
    const auto result = Move::moveCopy({source, "bin/telvoria"}, dir / "home/Applications", dir / "data");
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_TRUE(fs::exists(source / "bin/telvoria"));
}

TEST(MoveToApplications, ARefusalIsStoredAndNeverAskedAgain) {
    TestDir dir("move-declined");
    SettingsStore settings(dir / "settings.json");
    settings.set(Move::kDeclinedKey, true);
    bool asked = false;
    EXPECT_FALSE(Move::offerIfNeeded(settings, [&] { return asked = true; }, [](const std::string&) {}));
    EXPECT_FALSE(asked);
}
