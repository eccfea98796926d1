// telvoria-send and telvoria-receiver as real processes, with the sound of a
// private PulseAudio daemon: a tone played into its default sink comes out of
// the receiver's WAV at the right pitch and level, without gaps; --no-sound
// and a missing sound server leave the video alone; the volume retries and
// the acknowledged value, end to end (the test pattern needs no display).

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "capture/XvfbServer.h"
#include "support/ChildProcess.h"
#include "support/PulseAudioServer.h"
#include "support/Tone.h"
#include "support/Wav.h"

using namespace telvoria::test;
namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

struct Outcome {
    nlohmann::json summary;
    nlohmann::json settings;
    std::string senderLog;
    int senderExit = -1;
};

// One run: the receiver on 127.0.0.2, then the sender with `senderArgs`,
// until the sender exits; the settings live in `dir`.
Outcome mirror(const fs::path& dir, const std::vector<std::string>& receiverExtra,
               const std::vector<std::string>& senderArgs) {
    Outcome out;
    std::vector<std::string> receiverArgs{"--bind", "127.0.0.2:9400", "--device-id", "tv-sound", "--summary-json",
                                          (dir / "summary.json").string()};
    receiverArgs.insert(receiverArgs.end(), receiverExtra.begin(), receiverExtra.end());
    ChildProcess receiver(TELVORIA_RECEIVER_PATH, receiverArgs, (dir / "receiver.log").string());
    EXPECT_TRUE(receiver.waitForOutput("receiver: listening on"));
    {
        ScopedEnvVar config("XDG_CONFIG_HOME", dir.c_str());
        std::vector<std::string> args{"--verbose"};  // the diagnostic lines are read
        args.insert(args.end(), senderArgs.begin(), senderArgs.end());
        ChildProcess sender(TELVORIA_SEND_PATH, args, (dir / "send.log").string());
        out.senderExit = sender.wait(60s);
    }
    // The three GOODBYEs are the last thing a sender sends: all else has arrived.
    EXPECT_TRUE(receiver.waitForOutputCount("receiver: GOODBYE from", 3)) << receiver.output();
    receiver.signal(SIGTERM);
    EXPECT_EQ(receiver.wait(), 0);
    std::ifstream summary(dir / "summary.json");
    out.summary = nlohmann::json::parse(summary, nullptr, false);
    std::ifstream settings(dir / "telvoria" / "settings.json");
    out.settings = nlohmann::json::parse(settings, nullptr, false);
    for (const char* name : {"send.log", "send.log.err"}) {
        std::ifstream log(dir / name);
        out.senderLog.append(std::istreambuf_iterator<char>(log), {});
    }
    return out;
}

size_t occurrences(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

int controlCount(const nlohmann::json& summary, const char* subtype) {
    auto it = summary["control"].find(subtype);
    return it == summary["control"].end() ? 0 : it->get<int>();
}

int datagramCount(const nlohmann::json& summary, const char* type) {
    auto it = summary["datagrams"].find(type);
    return it == summary["datagrams"].end() ? 0 : it->get<int>();
}

// A private X display and sound server; the sender and the players started
// here talk to them only.
struct SoundFixture : ::testing::Test {
    TempDir dir{"sound"};
    PulseClients clients{dir.path};
    XvfbServer xvfb{1280, 720};
    ScopedEnvVar display{"DISPLAY", xvfb.display().c_str()};
    std::string tonePath = (dir.path / "tone.wav").string();

    // A 1 kHz tone at half of full scale for `seconds`, played into the default sink.
    std::unique_ptr<ChildProcess> playTone(double seconds) {
        Wav tone;
        tone.samples = stereoTone(1000, 0.5, size_t(seconds * 48000));
        writeWav(tonePath, tone);
        return std::make_unique<ChildProcess>("/usr/bin/paplay", std::vector<std::string>{tonePath});
    }
};

}  // namespace

TEST_F(SoundFixture, AToneComesOutOfTheReceiverAtItsPitchAndVolumeWithoutGaps) {
    PulseAudioServer server(dir.path);
    ASSERT_TRUE(server.ready());
    auto player = playTone(20);
    const std::string wavPath = (dir.path / "heard.wav").string();
    const auto run = mirror(dir.path, {"--wav", wavPath}, {"--duration", "14", "--volume", "50", "127.0.0.2"});
    ASSERT_EQ(run.senderExit, 0) << run.senderLog;
    EXPECT_EQ(occurrences(run.senderLog, "Telvoria capture audio ON sampleRate=48000 channels=2"), 1u) << run.senderLog;

    const auto& audio = run.summary["audio"];
    ASSERT_GT(audio["packets"].get<int>(), 1050) << audio.dump(2);
    EXPECT_EQ(audio["lost"], 0);
    EXPECT_EQ(audio["late"], 0);
    EXPECT_EQ(audio["decodeErrors"], 0);
    EXPECT_EQ(audio["resets"], 1);
    EXPECT_EQ(audio["volume"]["gain"], 50);
    EXPECT_GT(run.summary["video"]["frames"].get<int>(), 0);

    auto wav = readWav(wavPath);
    ASSERT_TRUE(wav);
    ASSERT_GT(wav->seconds(), 10.5);
    // Ten seconds after the first half second: one tone, at half the played
    // level (gain 50), with no 10 ms stretch missing.
    const auto left = channel(wav->samples);
    const std::vector<float> tenSeconds(left.begin() + 24000, left.begin() + 24000 + 480000);
    EXPECT_NEAR(dominantFrequency(tenSeconds), 1000.0, 10.0);
    EXPECT_NEAR(rms(tenSeconds.data(), tenSeconds.size()), 0.5 / std::sqrt(2.0) * 0.5, 0.02);
    double quietest = 1.0;
    for (size_t at = 0; at + 480 <= tenSeconds.size(); at += 480) quietest = std::min(quietest, rms(&tenSeconds[at], 480));
    EXPECT_GT(quietest, 0.12) << "a gap in the sound";
    std::cout << "send→receive median " << audio["sendToReceiveMsMedian"] << " ms, p99 " << audio["sendToReceiveMsP99"]
              << " ms, longest wait between packets " << audio["maxArrivalGapMs"] << " ms\n";
    EXPECT_LT(audio["sendToReceiveMsMedian"].get<double>(), 20.0);
}

