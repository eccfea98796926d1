#pragma once
// The reference receiver's protocol logic, free of sockets and clocks so it
// can be tested directly: one datagram in, the replies out; a periodic tick
// for its own PINGs and the scheduled IDR_REQUEST / GOODBYE / PREEMPTED.

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CursorSink.h"
#include "AudioSink.h"
#include "ReceiverOptions.h"
#include "VideoSink.h"
#include "core/Bytes.h"

namespace telvoria::receiver {

struct Reply {
    Bytes bytes;
    std::string to;  // "ip:port" of the peer
};

class ReceiverCore {
public:
    explicit ReceiverCore(ReceiverOptions options)
        : options_(std::move(options)), video_({options_.snapshotDir, options_.snapshotEvery, options_.reorderWindow}), audio_(options_.wavPath) {
        if (options_.pointerInSnapshots) {
            video_.setSnapshotOverlay([this](uint8_t* rgb, int w, int h) { cursor_.drawOnto(rgb, w, h); });
        }
    }
    ReceiverCore(const ReceiverCore&) = delete;
    ReceiverCore& operator=(const ReceiverCore&) = delete;

    // Handles one datagram from `from` ("ip:port") at nowUs (monotonic µs).
    std::vector<Reply> handle(ByteView datagram, const std::string& from, uint64_t nowUs);
    // Handles one datagram that came to a broadcast address: a DISCOVER is
    // answered with ANNOUNCE (unless announcing is off), anything else ignored.
    std::vector<Reply> handleBroadcast(ByteView datagram, const std::string& from, uint64_t nowUs);
    // Called about every 100 ms: the receiver's own PING every second, and
    // the scheduled messages once their time has come.
    std::vector<Reply> tick(uint64_t nowUs);

    nlohmann::json summary() const;
    const VideoSink& video() const { return video_; }
    const CursorSink& cursor() const { return cursor_; }
    const AudioSink& audio() const { return audio_; }
    // Completes the files being written (the WAV); called once at exit.
    void finish() {
        audio_.finish();
        video_.finish();
    }
    const std::vector<std::string>& logLines() const { return log_; }
    void clearLog() { log_.clear(); }

private:
    void note(const std::string& line) { log_.push_back(line); }
    void noteDecodeProgress(int before, int after);
    // A scanner is not a session peer: it gets its ANNOUNCE and nothing else.
    std::vector<Reply> answerDiscover(const std::string& from, uint64_t nowUs);

    ReceiverOptions options_;
    VideoSink video_;
    CursorSink cursor_;
    AudioSink audio_;
    int setVolumeSeen_ = 0;
    std::string peer_;
    std::optional<uint64_t> firstHelloUs_;
    uint64_t lastPingUs_ = 0;
    bool idrSent_ = false, goodbyeSent_ = false, preemptedSent_ = false, peerHelloSent_ = false;

    std::map<std::string, int> controlCounts_;
    std::map<std::string, int> datagramCounts_;
    int ignored_ = 0;
    int helloAnswers_ = 0;
    std::vector<double> rttMs_;
    nlohmann::json welcome_;
    nlohmann::json updateRequired_;
    nlohmann::json lastVolume_;
    std::vector<bool> contentNotices_;
    int cursorScalePercent_ = 0;
    std::vector<std::string> peers_;
    std::map<std::string, double> scheduledSentMs_;  // on the video's time line
    std::vector<std::string> log_;
};

}  // namespace telvoria::receiver
