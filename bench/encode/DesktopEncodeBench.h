#pragma once

namespace telvoria::bench {

// Registers the desktop-content encoder benchmarks (latency and quality at
// equal bytes, before and after, with their yardsticks).
void registerDesktopEncodeBenchmarks();

}  // namespace telvoria::bench
