// A stream of datagrams from three receivers, chosen by the fuzz input,
// through the control plane in simulated time: whatever arrives, nothing
// crashes and the plane's answers, keyframe requests, log lines and state
// stay within the bounds ControlStorm states.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "session/control/ControlStorm.h"

using namespace telvoria;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    test::ControlStorm storm;
    size_t at = 0;
    // Four input bytes per choice; zeros once the input is used up.
    auto next = [&]() -> uint32_t {
        uint32_t v = 0;
        for (int i = 0; i < 4 && at < size; ++i) v = (v << 8) | data[at++];
        return v;
    };
    while (at < size) {
        storm.step(next);
        const std::string broken = storm.brokenBound();
        if (!broken.empty()) {
            std::fprintf(stderr, "bound broken after %zu datagrams: %s\n", storm.datagrams, broken.c_str());
            std::abort();
        }
    }
    return 0;
}
