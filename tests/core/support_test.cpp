/*
 * Tests the support pieces: the on-disk settings store and its default path, language choice and
 * translation, an observable value, the multi-threaded log, UTF-8 validation and the cleanup of
 * untrusted display text. Settings tests work in a fresh directory from TempDir: they write the
 * file by hand, open a SettingsStore over it, then check both what reads return and what ends up
 * on disk. Tests that depend on the environment set variables for a scope through ScopedEnv. The
 * text tests compare untrustedText output with expected strings and also pass each result through
 * isCleanText.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/Bytes.h"
#include "core/L10n.h"
#include "core/Log.h"
#include "core/Published.h"
#include "core/SettingsStore.h"
#include "core/UntrustedText.h"
#include "support/ScopedEnv.h"

using namespace telvoria;
namespace fs = std::filesystem;

namespace {
// Creates a unique directory under /tmp on construction and deletes it, with everything in it, on
// destruction.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/telvoria-test-XXXXXX";
        // mkdtemp rewrites the six X's in place, which is why the template is a writable array and
        // not a string literal.
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Reads the whole file as text; a missing file gives an empty string.
std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

TEST(SettingsStore, MissingEmptyAndCorruptFilesReadAsDefaults) {
    TempDir dir;
    const auto file = dir.path() / "settings.json";
    struct Case {
        const char* name;
        const char* content;  // nullptr: no file
    };
    // The cases are no file, an empty file, whitespace only, truncated JSON and a valid JSON
    // array, and each must read as if no settings were stored.
    for (const Case& c : {Case{"missing", nullptr}, Case{"empty", ""}, Case{"blank", "  \n"},
                          Case{"corrupt", "{\"telvoria.drmTest\": tru"}, Case{"not an object", "[1,2]"}}) {
        SCOPED_TRACE(c.name);
        // Removing the file first gives each case a fresh start, including the missing-file case.
        fs::remove(file);
        if (c.content) std::ofstream(file) << c.content;
        SettingsStore store(file);
        EXPECT_FALSE(store.contains("telvoria.drmTest"));
        // stringOr and boolOr return the given default when the key is absent.
        EXPECT_EQ(store.stringOr("telvoria.fallbackHost", "127.0.0.1"), "127.0.0.1");
        EXPECT_TRUE(store.boolOr("audio.sendEnabled", true));
        if (c.content) {
            EXPECT_EQ(readFile(file), c.content) << "reading must never rewrite the file";
        }
    }
}

TEST(SettingsStore, WritesAtomicallyAndKeepsACorruptFileAside) {
    TempDir dir;
    const auto file = dir.path() / "sub" / "settings.json";
    fs::create_directories(file.parent_path());
    // Unparseable content, which set must move aside before it writes the new file.
    std::ofstream(file) << "{garbage";
    {
        SettingsStore store(file);
        ASSERT_TRUE(store.set("telvoria.displayFit", "fill"));
        ASSERT_TRUE(store.set("telvoria.cursorScale", 1.5));
        ASSERT_TRUE(store.set("audio.sendEnabled", false));
    }
    // The original bytes are kept unchanged in a sibling file whose name is the full file name
    // with .corrupt appended.
    EXPECT_EQ(readFile(fs::path(file.string() + ".corrupt")), "{garbage");
    // A second store over the same file sees all three values, so each set reached the disk.
    SettingsStore again(file);
    EXPECT_EQ(again.getString("telvoria.displayFit"), "fill");
    EXPECT_EQ(again.getDouble("telvoria.cursorScale"), 1.5);
    EXPECT_EQ(again.getBool("audio.sendEnabled"), false);
    EXPECT_EQ(again.getString("telvoria.cursorScale"), std::nullopt) << "type mismatch reads as absent";
    // A name containing .tmp. would be a temporary file left over from a write, and none may
    // remain.
    for (auto& entry : fs::directory_iterator(file.parent_path())) {
        EXPECT_EQ(entry.path().string().find(".tmp."), std::string::npos) << "temporary file left behind";
    }
}

// Writers on several threads (the main thread saving a volume while another
// part saves its own setting): the file ends with every change, and the
// corrupt file is still kept aside first.
TEST(SettingsStore, ConcurrentWritesKeepEveryChange) {
    TempDir dir;
    const auto file = dir.path() / "settings.json";
    std::ofstream(file) << "[not an object";
    {
        // Four threads each set 20 distinct keys through one store, 80 in all; the inner scope
        // ends the store before the file is read back.
        SettingsStore store(file);
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t) {
            writers.emplace_back([&store, t] {
                for (int i = 0; i < 20; ++i) store.set("key." + std::to_string(t) + "." + std::to_string(i), i);
            });
        }
        for (auto& w : writers) w.join();
    }
    // After 80 concurrent writes the .corrupt copy still holds the original text.
    EXPECT_EQ(readFile(fs::path(file.string() + ".corrupt")), "[not an object");
    SettingsStore again(file);
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 20; ++i) EXPECT_EQ(again.getInt("key." + std::to_string(t) + "." + std::to_string(i)), i);
}

TEST(SettingsStore, DefaultPathFollowsXdgConfigHome) {
    {
        // An absolute XDG_CONFIG_HOME is used as it is, with telvoria/settings.json appended.
        test::ScopedEnv config("XDG_CONFIG_HOME", "/tmp/xdg-test");
        EXPECT_EQ(SettingsStore::defaultPath(), fs::path("/tmp/xdg-test/telvoria/settings.json"));
    }
    // A relative XDG_CONFIG_HOME is ignored, and the path falls back to .config under the home
    // directory.
    test::ScopedEnv config("XDG_CONFIG_HOME", "relative/ignored");
    EXPECT_NE(SettingsStore::defaultPath().string().find("/.config/telvoria/settings.json"), std::string::npos);
    // Without $HOME the password database names the home; never a shared
    // directory such as /tmp.
    for (const char* home : {static_cast<const char*>(nullptr), "", "relative"}) {
        // HOME unset, empty or relative must all be treated as missing.
        test::ScopedEnv unset("HOME", home);
        const fs::path path = SettingsStore::defaultPath();
        EXPECT_FALSE(path.string().starts_with("/tmp")) << path;
        // The exact path can be predicted only when the password database gives an absolute home
        // for this user.
        if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && entry->pw_dir[0] == '/') {
            EXPECT_EQ(path, fs::path(entry->pw_dir) / ".config/telvoria/settings.json");
        }
    }
}

TEST(L10n, LanguageComesFromTheFirstSetVariable) {
    using L10n::Language;
    struct Case {
        const char *language, *lcAll, *lcMessages, *lang;
        Language expected;
    };
    // Checked in order LANGUAGE, LC_ALL, LC_MESSAGES, LANG, and the first non-empty one decides:
    // LANGUAGE fr_FR:en picks French even though LANG is en_US. Only the first entry of a colon
    // list counts, so en:fr gives English despite a French LC_ALL. Anything not French, such as
    // de_DE, gives English, as does all empty.
    for (const Case& c : {
             Case{"", "", "", "", Language::english},
             Case{"fr_FR:en", "", "", "en_US.UTF-8", Language::french},
             Case{"en:fr", "fr_FR.UTF-8", "", "", Language::english},
             Case{"", "fr_CA.UTF-8", "en_US", "en_US", Language::french},
             Case{"", "", "fr_BE", "en_US", Language::french},
             Case{"", "", "", "de_DE.UTF-8", Language::english},
         }) {
        EXPECT_EQ(L10n::languageFrom(c.language, c.lcAll, c.lcMessages, c.lang), c.expected)
            << c.language << "|" << c.lcAll << "|" << c.lcMessages << "|" << c.lang;
    }
}

TEST(L10n, LooksUpBothTablesFallsBackToTheKeyAndFormats) {
    using L10n::Language;
    // Each key must be found in both tables, since tr returns the key itself when it finds
    // nothing, and the two translations must differ.
    for (const char* key : {"status_connecting_host", "status_connecting", "status_sending",
                            "status_sending_n", "status_paused", "status_not_answering", "status_screen_perm", "status_error", "ready",
                            "status_preempted", "status_protected_stopped", "tv_update_needed_title",
                            "tv_update_needed_body"}) {
        EXPECT_NE(L10n::tr(key, Language::english), key);
        EXPECT_NE(L10n::tr(key, Language::french), key);
        EXPECT_NE(L10n::tr(key, Language::french), L10n::tr(key, Language::english)) << key;
    }
    // An unknown key falls back to the key text.
    EXPECT_EQ(L10n::tr("no_such_key", Language::french), "no_such_key");
    EXPECT_EQ(L10n::format("status_connecting_host", Language::english, {"2 receivers"}), "Connecting to 2 receivers…");
    EXPECT_EQ(L10n::format("status_error", Language::french, {"boom {1}"}), "Erreur : boom {1}")
        << "arguments are inserted as they are, never expanded again";
}

TEST(Published, AnnouncesChangesBeforeTheyTakeEffect) {
    Published<std::string> status("a");
    std::vector<std::string> seen;
    // The observer reads status.get() during the notification, to show that the value is still the
    // old one at that point.
    const int id = status.observe([&](const std::string& oldValue, const std::string& newValue) {
        seen.push_back(oldValue + ">" + newValue + " now=" + status.get());
    });
    status.set("b");
    // Setting the same value again notifies no one, so seen gets only one entry.
    status.set("b");
    status.unobserve(id);
    // After unobserve the change to c is not reported, though the value itself still changes.
    status.set("c");
    EXPECT_EQ(seen, (std::vector<std::string>{"a>b now=a"}));
    EXPECT_EQ(status.get(), "c");
}

TEST(Log, LinesFromManyThreadsStayWhole) {
    std::vector<std::string> lines;
    // addSink returns the id used to remove the sink later; the sink pushes into an unguarded
    // vector, so the test also depends on Log calling sinks one line at a time.
    const int sink = Log::addSink([&](const std::string& l) { lines.push_back(l); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) Log::line("Telvoria test thread=" + std::to_string(t) + " line=" + std::to_string(i));
        });
    }
    for (auto& t : threads) t.join();
    Log::removeSink(sink);
    // 4 threads times 200 lines, and each line must begin with its prefix, so none was split or
    // interleaved.
    ASSERT_EQ(lines.size(), 800u);
    for (auto& l : lines) EXPECT_EQ(l.rfind("Telvoria test thread=", 0), 0u) << l;
}

TEST(Utf8, ValidatesStrictly) {
    // Wraps a byte list in a vector for isValidUtf8.
    auto valid = [](std::initializer_list<uint8_t> b) {
        std::vector<uint8_t> v(b);
        return isValidUtf8(v);
    };
    EXPECT_TRUE(valid({'a', 'b'}));
    EXPECT_TRUE(valid({0xC3, 0xA9}));              // é
    EXPECT_TRUE(valid({0xF0, 0x9F, 0x93, 0xBA}));  // 📺
    EXPECT_FALSE(valid({0xC3}));                   // truncated
    EXPECT_FALSE(valid({0xC0, 0x80}));             // overlong NUL
    EXPECT_FALSE(valid({0xED, 0xA0, 0x80}));       // surrogate
    EXPECT_FALSE(valid({0xF4, 0x90, 0x80, 0x80})); // beyond U+10FFFF
    // 0xFF never appears in valid UTF-8.
    EXPECT_FALSE(valid({0xFF}));
}

TEST(UntrustedText, KeepsWhatCanBeShownAndDropsWhatSteersTheDisplay) {
    struct Case {
        std::string raw;
        std::string shown;
    };
    const Case cases[] = {
        {"Living room TV", "Living room TV"},
        {"<b>Salon</b> &amp;", "<b>Salon</b> &amp;"},  // markup is the shower's job: kept as typed
        {"TV\nfake line\r\t\x1b[31m", "TVfake line[31m"},
        {"a\x7f\xc2\x85" "b", "ab"},                                       // DEL and C1 NEL
        {"\xe2\x80\xaeVT\xe2\x80\xac \xe2\x81\xa6x\xe2\x81\xa9", "VT x"},  // RLO, PDF, LRI, PDI
        {"\xe2\x80\x8fmark\xe2\x80\xa8", "mark"},                    // RLM, line separator
        {"caf\xc3\xa9 \xf0\x9f\x93\xba", "caf\xc3\xa9 \xf0\x9f\x93\xba"},
        {"bad\xffutf\xc3", "bad\xef\xbf\xbdutf\xef\xbf\xbd"},  // each broken byte: U+FFFD
        {"  \x01 padded \x02 ", "padded"},
        {"", ""},
        {"\x01\x02", ""},
    };
    // Every output, even from broken input, must pass isCleanText.
    for (const auto& c : cases) {
        EXPECT_EQ(untrustedText(c.raw), c.shown) << c.raw;
        EXPECT_TRUE(isCleanText(untrustedText(c.raw))) << c.raw;
    }
    // isCleanText by itself rejects the kinds of input that untrustedText removes or replaces.
    EXPECT_FALSE(isCleanText("a\nb"));
    EXPECT_FALSE(isCleanText("\xe2\x80\xae"));
    EXPECT_FALSE(isCleanText("\xc3"));
}

TEST(UntrustedText, CapsTheLengthInCharactersNotBytes) {
    // Text exactly at the limit is kept whole; one character over keeps limit - 1 characters plus
    // the three-byte ellipsis, so 11 x's with a limit of 10 give 9 x's and the ellipsis.
    EXPECT_EQ(untrustedText(std::string(10, 'x'), 10), std::string(10, 'x'));
    EXPECT_EQ(untrustedText(std::string(11, 'x'), 10), std::string(9, 'x') + "\xe2\x80\xa6");
    std::string wide;
    for (int i = 0; i < 100; ++i) wide += "\xc3\xa9";  // é, two bytes each
    const std::string shown = untrustedText(wide);
    // With the default limit kMaxUntrustedTextChars, 100 two-byte é's become limit - 1 é's plus
    // the ellipsis, showing that the cap counts characters.
    EXPECT_EQ(shown.size(), 2 * (kMaxUntrustedTextChars - 1) + 3) << "64 characters, the last one the ellipsis";
    // A 65536-byte input is cut to limit - 1 one-byte characters plus the three-byte ellipsis.
    EXPECT_EQ(untrustedText(std::string(1 << 16, 'y')).size(), kMaxUntrustedTextChars - 1 + 3);
}
