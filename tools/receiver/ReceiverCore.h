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

// Text from the network as it may be shown or written: every byte sequence
// that is not UTF-8 becomes U+FFFD, so a JSON summary, a log line or a
// window never meets invalid text.
std::string displayableText(std::string_view untrusted);

class ReceiverCore {
public:
    static constexpr size_t kMaxPeers = 32;
    static constexpr size_t kMaxRoundTrips = 100'000;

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
    // The sender that spoke last ("ip:port"; empty before any): the one
    // pictures and sound come from, and the one told GOODBYE at the end.
    const std::string& currentPeer() const { return peer_; }
    // Microseconds since the current sender was last heard (0 without one).
    uint64_t quietForUs(uint64_t nowUs) const {
        return peer_.empty() || nowUs < lastHeardUs_ ? 0 : nowUs - lastHeardUs_;
    }
    // GOODBYE to the current sender, for a receiver that closes; none without one.
    std::optional<Reply> goodbye(uint64_t nowUs);
    // A picture's way out (telvoria-tv): called after each decoded frame.
    void setOnPicture(VideoSink::OnPicture onPicture) { video_.setOnPicture(std::move(onPicture)); }
    // The sound's way out besides the WAV file, after the volume.
    void setSoundOutput(AudioSink::Output output) { audio_.setOutput(std::move(output)); }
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
    // With oneSender: whether a datagram from `from` is dropped because
    // another sender holds the screen. A HELLO takes the screen over instead
    // (PREEMPTED to the one that held it goes into out).
    bool heldByAnother(const std::string& from, bool isHello, uint64_t nowUs, std::vector<Reply>& out);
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
    int fromOtherSenders_ = 0;
    uint64_t lastHeardUs_ = 0;
    int helloAnswers_ = 0;
    std::vector<double> rttMs_;
    nlohmann::json welcome_;
    nlohmann::json updateRequired_;
    nlohmann::json lastVolume_;
    std::vector<bool> contentNotices_;
    int cursorScalePercent_ = 0;
    // The distinct peers in the order they were first heard: anyone may send
    // from any port, so only the last kMaxPeers of them are kept.
    std::vector<std::string> peers_;
    std::map<std::string, double> scheduledSentMs_;  // on the video's time line
    std::vector<std::string> log_;
};

}  // namespace telvoria::receiver
