// The feed and the download against a real HTTPS server on loopback. Every
// tampered case must end with nothing kept on disk and one line in the log
// saying why; the untampered release arrives verified.

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <functional>
#include <thread>

#include "support/LogCapture.h"
#include "support/TestDir.h"
#include "support/WaitFor.h"
#include "update/HttpsTestServer.h"
#include "update/SignatureCheck.h"
#include "update/UpdateCheck.h"

using namespace telvoria;
using namespace telvoria::test;
namespace fs = std::filesystem;

namespace {

// Each instance generates its own Ed25519 key pair. The fixture's key and the "another key" case
// therefore never share keys. Throws if libsodium cannot initialise.
struct KeyPair {
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    KeyPair() {
        if (sodium_init() < 0) throw std::runtime_error("sodium_init");
        crypto_sign_keypair(publicKey, secretKey);
    }
    std::string publicBase64() const { return base64(publicKey, sizeof publicKey); }
    // The detached signature covers exactly these bytes. It is 64 bytes long, which is 88 Base64
    // characters including the "==" padding.
    std::string sign(const std::string& bytes) const {
        unsigned char signature[crypto_sign_BYTES];
        crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                             secretKey);
        return base64(signature, sizeof signature);
    }
    static std::string base64(const unsigned char* data, size_t n) {
        // sodium_base64_ENCODED_LEN counts the terminating NUL, and the resize drops it. A 32-byte
        // key gives 45, trimmed to 44 characters.
        std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
        out.resize(out.size() - 1);
        return out;
    }
};

// Returns 64 lowercase hex digits; the buffer has one more byte for the NUL that sodium_bin2hex
// writes.
std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    char hex[sizeof digest * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

// One scenario: the release as published, then whatever a case changes.
struct Scenario {
    // The server and key are held by reference and must outlive the scenario.
    const HttpsTestServer& server;
    const KeyPair& key;
    std::string release = std::string(200000, 'r') + "end of release";
    std::string served;  // what the server sends for the release (the release unless changed)
    std::string feedPath = "appcast.xml";
    std::string feedBody;  // empty: a feed built from the fields below
    std::string version = "0.9.0";
    bool critical = false;
    std::string downloadUrl;
    std::string lengthText;
    std::string signedFile;  // the file whose hash the statement names (the release unless changed)
    // Changes the statement that is signed, not the feed.
    std::function<void(FeedItem&, FeedDownload&)> alterSigned = [](FeedItem&, FeedDownload&) {};
    std::string releaseSignature;  // empty: the statement signed by `key`
    UpdateConfig config;

    // Every field a case can tamper with starts equal to the honest release, so a case changes
    // only what it names. The config points at the server's CA, uses a one-second stall timeout,
    // and writes into the test's temp root.
    Scenario(const HttpsTestServer& s, const KeyPair& k, const fs::path& temp) : server(s), key(k) {
        served = release;
        signedFile = release;
        downloadUrl = s.url("telvoria-0.9.0.tar.gz");
        lengthText = std::to_string(release.size());
        config.publicKeyBase64 = k.publicBase64();
        config.runningVersion = "0.1.0";
        config.caFile = s.caFile();
        config.stallTimeout = std::chrono::seconds(1);
        config.tempRoot = temp;
    }
    // Builds the signed text from the same version, critical flag, length and signedFile hash that
    // the feed shows. displayVersion is set equal to version. alterSigned then runs last, so a
    // case can make the signed statement differ from the published feed.
    std::string statement() const {
        FeedItem item;
        item.version = version;
        item.displayVersion = version;
        item.critical = critical;
        FeedDownload download;
        download.lengthBytes = std::stoull(lengthText);
        download.sha256Hex = sha256Hex(signedFile);
        alterSigned(item, download);
        return ReleaseStatement::text(item, download);
    }
    // A case must run before this call. The signature and feed body are generated only while still
    // empty, and feedUrl only while unset, so values a case sets are kept.
    void publish() {
        server.put("telvoria-0.9.0.tar.gz", served);
        // The signature is made after tampering, so it covers the altered statement unless a case
        // supplied its own.
        if (releaseSignature.empty()) releaseSignature = key.sign(statement());
        if (feedBody.empty()) {
            // The feed carries the unaltered version, flag, length text and hash; only alterSigned
            // makes feed and statement disagree.
            feedBody = "<rss version=\"2.0\"><channel><item><version>" + version + "</version><displayVersion>" +
                       version + "</displayVersion>" + (critical ? "<critical/>" : "") + "<enclosure url=\"" +
                       downloadUrl + "\" length=\"" + lengthText + "\" sha256=\"" + sha256Hex(signedFile) +
                       "\" releaseSignature=\"" + releaseSignature + "\"/></item></channel></rss>";
        }
        // The feed is always stored under "appcast.xml"; feedPath changes only the URL the config
        // is given.
        server.put("appcast.xml", feedBody);
        if (config.feedUrl.empty()) config.feedUrl = server.url(feedPath);
    }
};

// refused expects an error of the case's kind. noUpdate expects findUpdate to return an empty
// optional and no error.
enum class Outcome { refused, noUpdate };

// find("") matches at 0, so the default detail places no demand on the message.
struct TamperCase {
    const char* name;
    std::function<void(Scenario&)> tamper;
    Outcome outcome;
    UpdateError::Kind kind;
    const char* detail = "";  // in the error's message: the cause itself, not any failure of the kind
};

class UpdateDownload : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        serverDir_ = new TestDir("update-https");
        server_ = new HttpsTestServer(serverDir_->path(), "127.0.0.1");
    }
    static void TearDownTestSuite() {
        delete server_;
        delete serverDir_;
    }
    static inline TestDir* serverDir_ = nullptr;
    static inline HttpsTestServer* server_ = nullptr;
    // Each test gets its own temp root, which every test checks is empty at its end.
    TestDir temp_{"update-downloads"};
    KeyPair key_;
};

}  // namespace

