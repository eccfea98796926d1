#pragma once
// What the frame-path benchmarks measure besides wall time: the process's
// CPU time (every thread), its minor page faults, and percentiles of samples.

#include <sys/resource.h>

#include <algorithm>
#include <ctime>
#include <vector>

namespace telvoria::bench {

inline double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

inline long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// The p-th fraction (0..1) of samples sorted in ascending order; 0 when empty.
inline double percentile(const std::vector<double>& sorted, double p) {
    return sorted.empty() ? 0.0 : sorted[std::min(sorted.size() - 1, size_t(p * double(sorted.size())))];
}

}  // namespace telvoria::bench
