// VIDEO datagrams as a peer may send them (junk, any frame ids and fragment
// counts, any order): the reassembler never reads out of bounds, hands
// frames on in frame-id order, each once, and its counts only grow.
//
// Input: records of [length: 2 bytes LE][milliseconds since the last: 1 byte][datagram].

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "VideoReassembler.h"

using namespace telvoria;
using namespace telvoria::receiver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    VideoReassembler reassembler;
    std::optional<uint32_t> last;
    uint64_t nowUs = 0;
    int lost = 0;
    auto check = [&](const std::vector<VideoFrame>& frames) {
        for (const auto& f : frames) {
            if (last && int32_t(f.frameId - *last) <= 0) std::abort();
            last = f.frameId;
        }
        if (reassembler.lostFrames() < lost) std::abort();
        lost = reassembler.lostFrames();
    };
    size_t at = 0;
    while (at + 3 <= size) {
        const size_t length = size_t(data[at]) | size_t(data[at + 1]) << 8;
        nowUs += uint64_t(data[at + 2]) * 1000;
        at += 3;
        const size_t n = length < size - at ? length : size - at;
        check(reassembler.push(ByteView(data + at, n), nowUs));
        at += n;
    }
    check(reassembler.poll(nowUs + 1'000'000));
    return 0;
}
