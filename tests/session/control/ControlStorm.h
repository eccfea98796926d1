#pragma once
// A control plane fed a stream of datagrams from a few receivers in simulated
// time, with a host that records what the plane asked of it, and the bounds
// that any stream must respect. Shared by the regression test and the fuzzer.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/Log.h"
#include "core/SimulatedTime.h"
#include "core/UntrustedText.h"
#include "protocol/ControlMessages.h"
#include "session/ControlPlane.h"

namespace telvoria::test {

// Plays the run around a control plane: where its datagrams go (the route)
// and where its events go (the sink), recording both.
class RecordingControlHost final : public ControlRoute, public ReceiverEventSink {
public:
    mutable std::map<std::string, int> sentByKind;  // "WELCOME@host", "PONG@all", ...
    std::map<std::string, int> keyframesByReason;
    std::vector<std::pair<int, int>> clamps;
    int deviceIds = 0;
    int shapeResends = 0;
    int volumeAcks = 0;
    int ended = 0;

    void sendAll(const Datagram& d) const override { record(d, "all"); }
    bool sendTo(const std::string& host, const Datagram& d) const override {
        record(d, host);
        return true;
    }
    std::set<std::string> enabledHosts() const override { return watched; }
    void receiverEvent(const ReceiverEventValue& event) override {
        std::visit(Overloaded{
                       [&](const ReceiverEvent::Answered&) { ++keyframesByReason["caps"]; },
                       [&](const ReceiverEvent::KeyframeRequested&) { ++keyframesByReason["keyframeReq"]; },
                       [&](const ReceiverEvent::PanelReported& e) { clamps.emplace_back(e.width, e.height); },
                       [&](const ReceiverEvent::DeviceReported& e) {
                           ++deviceIds;
                           noteText(e.deviceId);
                       },
                       [&](const ReceiverEvent::Outdated& e) { noteText(e.app); },
                       [&](const ReceiverEvent::PointerShapeRequested&) { ++shapeResends; },
                       [&](const ReceiverEvent::VolumeAcknowledged&) { ++volumeAcks; },
                       [&](const ReceiverEvent::Left&) { ++ended; },
                       [&](const ReceiverEvent::Silent&) { ++silent; },
                       [&](const ReceiverEvent::AnsweringAgain&) { ++answeringAgain; },
                       [&](const auto&) {},
                   },
                   event);
    }

    std::set<std::string> watched;
    // Text fields the plane passed on that a display or log could not take as they are.
    std::vector<std::string> uncleanTexts;
    int silent = 0;
    int answeringAgain = 0;

