#pragma once
// The two sources an X11 capture can read with, as a table for the tests
// that must hold for both.

#include <gtest/gtest.h>

#include <string>

#include "capture/x11/GetImageSource.h"
#include "capture/x11/ShmDamageSource.h"
#include "capture/x11/X11ScreenCapture.h"

namespace telvoria::test {

struct SourceCase {
    const char* name;
    CaptureSourceKind (*kind)();
    // The capture thread's name as the kernel keeps it (15 bytes, the end).
    const char* threadName;
};

inline const SourceCase kShmDamage{"ShmDamage", &ShmDamageSource::kind, "elvoria.capture"};
inline const SourceCase kGetImage{"GetImage", &GetImageSource::kind, ".legacy-capture"};

inline auto bothSources() { return ::testing::Values(kShmDamage, kGetImage); }
inline std::string sourceCaseName(const ::testing::TestParamInfo<SourceCase>& info) { return info.param.name; }

}  // namespace telvoria::test
