// scripts/release-sign: the key pair it makes and the feed item it prints
// are what the updater accepts, and only for the file it signed.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "support/TestDir.h"
#include "update/Feed.h"
#include "update/SignatureCheck.h"

using namespace telvoria;

namespace {

// Returns everything the command printed on stdout. If popen fails it returns an empty string
// without failing the test. A nonzero exit status is recorded as a failure that names the command,
// and the output read so far is still returned.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return out;
}

}  // namespace

TEST(ReleaseSign, ItsItemVerifiesAgainstItsPublicKeyOnlyForTheSignedFile) {
    test::TestDir dir("release-sign");
    const std::string script = TELVORIA_RELEASE_SIGN;
    std::string publicKey = run(script + " keygen '" + (dir / "keys").string() + "'");
    // Drops the trailing newlines printed after the key so that fromBase64 sees only the key text.
    // For "abc\n\n", find_last_not_of gives 2 and erasing starts at 3; output made only of
    // newlines gives npos + 1 = 0, which erases everything.
    publicKey.erase(publicKey.find_last_not_of('\n') + 1);
    // The secret key file may carry no group or other permission bits.
    EXPECT_EQ(std::filesystem::status(dir / "keys/telvoria-update.key").permissions() &
                  (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);

    const auto release = dir / "telvoria-0.2.0-linux-x86_64.tar.gz";
    std::ofstream(release, std::ios::binary) << std::string(70000, 'z') << "release";
    const std::string item =
        run(script + " sign '" + (dir / "keys/telvoria-update.key").string() + "' '" + release.string() +
            "' 'https://updates.invalid/t.tar.gz?a=1&b=2' 0.2.0 --display '0.2 <rc>' --critical --minimum 0.1");
    auto parsed = Feed::parse("<rss><channel>" + item + "</channel></rss>");
    ASSERT_TRUE(std::holds_alternative<std::vector<FeedItem>>(parsed)) << item;
    const auto& items = std::get<std::vector<FeedItem>>(parsed);
    ASSERT_EQ(items.size(), 1u) << item;
    EXPECT_EQ(items[0].displayVersion, "0.2 <rc>");
    EXPECT_TRUE(items[0].critical);
    EXPECT_EQ(items[0].minimumVersion, "0.1");
    const FeedDownload* download = items[0].download(PackageFormat::portable);
    ASSERT_NE(download, nullptr);
    EXPECT_EQ(download->url, "https://updates.invalid/t.tar.gz?a=1&b=2");
    EXPECT_EQ(download->lengthBytes, std::filesystem::file_size(release));

    auto parsedKey = PublicKey::fromBase64(publicKey);
    ASSERT_TRUE(std::holds_alternative<PublicKey>(parsedKey)) << publicKey;
    const auto& key = std::get<PublicKey>(parsedKey);
    // The untouched item and file are expected to give false, and every change below to give true,
    // so a true result is what marks a mismatch.
    EXPECT_FALSE(ReleaseStatement::verify(items[0], *download, key)) << item;
    EXPECT_FALSE(SignatureCheck::verifyFile(release.string(), download->sha256Hex));
    // Every field it signs is bound: each change breaks the signature.
    const std::function<void(FeedItem&, FeedDownload&)> changes[] = {
        [](FeedItem& i, FeedDownload&) { i.version = "9.0.0"; },
        [](FeedItem& i, FeedDownload&) { i.displayVersion = "9.0"; },
        [](FeedItem& i, FeedDownload&) { i.critical = false; },
        [](FeedItem& i, FeedDownload&) { i.minimumVersion.clear(); },
        [](FeedItem&, FeedDownload& d) { d.format = PackageFormat::deb; },
        [](FeedItem&, FeedDownload& d) { d.lengthBytes += 1; },
        [](FeedItem&, FeedDownload& d) { d.sha256Hex[0] = d.sha256Hex[0] == '0' ? '1' : '0'; },
    };
    // Each change is applied to a fresh copy of the parsed item and download, so no change carries
    // into the next. The index in the message names the change that was not caught.
    for (size_t i = 0; i < std::size(changes); ++i) {
        FeedItem changed = items[0];
        FeedDownload changedDownload = *download;
        changes[i](changed, changedDownload);
        EXPECT_TRUE(ReleaseStatement::verify(changed, changedDownload, key)) << "change " << i;
    }
    // Appending one byte after signing must make the file's hash differ from the signed one.
    std::ofstream(release, std::ios::binary | std::ios::app) << "!";
    EXPECT_TRUE(SignatureCheck::verifyFile(release.string(), download->sha256Hex));
}
