#pragma once
// Rewrites H.264 sequence parameter sets so that the stream itself declares
// what our encoder configuration guarantees: no frame reordering. The VUI is
// made present and its bitstream-restriction block says max_num_reorder_frames
// 0 and max_dec_frame_buffering 1; every other SPS bit is copied unchanged.
// An SPS that cannot be parsed goes out as it came in. HEVC is never touched.
//
// Pure functions, apart from the spacing of the two log lines, which is kept
// in a LogLimiter; two encoders' output threads may rewrite at the same time.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/Bytes.h"
#include "core/Clock.h"

namespace telvoria::SpsVuiRewriter {

struct Result {
    enum class Outcome { rewritten, unchanged, failed };

    Outcome outcome = Outcome::failed;
    // The new NAL unit, header byte first; empty unless rewritten.
    Bytes nal;

    static Result rewritten(Bytes nalUnit) { return {Outcome::rewritten, std::move(nalUnit)}; }
    static Result unchanged() { return {Outcome::unchanged, {}}; }
    static Result failed() { return {Outcome::failed, {}}; }
};

// Keeps the rewrite log lines (success and failure alike) at least 5 s apart.
// The last line's time is atomic: concurrent rewrites print at most one line.
class LogLimiter {
public:
    static constexpr Duration kMinSpacing = 5s;

    explicit LogLimiter(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

    // True when a line may be printed now; the caller then prints it.
    bool tryClaim();

private:
    std::shared_ptr<const Clock> clock_;
    // Starts at 0, so nothing is printed in the first 5 s after boot.
    std::atomic<MonoTime> lastLog_{MonoTime{}};
};

// The process-wide limiter over the system clock, used by rewriteAnnexB(data).
LogLimiter& sharedLogLimiter();

// One start code: where it begins and where the NAL unit behind it begins.
struct StartCodeHit {
    size_t start = 0;
    size_t payload = 0;
    friend bool operator==(const StartCodeHit&, const StartCodeHit&) = default;
};

// The first 00 00 01 or 00 00 00 01 at or after `from`.
std::optional<StartCodeHit> findStartCode(ByteView data, size_t from);

// Rewrites one SPS NAL unit (header byte first, no start code).
Result rewriteSpsNal(ByteView nal);

// Rewrites every SPS of an Annex B buffer and copies everything else. Every
// start code comes out as 00 00 00 01; bytes before the first start code are
// kept; a buffer without start codes comes out unchanged. Never fails.
Bytes rewriteAnnexB(ByteView data, LogLimiter& logLimiter);
Bytes rewriteAnnexB(ByteView data);

}  // namespace telvoria::SpsVuiRewriter
