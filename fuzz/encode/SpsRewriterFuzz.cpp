// Any byte string goes through rewriteAnnexB without a crash or an
// out-of-bounds read, and a rewrite is stable: what the rewriter produced it
// leaves alone the second time.

#include <cstdint>
#include <cstdlib>

#include "core/Clock.h"
#include "encode/SpsVuiRewriter.h"

using namespace telvoria;

namespace {

// Far from boot and never advancing: the first rewrite prints its line and no
// other does, so the fuzzer's output stays readable.
class FrozenClock final : public Clock {
public:
    MonoTime now() const override { return MonoTime(3600s); }
    uint64_t wallClockUs() const override { return 0; }
};

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static SpsVuiRewriter::LogLimiter limiter(std::make_shared<FrozenClock>());
    const ByteView input(data, size);

    const Bytes once = SpsVuiRewriter::rewriteAnnexB(input, limiter);
    if (!SpsVuiRewriter::findStartCode(input, 0)) require(once == Bytes(input.begin(), input.end()));
    require(SpsVuiRewriter::rewriteAnnexB(once, limiter) == once);

    // The whole input as one NAL unit, whatever its type.
    const auto result = SpsVuiRewriter::rewriteSpsNal(input);
    if (result.outcome == SpsVuiRewriter::Result::Outcome::rewritten) {
        require(!result.nal.empty() && result.nal[0] == input[0]);
        require(result.nal.back() != 0x00);
        const auto again = SpsVuiRewriter::rewriteSpsNal(result.nal);
        require(again.outcome == SpsVuiRewriter::Result::Outcome::unchanged);
    } else {
        require(result.nal.empty());
    }
    return 0;
}