    int sent(const std::string& kind) const {
        int n = 0;
        for (const auto& [key, count] : sentByKind) {
            if (key.rfind(kind + "@", 0) == 0) n += count;
        }
        return n;
    }
    int keyframes() const {
        int n = 0;
        for (const auto& [reason, count] : keyframesByReason) n += count;
        return n;
    }

private:
    void noteText(const std::string& text) {
        if (!isCleanText(text)) uncleanTexts.push_back(text);
    }
    void record(const Datagram& d, const std::string& to) const {
        auto msg = TelvoriaProtocol::acceptFromSender(ByteView(d.data(), d.size()));
        if (!msg) return;
        ++sentByKind[std::to_string(int(msg->subtype)) + "@" + to];
    }
};

// One datagram as a receiver, broken or hostile, might send: a well-formed
// message of any kind with arbitrary fields, one with a byte changed, or
// noise. `next` is the source of choices (a seeded generator or fuzz input).
template <typename Next>
Bytes stormDatagram(Next&& next, uint64_t nowUs) {
    namespace P = TelvoriaProtocol;
    const auto small = [&](uint32_t n) { return next() % n; };
    // Printable ASCII, or any bytes at all: control characters, bidi
    // overrides, broken UTF-8.
    const auto text = [&](size_t max) {
        std::string s(small(uint32_t(max) + 1), 'a');
        const bool anyBytes = small(2) == 0;
        for (auto& c : s) c = anyBytes ? char(next()) : char(' ' + small(95));
        if (anyBytes && small(2) == 0 && !s.empty()) s.insert(small(uint32_t(s.size())), "\xe2\x80\xae");
        return s;
    };
    switch (small(12)) {
        case 0: return P::buildHelloReply(nowUs);
        case 1: return P::buildCaps(text(40), nowUs);
        case 2: return P::buildIdrRequest(nowUs);
        case 3: return P::buildPing(nowUs);
        case 4: return P::buildPong(nowUs - small(400'000), nowUs);
        case 5: return P::buildCursorShapeRequest(nowUs);
        case 6: return P::buildSetVolumeAck(uint8_t(small(256)), small(2) == 1, nowUs);
        case 7:
            return P::buildPeerHello(uint16_t(small(3)), uint16_t(next()), text(20), uint16_t(next()), uint16_t(next()),
                                     nowUs);
        case 8: return small(8) == 0 ? P::buildGoodbye(nowUs) : P::buildPreempted(nowUs);
        case 9: {
            Bytes noise(small(300));
            for (auto& b : noise) b = uint8_t(next());
            return noise;
        }
        default: {
            Bytes d = P::buildPeerHello(1, 1, "9.9", 1920, 1080, nowUs);
            if (small(2) == 0) d = P::buildCaps("tv-1", nowUs);
            d[small(uint32_t(d.size()))] = uint8_t(next());
            return d;
        }
    }
}

struct ControlStorm {
    static inline const std::vector<std::string> kHosts{"127.0.0.2", "127.0.0.3", "127.0.0.4"};

    std::shared_ptr<SimulatedTime> sim = SimulatedTime::create();
    TaskQueuePtr main = sim->createQueue("main");
    std::shared_ptr<RecordingControlHost> hostPtr = std::make_shared<RecordingControlHost>();
    RecordingControlHost& host = *hostPtr;
    std::shared_ptr<ControlPlane> planePtr = ControlPlane::create({sim, main, hostPtr, hostPtr, "1.2.3", false});
    ControlPlane& plane = *planePtr;
    size_t logLines = 0;
    int sink = Log::addSink([this](const std::string&) { ++logLines; });
    MonoTime start = sim->now();
    size_t datagrams = 0;

    // The timers run too: PING, the liveness sweep and HELLO to receivers gone quiet.
    ControlStorm() {
        host.watched = {kHosts.begin(), kHosts.end()};
        main->sync([this] {
            plane.sendHello();
            plane.startTimers();
        });
    }
    ControlStorm(const ControlStorm&) = delete;
    ControlStorm& operator=(const ControlStorm&) = delete;
    ~ControlStorm() {
        main->sync([this] { plane.stopTimers(); });
        Log::removeSink(sink);
    }

    void deliver(size_t hostIndex, ByteView datagram) {
        ++datagrams;
        plane.receive(kHosts[hostIndex % kHosts.size()], datagram);
        sim->runUntilIdle();
    }
    // One step of a stream: a datagram from one of the receivers, then a
    // pause of up to 40 ms (often none: a flood).
    template <typename Next>
    void step(Next&& next) {
        const size_t hostIndex = next() % kHosts.size();
        const Bytes d = stormDatagram(next, wireMicros(sim->now()));
        deliver(hostIndex, ByteView(d.data(), d.size()));
        const uint32_t pauseMs = next() % 4 == 0 ? next() % 41 : 0;
        advance(std::chrono::milliseconds(pauseMs));
    }
    void advance(Duration d) {
        sim->advance(d);
        sim->runUntilIdle();
    }

    // What any stream, however hostile, may cost at most: per receiver and
    // second, one acted-on answer of each kind and a few requested replies;
    // a couple of log lines each; no state beyond the receivers. Returns why
    // the bounds were broken, or nothing.
    std::string brokenBound() const {
        const double seconds = millis(sim->now() - start) / 1e3;
        const double windows = std::ceil(seconds) + 1;  // whole answer windows, the open one included
        const double receivers = double(kHosts.size());
        const double answersAllowed = 3 * receivers * windows;
        const auto welcome = double(host.sent(std::to_string(int(TelvoriaProtocol::ControlSubtype::welcome))));
        if (welcome > answersAllowed) return "WELCOME sent " + std::to_string(welcome);
        const auto answerKeyframes = double(host.keyframes() - keyframesFor("keyframeReq"));
        if (answerKeyframes > answersAllowed) return "answers forced " + std::to_string(answerKeyframes) + " keyframes";
        const double repliesAllowed = ControlPlane::kRepliesPerSecond * receivers * windows;
        const auto pongs = double(host.sent(std::to_string(int(TelvoriaProtocol::ControlSubtype::pong))));
        if (pongs + host.shapeResends > repliesAllowed) return "replies " + std::to_string(pongs + host.shapeResends);
        if (host.volumeAcks > repliesAllowed) return "volume acknowledgements " + std::to_string(host.volumeAcks);
        for (const auto& [w, h] : host.clamps) {
            if (!ControlPlane::isSanePanel(w, h)) return "clamped to " + std::to_string(w) + "x" + std::to_string(h);
        }
        // Acted-on answers log two lines at most; the rate-limited ones one per 5 s per kind and receiver.
        const double linesAllowed = 2 * answersAllowed + 4 * receivers * (seconds / 5 + 1);
        if (double(logLines) > linesAllowed) return "log lines " + std::to_string(logLines);
        size_t tracked = 0;
        size_t silentNow = 0;
        main->sync([&] {
            tracked = plane.trackedHostCount();
            silentNow = plane.silentHosts().size();
        });
        if (tracked > kHosts.size()) return "tracked hosts " + std::to_string(tracked);
        if (silentNow > kHosts.size()) return "silent hosts " + std::to_string(silentNow);
        if (!host.uncleanTexts.empty()) return "passed on the text \"" + host.uncleanTexts.front() + "\"";
        return {};
    }

private:
    int keyframesFor(const std::string& reason) const {
        auto it = host.keyframesByReason.find(reason);
        return it == host.keyframesByReason.end() ? 0 : it->second;
    }
};

}  // namespace telvoria::test
