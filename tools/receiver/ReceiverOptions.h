#pragma once
// Command line of telvoria-receiver, the reference receiver.

#include <optional>

#include "VideoReassembler.h"
#include <string>
#include <variant>
#include <vector>

namespace telvoria::receiver {

struct ReceiverOptions {
    std::string bindAddress = "0.0.0.0";
    uint16_t port = 9400;
    std::string deviceId = "telvoria-reference";
    std::string name = "Telvoria reference receiver";
    uint16_t protocolVersion = 2;
    uint16_t minSenderVersion = 1;
    std::string appVersion = "1.0.0";
    uint16_t panelWidth = 1920;
    uint16_t panelHeight = 1080;
    bool answerHello = true;                  // --no-answer: stay silent (a receiver that never answers)
    bool announce = true;                     // --no-announce: leave DISCOVER unanswered
    double silentForSeconds = 0;              // ignore HELLO for this long after the first one
    std::optional<double> peerHelloAfter;     // send PEER_HELLO this long after the first HELLO instead of with the answer
    std::optional<double> idrRequestAfter;    // send IDR_REQUEST this many seconds after the first HELLO
    std::optional<double> goodbyeAfter;       // send GOODBYE ...
    std::optional<double> preemptedAfter;     // send PREEMPTED ...
    std::optional<double> durationSeconds;    // exit after this long
    std::string snapshotDir;                  // write PNG snapshots of decoded frames here
    int snapshotEvery = 60;                   // every Nth decoded frame (and the first)
    bool pointerInSnapshots = true;           // --snapshot-pointer off: the decoded picture alone
    std::string summaryPath;                  // write a JSON summary at exit ("-": standard output)
    std::string wavPath;                      // write the sound it plays (after its volume) to this WAV file
    bool ackVolume = true;                    // --no-volume-ack: ignore SET_VOLUME (neither applied nor acknowledged)
    std::optional<uint8_t> ackGain;           // acknowledge (and play at) this gain instead of the one asked
    int dropSetVolume = 0;                    // ignore the first N SET_VOLUME, as if they were lost
    VideoReassembler::Window reorderWindow;   // --reorder-window FRAMES/MS (0/0: a gap is a loss at once)
    // A television's rule (telvoria-tv): one sender streams at a time. Another
    // sender's HELLO takes the screen over and the one streaming is told
    // PREEMPTED; anything else from another sender is dropped. The reference
    // receiver takes every sender's datagrams.
    bool oneSender = false;
    bool help = false;
    bool version = false;
};

std::variant<ReceiverOptions, std::string> parseReceiverOptions(const std::vector<std::string>& args);
std::string receiverUsage();
// "telvoria-receiver <version>\n"
std::string receiverVersion();

}  // namespace telvoria::receiver