TEST_F(UpdateDownload, FindsDownloadsAndVerifiesTheNewestRelease) {
    Scenario s(*server_, key_, temp_.path());
    // Through an HTTPS redirect, as a mirror would answer.
    s.config.feedUrl = server_->url("redirect/appcast.xml");
    s.publish();
    auto found = UpdateCheck::findUpdate(s.config);
    ASSERT_TRUE(std::holds_alternative<std::optional<FeedItem>>(found)) << std::get<UpdateError>(found).message;
    const auto& item = std::get<std::optional<FeedItem>>(found);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->version, "0.9.0");
    {
        auto download = UpdateCheck::download(*item, s.config);
        ASSERT_TRUE(std::holds_alternative<VerifiedDownload>(download)) << std::get<UpdateError>(download).message;
        const auto& file = std::get<VerifiedDownload>(download).file();
        EXPECT_EQ(file.filename(), "telvoria-0.9.0.tar.gz");
        EXPECT_EQ(fs::file_size(file), s.release.size());
        // Only this user may read it.
        const auto perms = fs::status(file.parent_path()).permissions();
        EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    }
    EXPECT_TRUE(fs::is_empty(temp_.path())) << "a download outlived its owner";
}

TEST_F(UpdateDownload, EveryTamperedCaseEndsWithNothingKeptAndALogLine) {
    using K = UpdateError::Kind;
    // The forged signature is 86 'A' plus "==", the 88-character length of a real one, so only its
    // value is wrong. The 31- and 33-byte keys are one byte short of and past 32 bytes. The
    // non-Base64 key is 44 characters, the length of a 32-byte key in Base64.
    const TamperCase cases[] = {
        {"wrong signature", [](Scenario& s) { s.releaseSignature = std::string(86, 'A') + "=="; }, Outcome::refused, K::badSignature},
        {"statement of another file", [](Scenario& s) { s.signedFile = "another file"; }, Outcome::refused, K::badSignature, "not the one"},
        {"signature by another key", [](Scenario& s) { s.releaseSignature = KeyPair().sign(s.statement()); }, Outcome::refused, K::badSignature},
        {"signed old release presented as newer", [](Scenario& s) { s.alterSigned = [](FeedItem& i, FeedDownload&) { i.version = "0.2.0"; }; }, Outcome::refused, K::badSignature, "version"},
        {"critical flag not signed", [](Scenario& s) {
             // The feed marks the release critical while the signed statement says it is not.
             s.critical = true;
             s.alterSigned = [](FeedItem& i, FeedDownload&) { i.critical = false; };
         }, Outcome::refused, K::badSignature},
        {"length changed in the feed", [](Scenario& s) { s.alterSigned = [](FeedItem&, FeedDownload& d) { d.lengthBytes += 1; }; }, Outcome::refused, K::badSignature},
        {"truncated download", [](Scenario& s) { s.served.resize(s.served.size() - 1); }, Outcome::refused, K::badLength},
        {"padded download", [](Scenario& s) { s.served += "x"; }, Outcome::refused, K::badLength},
        {"signed length is wrong", [](Scenario& s) { s.lengthText = std::to_string(s.release.size() + 1); }, Outcome::refused, K::badLength},
        {"HTTP feed", [](Scenario& s) { s.config.feedUrl = s.server.httpUrl("appcast.xml"); }, Outcome::refused, K::insecureUrl},
        {"HTTP download", [](Scenario& s) { s.downloadUrl = s.server.httpUrl("telvoria-0.9.0.tar.gz"); }, Outcome::refused, K::insecureUrl},
        {"feed redirected to HTTP", [](Scenario& s) { s.feedPath = "redirect-http/appcast.xml"; }, Outcome::refused, K::insecureUrl},
        {"download redirected to HTTP", [](Scenario& s) { s.downloadUrl = s.server.url("redirect-http/telvoria-0.9.0.tar.gz"); }, Outcome::refused, K::insecureUrl},
        {"expired certificate", [](Scenario& s) { s.config.feedUrl = s.server.expiredUrl("appcast.xml"); }, Outcome::refused, K::network, "expired"},
        {"wrong-host certificate", [](Scenario& s) { s.downloadUrl = s.server.wrongHostUrl("telvoria-0.9.0.tar.gz"); }, Outcome::refused, K::network, "certificate subject name"},
        {"untrusted authority", [](Scenario& s) { s.config.caFile = "/etc/ssl/certs/ca-certificates.crt"; }, Outcome::refused, K::network, "certificate"},
        {"older version (downgrade)", [](Scenario& s) { s.config.runningVersion = "1.0"; }, Outcome::noUpdate, K::badFeed},
        {"same version", [](Scenario& s) { s.config.runningVersion = "0.9.0"; }, Outcome::noUpdate, K::badFeed},
        {"malformed XML", [](Scenario& s) { s.feedBody = "<rss><channel><item><version>0.9.0</version>"; }, Outcome::refused, K::badFeed},
        {"50 MB feed", [](Scenario& s) { s.config.feedUrl = s.server.url("huge"); }, Outcome::refused, K::tooLarge},
        {"stalled download", [](Scenario& s) { s.downloadUrl = s.server.url("stall/telvoria-0.9.0.tar.gz"); }, Outcome::refused, K::timeout},
        {"key of 31 bytes", [](Scenario& s) { s.config.publicKeyBase64 = KeyPair::base64(s.key.publicKey, 31); }, Outcome::refused, K::badKey},
        {"key of 33 bytes", [](Scenario& s) {
             // The real 32-byte key followed by one zero byte, so only the length is wrong.
             unsigned char longer[33] = {};
             std::memcpy(longer, s.key.publicKey, 32);
             s.config.publicKeyBase64 = KeyPair::base64(longer, 33);
         }, Outcome::refused, K::badKey},
        {"key not Base64", [](Scenario& s) { s.config.publicKeyBase64 = std::string(43, '!') + "="; }, Outcome::refused, K::badKey},
    };
    // Each case gets a fresh Scenario, so no tampering leaks into the next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s(*server_, key_, temp_.path());
        c.tamper(s);
        s.publish();
        // Captures log lines from the update steps only; a refusal must produce exactly one
        // "refused (kind)" line and one "nothing installed" line.
        LogCapture log;
        std::optional<UpdateError> error;
        auto found = UpdateCheck::findUpdate(s.config);
        // An error from findUpdate ends the case there. download runs only when findUpdate
        // returned an item.
        if (auto* e = std::get_if<UpdateError>(&found)) {
            error = *e;
        } else if (const auto& item = std::get<std::optional<FeedItem>>(found)) {
            auto download = UpdateCheck::download(*item, s.config);
            if (auto* e2 = std::get_if<UpdateError>(&download)) error = *e2;
        }
        if (c.outcome == Outcome::noUpdate) {
            EXPECT_FALSE(error) << error->message;
            EXPECT_TRUE(std::holds_alternative<std::optional<FeedItem>>(found) &&
                        !std::get<std::optional<FeedItem>>(found));
        } else {
            ASSERT_TRUE(error) << "accepted";
            EXPECT_EQ(error->kind, c.kind) << kindName(error->kind) << ": " << error->message;
            EXPECT_NE(error->message.find(c.detail), std::string::npos) << error->message;
            EXPECT_EQ(log.count("refused (" + std::string(kindName(c.kind)) + ")"), 1u);
            EXPECT_EQ(log.count("nothing installed"), 1u);
        }
        // Checked for every case, noUpdate included.
        EXPECT_TRUE(fs::is_empty(temp_.path())) << "a refused download was kept";
    }
}