TEST_F(SoundFixture, NoSoundSendsNoAudioWhileTheVideoFlowsAndStoresNothing) {
    PulseAudioServer server(dir.path);
    ASSERT_TRUE(server.ready());
    auto player = playTone(10);
    const auto run = mirror(dir.path, {}, {"--duration", "4", "--no-sound", "127.0.0.2"});
    ASSERT_EQ(run.senderExit, 0) << run.senderLog;
    EXPECT_EQ(datagramCount(run.summary, "AUDIO"), 0);
    EXPECT_GT(run.summary["video"]["frames"].get<int>(), 0);
    EXPECT_EQ(run.senderLog.find("Telvoria capture audio ON"), std::string::npos);
    EXPECT_FALSE(run.settings.is_object() && run.settings.contains("audio.sendEnabled"));
}

TEST_F(SoundFixture, WithoutASoundServerTheVideoFlowsAndOneLineSaysWhy) {
    const auto run = mirror(dir.path, {}, {"--duration", "4", "127.0.0.2"});  // nothing listens at PULSE_SERVER
    ASSERT_EQ(run.senderExit, 0) << run.senderLog;
    EXPECT_GT(run.summary["video"]["frames"].get<int>(), 0);
    EXPECT_EQ(datagramCount(run.summary, "AUDIO"), 0);
    EXPECT_EQ(occurrences(run.senderLog, "Telvoria audio WARN"), 1u) << run.senderLog;
    EXPECT_EQ(occurrences(run.senderLog, "Telvoria audio WARN: no sound server ("), 1u);
}

// The volume, with the test pattern (no display, no sound capture needed).
struct VolumeCase {
    const char* name;
    std::vector<std::string> receiverArgs;
    std::vector<std::string> senderArgs;
    int setVolumes;          // SET_VOLUME the receiver got
    bool noAckLine;          // "SET_VOLUME no ACK" logged
    int storedGain;          // -1: nothing stored for the device
    bool lastMuted = false;  // the last SET_VOLUME's mute flag
};

TEST(SoundVolume, RetriesAndTheAcknowledgedValueEndToEnd) {
    const std::vector<VolumeCase> cases = {
        {"acknowledged after the second send", {"--drop-set-volume", "1"}, {}, 2, false, -1},
        {"never acknowledged", {"--no-volume-ack"}, {}, 6, true, -1},
        {"the acknowledged gain wins", {"--ack-gain", "40"}, {"--volume", "60"}, 2, false, 40},
        {"mute keeps the remembered gain", {}, {"--mute"}, 2, false, 100, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("volume");
        std::vector<std::string> senderArgs{"--mire", "--duration", "3"};
        senderArgs.insert(senderArgs.end(), c.senderArgs.begin(), c.senderArgs.end());
        senderArgs.push_back("127.0.0.2");
        const auto run = mirror(dir.path, c.receiverArgs, senderArgs);
        ASSERT_EQ(run.senderExit, 0) << run.senderLog;
        EXPECT_EQ(controlCount(run.summary, "SET_VOLUME"), c.setVolumes) << run.summary["control"].dump();
        EXPECT_EQ(run.senderLog.find("Telvoria: SET_VOLUME no ACK for tv-sound") != std::string::npos, c.noAckLine);
        if (c.storedGain < 0) {
            EXPECT_FALSE(run.settings.is_object() && run.settings.contains("volume.tv-sound"));
        } else {
            ASSERT_TRUE(run.settings.is_object());
            EXPECT_EQ(run.settings["volume.tv-sound"]["gain"], c.storedGain) << run.settings.dump();
        }
        EXPECT_EQ(run.summary["lastSetVolume"]["muted"], c.lastMuted);
    }

    TempDir dir("volume");
    ChildProcess wrong(TELVORIA_SEND_PATH, {"--volume", "101", "127.0.0.2"}, (dir.path / "wrong.log").string());
    EXPECT_EQ(wrong.wait(), 2) << "a gain outside 0-100 is refused";
}
