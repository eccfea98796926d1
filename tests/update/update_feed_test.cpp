// The feed's items and the choice of the release to install: versions
// compare by number, nothing older or equal is ever offered, and a broken
// item or document never yields an update.

#include <gtest/gtest.h>

#include "update/Feed.h"
#include "update/Version.h"

using namespace telvoria;

namespace {

// kSigned gives an enclosure a hash of 64 lowercase hex digits and a releaseSignature, which is
// the form parse keeps. Items built with it, such as "0.2.0" below, survive.
const std::string kHash(64, 'a');
const std::string kSigned = " sha256=\"" + kHash + "\" releaseSignature=\"c2ln\"";

// extra is inserted before the enclosure. The default enclosure is a portable tarball of length
// 10; passing "" as the enclosure builds an item without one.
std::string item(const std::string& version, const std::string& extra = "",
                 const std::string& enclosure = R"(<enclosure format="portable" url="https://u.invalid/t.tar.gz" length="10")" + kSigned + "/>") {
    return "<item><version>" + version + "</version>" + extra + enclosure + "</item>";
}

std::string feed(const std::string& items) { return "<rss version=\"2.0\"><channel>" + items + "</channel></rss>"; }

// On a parse error this records a failure and returns an empty vector. Later size checks then fail
// instead of std::get throwing.
std::vector<FeedItem> parsed(const std::string& xml) {
    auto result = Feed::parse(xml);
    EXPECT_TRUE(std::holds_alternative<std::vector<FeedItem>>(result)) << xml;
    return std::holds_alternative<std::vector<FeedItem>>(result) ? std::get<std::vector<FeedItem>>(result)
                                                                 : std::vector<FeedItem>{};
}

}  // namespace

TEST(Version, ComparesNumericallyPerComponent) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {{"1.10", "1.9", 1}, {"1.2", "1.2.0", 0}, {"0.1.0", "0.1.1", -1}, {"2", "1.99.99", 1}, {"010", "10", 0}};
    for (const auto& c : cases) {
        // Each case's strings must parse, since the optional results are dereferenced unchecked.
        const int r = Version::compare(*Version::parse(c.a), *Version::parse(c.b));
        // (r > 0) - (r < 0) maps any result to -1, 0 or 1, so compare may return any magnitude.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
    // Refused forms include empty components, letters, a prefix, a sign, a leading space, a
    // ten-digit component and nine components.
    for (const char* bad : {"", "1.", ".1", "1..2", "1.2a", "v1", "-1", "1.1234567890", "1.2.3.4.5.6.7.8.9", " 1"}) {
        EXPECT_FALSE(Version::parse(bad)) << bad;
    }
}