TEST_F(UpdateDownload, ACancelledTransferEndsAtOnceAndKeepsNothing) {
    Scenario s(*server_, key_, temp_.path());
    s.downloadUrl = server_->url("stall/telvoria-0.9.0.tar.gz");
    // The 60-second stall timeout is far past the 5-second bound checked below, so only the cancel
    // flag can end the transfer in time.
    s.config.stallTimeout = std::chrono::seconds(60);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    s.config.cancel = cancel;
    s.publish();
    auto found = UpdateCheck::findUpdate(s.config);
    ASSERT_TRUE(std::holds_alternative<std::optional<FeedItem>>(found));
    const FeedItem item = *std::get<std::optional<FeedItem>>(found);

    std::optional<UpdateError> error;
    std::atomic<bool> finished{false};
    // The thread writes error and finished by reference; error is read only after join.
    std::thread transfer([&] {
        auto download = UpdateCheck::download(item, s.config);
        if (auto* e = std::get_if<UpdateError>(&download)) error = *e;
        finished = true;
    });
    // The stalled transfer has begun once its private file exists.
    EXPECT_TRUE(waitUntil([&] { return !fs::is_empty(temp_.path()); }));
    // Timing starts just before the flag is set, so it measures only how long the transfer takes
    // to end.
    const auto cancelledAt = std::chrono::steady_clock::now();
    cancel->store(true);
    EXPECT_TRUE(waitUntil([&] { return finished.load(); }, std::chrono::seconds(10)));
    transfer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, std::chrono::seconds(5));
    ASSERT_TRUE(error);
    EXPECT_NE(error->message.find("cancelled"), std::string::npos) << error->message;
    EXPECT_TRUE(fs::is_empty(temp_.path()));
}
