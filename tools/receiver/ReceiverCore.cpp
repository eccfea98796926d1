/*
 * Plays the television side of the protocol. handle() sorts each datagram by header type: video,
 * pointer and audio go to their sinks, and control messages are answered with replies addressed to
 * their sender. tick() sends a ping every second, an IDR request when the video sink's poll asks
 * for one, and messages scheduled by seconds since the first HELLO. In one-sender mode, peer_
 * marks the sender holding the screen; other senders' datagrams are counted and dropped unless a
 * HELLO takes over, which preempts the holder and restarts all three sinks. Text from the network
 * passes through displayableText before it is logged or stored.
 */
#include "ReceiverCore.h"

#include <algorithm>
#include <cstdint>

#include "protocol/ControlMessages.h"

namespace telvoria::receiver {

namespace P = TelvoriaProtocol;
using P::ControlSubtype;

namespace {
// These names serve only as counter keys, so type 4 and any unknown number are counted as OTHER.
const char* typeName(uint8_t type) {
    switch (type) {
        case 1: return "VIDEO";
        case 2: return "CURSOR_POSITION";
        case 3: return "CURSOR_SHAPE";
        case 5: return "CONTROL";
        case 6: return "AUDIO";
        default: return "OTHER";
    }
}
}  // namespace

// At each byte position this tries prefixes of length 1 to 4 and keeps the shortest one
// isValidUtf8 accepts. If none is accepted, the three replacement bytes stand in for that single
// byte and the scan moves on by one, so one bad byte costs exactly one replacement.
std::string displayableText(std::string_view untrusted) {
    std::string out;
    out.reserve(untrusted.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(untrusted.data());
    size_t i = 0;
    while (i < untrusted.size()) {
        // A valid character is the one prefix of length 1 to 4 that is valid UTF-8.
        size_t length = 0;
        for (size_t n = 1; n <= 4 && i + n <= untrusted.size(); ++n) {
            if (isValidUtf8(ByteView(bytes + i, n))) {
                length = n;
                break;
            }
        }
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(untrusted.substr(i, length));
            i += length;
        }
    }
    return out;
}

std::optional<Reply> ReceiverCore::goodbye(uint64_t nowUs) {
    // With no current peer there is nobody to say goodbye to, so nothing is built.
    if (peer_.empty()) return std::nullopt;
    note("receiver: sent GOODBYE to " + peer_);
    return Reply{P::buildGoodbye(nowUs), peer_};
}

std::vector<Reply> ReceiverCore::handle(ByteView datagram, const std::string& from, uint64_t nowUs) {
    std::vector<Reply> out;
    auto header = P::readHeader(datagram);
    if (!header) {
        ++ignored_;
        return out;
    }
    datagramCounts_[typeName(header->type)]++;
    // Media from a sender other than the holder stops here, because a false isHello never takes
    // over. Control goes further, since a HELLO may take over and DISCOVER is answered regardless.
    if (header->type != uint8_t(P::DatagramType::control) && heldByAnother(from, false, nowUs, out)) return out;
    // Only the holder's media refreshes lastHeardUs_. Before any control message peer_ is empty,
    // so media from anyone leaves it unchanged.
    if (header->type != uint8_t(P::DatagramType::control) && from == peer_) lastHeardUs_ = nowUs;
    if (header->type == uint8_t(P::DatagramType::video)) {
        const int framesBefore = video_.decodedFrames();
        // The IDR request goes to the datagram's sender, which may not be peer_ outside one-sender
        // mode.
        if (video_.push(datagram, nowUs)) {
            out.push_back({P::buildIdrRequest(nowUs), from});
            note("receiver: video loss — sent IDR_REQUEST to " + from);
        }
        noteDecodeProgress(framesBefore, video_.decodedFrames());
        return out;
    }
    if (header->type == uint8_t(P::DatagramType::cursorPosition)) {
        const auto result = cursor_.pushPosition(datagram, nowUs);
        if (result.requestShape) {
            out.push_back({P::buildCursorShapeRequest(nowUs), from});
            // lastPosition is engaged here, because pushPosition stores the position before it can
            // set requestShape.
            note("receiver: pointer shape " + std::to_string(cursor_.lastPosition()->shapeId) +
                 " unknown — sent CURSOR_SHAPE_REQUEST to " + from);
        }
        if (result.visibilityChanged) {
            const auto p = *cursor_.lastPosition();
            note(std::string("receiver: pointer ") + (p.visible ? "shown" : "hidden") + " at " + std::to_string(p.x) +
                 "," + std::to_string(p.y) + " shape " + std::to_string(p.shapeId));
        }
        return out;
    }
    if (header->type == uint8_t(P::DatagramType::cursorShape)) {
        if (const auto id = cursor_.pushShapeFragment(datagram)) {
            // The completed shape was just stored under this id and is the newest in the eviction
            // order, so the lookup finds it.
            const CursorShape& s = *cursor_.shape(*id);
            note("receiver: pointer shape " + std::to_string(*id) + " " + std::to_string(s.width) + "×" +
                 std::to_string(s.height) + " hot " + std::to_string(s.hotX) + "," + std::to_string(s.hotY));
        }
        return out;
    }
    if (header->type == uint8_t(P::DatagramType::audio)) {
        audio_.push(datagram, nowUs);
        return out;
    }
    // Other types still count in datagramCounts_ but go no further.
    if (header->type != uint8_t(P::DatagramType::control)) return out;
    auto msg = P::acceptFromSender(datagram);
    if (!msg) {
        ++ignored_;
        return out;
    }
    // DISCOVER is answered before the one-sender check and before peer_ is set, so a scan neither
    // claims nor disturbs the screen.
    if (msg->subtype == ControlSubtype::discover) return answerDiscover(from, nowUs);
    if (heldByAnother(from, msg->subtype == ControlSubtype::hello, nowUs, out)) return out;
    lastHeardUs_ = nowUs;
    const std::string name = P::name(msg->subtype);
    controlCounts_[name]++;
    // peers_ lists distinct senders in first-contact order and drops the oldest past kMaxPeers.
    if (std::find(peers_.begin(), peers_.end(), from) == peers_.end()) {
        peers_.push_back(from);
        if (peers_.size() > kMaxPeers) peers_.erase(peers_.begin());
    }
    // Any accepted control message makes its sender the peer, which tick() then pings and
    // schedules messages for.
    peer_ = from;
    std::string detail;
    auto reply = [&](Bytes b) { out.push_back({std::move(b), from}); };

    switch (msg->subtype) {
        case ControlSubtype::hello: {
            if (!firstHelloUs_) firstHelloUs_ = nowUs;
            // firstHelloUs_ is set only once. With silentForSeconds 2 and the first HELLO at 0 s,
            // HELLOs are answered from 2 s on.
            const bool silent = nowUs - *firstHelloUs_ < uint64_t(options_.silentForSeconds * 1e6);
            if (options_.answerHello && !silent) {
                ++helloAnswers_;
                reply(P::buildHelloReply(nowUs));
                reply(P::buildCaps(options_.deviceId, nowUs));
                // When peerHelloAfter is set, PEER_HELLO is left to tick()'s schedule instead.
                if (!options_.peerHelloAfter) {
                    reply(P::buildPeerHello(options_.protocolVersion, options_.minSenderVersion, options_.appVersion,
                                            options_.panelWidth, options_.panelHeight, nowUs));
                }
                detail = options_.peerHelloAfter ? " → HELLO, CAPS" : " → HELLO, CAPS, PEER_HELLO";
            } else {
                detail = " (not answered)";
            }
            break;
        }
        case ControlSubtype::ping:
            reply(P::buildPong(msg->value, nowUs));
            break;
        case ControlSubtype::pong:
            if (auto rtt = P::roundTripMs(nowUs, msg->value)) {
                if (rttMs_.size() < kMaxRoundTrips) rttMs_.push_back(*rtt);
                detail = " rtt=" + std::to_string(*rtt) + "ms";
            }
            break;
        case ControlSubtype::setVolume: {
            lastVolume_ = {{"gain", msg->gain}, {"muted", msg->flag}};
            detail = " gain=" + std::to_string(msg->gain) + (msg->flag ? " muted" : "");
            // With dropSetVolume 2, the first two SET_VOLUME messages are ignored and the third is
            // applied and acknowledged. When ackVolume is off, none are, and the short-circuit
            // leaves setVolumeSeen_ uncounted.
            if (!options_.ackVolume || ++setVolumeSeen_ <= options_.dropSetVolume) {
                detail += " (ignored)";
                break;
            }
            // The volume the television settles on is the one it acknowledges.
            const uint8_t gain = options_.ackGain.value_or(msg->gain);
            audio_.setVolume(gain, msg->flag);
            reply(P::buildSetVolumeAck(gain, msg->flag, nowUs));
            break;
        }
        case ControlSubtype::welcome: {
            const std::string app = displayableText(msg->text);
            welcome_ = {{"protocolVersion", msg->protocolVersion}, {"minPeerVersion", msg->minPeerVersion},
                        {"appVersion", app}};
            detail = " pv=" + std::to_string(msg->protocolVersion) + " app=" + app;
            break;
        }
        case ControlSubtype::updateRequired: {
            const std::string minimum = displayableText(msg->text), message = displayableText(msg->message);
            updateRequired_ = {{"minAppVersion", minimum}, {"message", message}};
            detail = " min=" + minimum + " \"" + message + "\"";
            break;
        }
        case ControlSubtype::goodbye:
            // The screen is free again for the next sender.
            if (options_.oneSender) peer_.clear();
            break;
        case ControlSubtype::contentNotice:
            contentNotices_.push_back(msg->flag);
            detail = msg->flag ? " protected" : " ended";
            break;
        case ControlSubtype::setCursorScale:
            cursorScalePercent_ = msg->cursorScalePercent;
            cursor_.setScalePercent(msg->cursorScalePercent);
            detail = " " + std::to_string(msg->cursorScalePercent) + "%";
            break;
        default:
            break;
    }
    note("receiver: " + name + " from " + from + detail);
    return out;
}

bool ReceiverCore::heldByAnother(const std::string& from, bool isHello, uint64_t nowUs, std::vector<Reply>& out) {
    // Nothing is held outside one-sender mode, when no sender holds the screen, or when the holder
    // itself sends.
    if (!options_.oneSender || peer_.empty() || from == peer_) return false;
    if (!isHello) {
        ++fromOtherSenders_;
        return true;
    }
    // PREEMPTED goes to the old holder. Clearing peer_ lets handle() make the newcomer the peer
    // right after.
    out.push_back({P::buildPreempted(nowUs), peer_});
    note("receiver: " + from + " takes over — sent PREEMPTED to " + peer_);
    // The newcomer's frame, packet and shape ids start afresh.
    video_.newStream();
    audio_.newStream();
    cursor_.newStream();
    peer_.clear();
    return false;
}

void ReceiverCore::noteDecodeProgress(int before, int after) {
    // At 1, 10, 100, 1000… decoded frames: enough for a watcher to know the
    // picture flows, without a line per frame.
    for (int64_t mark = 1; mark <= after; mark *= 10) {
        // If before is 8 and after is 12, only 10 is logged; from 0 to 150, the marks 1, 10 and
        // 100 are. mark is 64-bit so multiplying past the largest int cannot overflow.
        if (mark > before) note("receiver: decoded " + std::to_string(mark) + (mark == 1 ? " frame" : " frames"));
    }
}

std::vector<Reply> ReceiverCore::handleBroadcast(ByteView datagram, const std::string& from, uint64_t nowUs) {
    auto msg = P::acceptFromSender(datagram);
    // Only DISCOVER is taken from broadcast sockets; anything else is dropped without being
    // counted.
    if (!msg || msg->subtype != ControlSubtype::discover) return {};
    datagramCounts_["CONTROL"]++;
    return answerDiscover(from, nowUs);
}

std::vector<Reply> ReceiverCore::answerDiscover(const std::string& from, uint64_t nowUs) {
    controlCounts_["DISCOVER"]++;
    // With announce off, the DISCOVER is still counted and logged, but no ANNOUNCE is sent.
    if (!options_.announce) {
        note("receiver: DISCOVER from " + from + " (not announced)");
        return {};
    }
    note("receiver: DISCOVER from " + from + " → ANNOUNCE");
    return {{P::buildAnnounce(options_.name, options_.deviceId, nowUs), from}};
}

std::vector<Reply> ReceiverCore::tick(uint64_t nowUs) {
    std::vector<Reply> out;
    // Pings, IDR requests and scheduled messages all wait until some sender is the peer.
    if (peer_.empty()) return out;
    if (video_.poll(nowUs)) {
        out.push_back({P::buildIdrRequest(nowUs), peer_});
        note("receiver: video loss — sent IDR_REQUEST to " + peer_);
    }
    // This throttles PING to at most one per second of nowUs.
    if (nowUs - lastPingUs_ >= 1'000'000) {
        lastPingUs_ = nowUs;
        out.push_back({P::buildPing(nowUs), peer_});
    }
    // The schedule counts from the first HELLO, so without one no scheduled message is sent.
    if (!firstHelloUs_) return out;
    const double since = double(nowUs - *firstHelloUs_) / 1e6;
    // Each message goes once, when the seconds since the first HELLO reach its option. Its send
    // time is recorded in milliseconds since the first video datagram. The messages are built on
    // every tick even when they are not sent.
    auto scheduled = [&](const std::optional<double>& after, bool& sent, Bytes message, const char* what) {
        if (after && !sent && since >= *after) {
            sent = true;
            out.push_back({std::move(message), peer_});
            scheduledSentMs_[what] = video_.millisecondsSinceFirstDatagram(nowUs);
            note(std::string("receiver: sent ") + what + " to " + peer_);
        }
    };
    scheduled(options_.peerHelloAfter, peerHelloSent_,
              P::buildPeerHello(options_.protocolVersion, options_.minSenderVersion, options_.appVersion,
                                options_.panelWidth, options_.panelHeight, nowUs),
              "PEER_HELLO");
    scheduled(options_.idrRequestAfter, idrSent_, P::buildIdrRequest(nowUs), "IDR_REQUEST");
    scheduled(options_.goodbyeAfter, goodbyeSent_, P::buildGoodbye(nowUs), "GOODBYE");
    scheduled(options_.preemptedAfter, preemptedSent_, P::buildPreempted(nowUs), "PREEMPTED");
    return out;
}

nlohmann::json ReceiverCore::summary() const {
    nlohmann::json j;
    j["control"] = controlCounts_;
    j["datagrams"] = datagramCounts_;
    j["ignored"] = ignored_;
    // The count is reported only in one-sender mode, the only mode that increments it.
    if (options_.oneSender) j["fromOtherSenders"] = fromOtherSenders_;
    j["helloAnswers"] = helloAnswers_;
    j["rttMs"] = rttMs_;
    j["welcome"] = welcome_;
    j["updateRequired"] = updateRequired_;
    j["lastSetVolume"] = lastVolume_;
    j["contentNotices"] = contentNotices_;
    j["cursorScalePercent"] = cursorScalePercent_;
    j["peers"] = peers_;
    j["video"] = video_.summary();
    j["cursor"] = cursor_.summary();
    j["audio"] = audio_.summary();
    j["scheduledSentMs"] = scheduledSentMs_;
    return j;
}

}  // namespace telvoria::receiver