TEST(Feed, ReadsEveryFieldOfAnItem) {
    // The surrounding whitespace and newlines of displayVersion and of the deb URL must be
    // trimmed. The second enclosure has no format attribute and must be read as portable. Its
    // releaseSignature is taken, while the extra signature attribute is ignored.
    const auto items = parsed(feed(item(
        "0.3.0", "<displayVersion>\n  0.3 beta \n</displayVersion><critical/><minimumVersion>0.1</minimumVersion>",
        R"(<enclosure format="deb" url=" https://u.invalid/t.deb " length="123")" + kSigned + "/>" +
        R"(<enclosure url="https://u.invalid/t.tar.gz" length="456" sha256=")" + std::string(64, 'b') +
        R"(" releaseSignature="c2lnMg==" signature="old"/>)")));
    ASSERT_EQ(items.size(), 1u);
    const auto& it = items[0];
    EXPECT_EQ(it.version, "0.3.0");
    EXPECT_EQ(it.displayVersion, "0.3 beta");
    EXPECT_TRUE(it.critical);
    EXPECT_EQ(it.minimumVersion, "0.1");
    ASSERT_NE(it.download(PackageFormat::deb), nullptr);
    EXPECT_EQ(it.download(PackageFormat::deb)->url, "https://u.invalid/t.deb");
    EXPECT_EQ(it.download(PackageFormat::deb)->lengthBytes, 123u);
    ASSERT_NE(it.download(PackageFormat::portable), nullptr);  // the default format
    EXPECT_EQ(it.download(PackageFormat::portable)->releaseSignatureBase64, "c2lnMg==");
    EXPECT_EQ(it.download(PackageFormat::portable)->sha256Hex, std::string(64, 'b'));
}

// Every bad item is version 1.x or 2.0, newer than the good 0.2.0, so any one wrongly kept would
// show up. Dropping one item must not drop the rest.
TEST(Feed, SkipsUnusableItemsAndKeepsTheRest) {
    const std::string bad[] = {
        item("1.x"),                                                   // version not numeric
        item("2.0", "<minimumVersion>soon</minimumVersion>"),          // minimum not numeric
        item("2.0", "", ""),                                           // no enclosure
        item("2.0", "", R"(<enclosure url="https://u/t" length="0")" + kSigned + "/>"),
        item("2.0", "", R"(<enclosure url="https://u/t" length="-5")" + kSigned + "/>"),
        item("2.0", "", R"(<enclosure url="https://u/t" length="99999999999999999999")" + kSigned + "/>"),
        item("2.0", "", R"(<enclosure url="https://u/t" length="10"/>)"),
        // Signed the old way only: nothing binds its version to the file.
        item("2.0", "", R"(<enclosure url="https://u/t" length="10" signature="c2ln"/>)"),
        item("2.0", "", R"(<enclosure url="https://u/t" length="10" releaseSignature="c2ln" sha256="abc"/>)"),
        item("2.0", "", R"(<enclosure url="https://u/t" length="10" releaseSignature="c2ln" sha256=")" + std::string(64, 'A') + "\"/>"),
        item("2.0", "<displayVersion>2.0&#10;critical 1</displayVersion>"),  // a control character in a shown text
        item("2.0", "", R"(<enclosure url="" length="10")" + kSigned + "/>"),
        item("2.0", "", R"(<enclosure format="exe" url="https://u/t" length="10")" + kSigned + "/>"),
    };
    std::string all;
    for (const auto& b : bad) all += b;
    const auto items = parsed(feed(all + item("0.2.0")));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].version, "0.2.0");
}

TEST(Feed, RefusesWhatIsNotAFeed) {
    for (const std::string doc : {"", "<rss><channel>", "not xml at all", "<feed><item/></feed>",
                                  "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r>&x;</r>"}) {
        auto result = Feed::parse(doc);
        ASSERT_TRUE(std::holds_alternative<UpdateError>(result)) << doc;
        EXPECT_EQ(std::get<UpdateError>(result).kind, UpdateError::Kind::badFeed) << doc;
    }
    // kMaxFeedBytes spaces plus the wrapper exceed the limit, which must give tooLarge rather than
    // badFeed.
    const std::string huge = feed(std::string(Feed::kMaxFeedBytes, ' '));
    auto result = Feed::parse(huge);
    ASSERT_TRUE(std::holds_alternative<UpdateError>(result));
    EXPECT_EQ(std::get<UpdateError>(result).kind, UpdateError::Kind::tooLarge);
}

TEST(Feed, OffersOnlyTheNewestNewerReleaseItMayInstall) {
    const auto items = parsed(feed(item("0.1.0") + item("0.9.0", "<minimumVersion>0.5</minimumVersion>") +
                                   item("0.3.0") + item("0.10.0", "", R"(<enclosure format="deb" url="https://u/d" length="1")" + kSigned + "/>") +
                                   item("0.2.0")));
    struct Case {
        const char* running;
        PackageFormat format;
        const char* expected;  // nullptr: nothing offered
    } cases[] = {
        {"0.1.0", PackageFormat::portable, "0.3.0"},   // 0.9.0 needs 0.5 or later; 0.10.0 has no tarball
        {"0.5", PackageFormat::portable, "0.9.0"},
        {"0.1.0", PackageFormat::deb, "0.10.0"},
        {"0.9.0", PackageFormat::portable, nullptr},  // equal: no reinstall
        {"1.0", PackageFormat::portable, nullptr},    // every item older: no downgrade
        {"garbage", PackageFormat::portable, nullptr},
    };
    for (const auto& c : cases) {
        // The result is the newest item that is newer than running, has a download in the format,
        // and whose minimumVersion the running version meets.
        const auto chosen = Feed::newestUpdate(items, c.running, c.format);
        if (!c.expected) {
            EXPECT_FALSE(chosen) << c.running << " was offered " << chosen->version;
        } else {
            ASSERT_TRUE(chosen) << c.running;
            EXPECT_EQ(chosen->version, c.expected) << c.running;
        }
    }
}

// The update offered is critical when any critical item is newer than the running version and no
// newer than the one chosen. From 0.3.0, 0.4.0 lies between, giving true. From 0.4.0, only the
// non-critical 0.5.0 is newer, giving false. From 0.2.0, that release's own flag does not count,
// but 0.4.0 still makes the update critical.
TEST(Feed, ACriticalReleaseBetweenTheRunningAndTheNewestMakesTheUpdateCritical) {
    const auto items = parsed(feed(item("0.2.0", "<critical/>") + item("0.3.0") + item("0.4.0", "<critical/>") +
                                   item("0.5.0")));
    struct Case {
        const char* running;
        bool critical;
    } cases[] = {{"0.1.0", true}, {"0.2.0", true}, {"0.3.0", true}, {"0.4.0", false}};
    for (const auto& c : cases) {
        const auto chosen = Feed::newestUpdate(items, c.running, PackageFormat::portable);
        ASSERT_TRUE(chosen) << c.running;
        EXPECT_EQ(chosen->version, "0.5.0");
        EXPECT_EQ(chosen->critical, c.critical) << c.running;
    }
}
