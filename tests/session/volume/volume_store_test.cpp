/*
 * Checks how VolumeStore keeps a device's volume in a SettingsStore under "volume.<id>": each
 * unreadable part falls back to a default on its own, saves are made per device and skipped for an
 * empty id, and the audio-send switch defaults to on.
 */
#include <gtest/gtest.h>

#include "SettingsFile.h"
#include "session/VolumeStore.h"

namespace telvoria {
namespace {

using nlohmann::json;

// Gain and muted fall back independently, so "gain as text" keeps muted true. A gain below 0 reads
// as 0 and one above 100 as 100. Anything that is not an object reads as {100, false}.
TEST(VolumeStore, LoadFallsBackOnWhatItCannotRead) {
    struct Case {
        const char* name;
        std::optional<json> stored;
        TVVolume expected;
    };
    const std::vector<Case> cases = {
        {"never seen", std::nullopt, {100, false}},
        {"a saved volume", json{{"gain", 35}, {"muted", true}}, {35, true}},
        {"not an object", json(42), {100, false}},
        {"a list", json::array({20, true}), {100, false}},
        {"gain as text", json{{"gain", "35"}, {"muted", true}}, {100, true}},
        {"gain not whole", json{{"gain", 35.5}}, {100, false}},
        {"gain above 100", json{{"gain", 250}}, {100, false}},
        {"gain below 0", json{{"gain", -5}}, {0, false}},
        {"huge gain", json{{"gain", 18446744073709551615ull}}, {100, false}},
        {"muted not a boolean", json{{"gain", 10}, {"muted", 1}}, {10, false}},
    };
    test::SettingsFile file;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the key before each case keeps one case's stored value from leaking into the
        // next.
        file.store->remove("volume.tv");
        if (c.stored) file.store->set("volume.tv", *c.stored);
        EXPECT_EQ(VolumeStore::load(*file.store, "tv"), c.expected);
    }
}

// The store is read back from the file, so this checks what was written to disk and its exact JSON
// shape, not only the in-memory copy.
TEST(VolumeStore, SavesPerDeviceAndNeverForAnEmptyId) {
    test::SettingsFile file;
    VolumeStore::save(*file.store, "tv-salon", {40, true});
    VolumeStore::save(*file.store, "", {10, false});
    const SettingsStore again = file.reread();
    EXPECT_EQ(VolumeStore::load(again, "tv-salon"), (TVVolume{40, true}));
    EXPECT_EQ(again.getJson("volume.tv-salon"), (json{{"gain", 40}, {"muted", true}}));
    EXPECT_FALSE(again.contains("volume."));
    EXPECT_EQ(VolumeStore::load(again, ""), TVVolume{});
}

// The switch is on when the key is absent and follows the stored boolean otherwise.
TEST(VolumeStore, SoundIsOnUnlessStoredOff) {
    test::SettingsFile file;
    EXPECT_TRUE(VolumeStore::audioEnabled(*file.store));
    file.store->set("audio.sendEnabled", false);
    EXPECT_FALSE(VolumeStore::audioEnabled(*file.store));
    file.store->set("audio.sendEnabled", true);
    EXPECT_TRUE(VolumeStore::audioEnabled(*file.store));
}

}  // namespace
}  // namespace telvoria
