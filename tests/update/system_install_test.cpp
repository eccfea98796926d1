// The package-manager side: which programs the package manager installed,
// and the privileged step that installs only the package the release
// statement signs, from its own copy, whatever happens to the user's file.

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <fstream>

#include "support/TestDir.h"
#include "update/SystemInstaller.h"

using namespace telvoria;
using namespace telvoria::test;
namespace fs = std::filesystem;

namespace {

std::string sha256Hex(const std::string& bytes) {
    EXPECT_GE(sodium_init(), 0);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    char hex[sizeof digest * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

}  // namespace

TEST(SystemInstaller, OnlyWhatTheTelvoriaPackageListsIsPackageManaged) {
    TestDir dir("dpkg-info");
    std::ofstream(dir / "telvoria.list") << "/.\n/usr\n/usr/bin\n/usr/bin/telvoria\n/usr/bin/telvoria-send\n";
    std::ofstream(dir / "other.list") << "/usr/local/bin/telvoria\n";
    struct Case {
        const char* executable;
        bool managed;
    } cases[] = {
        {"/usr/bin/telvoria", true},
        {"/usr/local/bin/telvoria", false},  // sudo cmake --install
        {"/home/u/.local/bin/telvoria", false},
        {"/usr/bin/telvoria.old", false},
    };
    for (const auto& c : cases) EXPECT_EQ(SystemInstaller::isPackageManaged(c.executable, dir.path()), c.managed) << c.executable;
    EXPECT_FALSE(SystemInstaller::isPackageManaged("/usr/bin/telvoria", dir / "missing"));
}

TEST(SystemInstaller, ThePrivilegedStepInstallsItsOwnCopyOnlyWhenItIsTheSignedPackage) {
    TestDir dir("system-install");
    const std::string package = "the signed package";
    std::ofstream(dir / "telvoria.deb", std::ios::binary) << package;
    // Stands in for apt-get: records what it was asked to install.
    const fs::path installer = dir / "installer";
    std::ofstream(installer) << "#!/bin/sh\n[ \"$1\" = install ] && [ \"$2\" = -y ] || exit 9\n"
                             << "cat \"$3\" > '" << (dir / "installed").string() << "'\n";
    fs::permissions(installer, fs::perms::owner_all);
    const SystemInstaller::Commands asThisUser{{}, installer.string()};

    EXPECT_FALSE(SystemInstaller::installDeb(dir / "telvoria.deb", sha256Hex("another package"), asThisUser));
    EXPECT_FALSE(fs::exists(dir / "installed"));

    EXPECT_TRUE(SystemInstaller::installDeb(dir / "telvoria.deb", sha256Hex(package), asThisUser));
    EXPECT_EQ(readFile(dir / "installed"), package);
    fs::remove(dir / "installed");

    // The file changed after this process checked it: the privileged step's
    // own check refuses it.
    std::ofstream(dir / "swapped.deb", std::ios::binary) << "swapped after the check";
    std::ofstream(dir / "step.sh") << SystemInstaller::privilegedScript();
    const std::string command = "/bin/sh '" + (dir / "step.sh").string() + "' " + sha256Hex(package) + " '" +
                                installer.string() + "' < '" + (dir / "swapped.deb").string() + "'";
    EXPECT_NE(std::system(command.c_str()), 0);
    EXPECT_FALSE(fs::exists(dir / "installed"));
}
