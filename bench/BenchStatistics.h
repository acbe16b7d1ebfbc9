#ifndef TORVANE_BENCH_BENCHSTATISTICS_H
#define TORVANE_BENCH_BENCHSTATISTICS_H

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <malloc.h>
#include <unistd.h>

// The figures that benchmarks measured beside a reference report: medians of alternating rounds.
namespace vesk::bench {

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Every round's figure, scaled, for a benchmark's label.
inline std::string figureList(const std::vector<double>& values, double scale, int decimals) {
    std::string text;
    char figure[32];
    for (double value : values) {
        std::snprintf(figure, sizeof(figure), text.empty() ? "%.*f" : " %.*f", decimals, value * scale);
        text += figure;
    }
    return text;
}

inline double millisecondsOf(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The process's resident memory now, for figures taken from a fresh baseline.
inline int64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    int64_t pages = 0;
    int64_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<int64_t>(sysconf(_SC_PAGESIZE));
}

// The heap in use: unlike the resident size it falls when memory is freed, so a figure measures
// from a baseline of its own, whatever earlier runs left in the allocator's free lists.
inline int64_t heapBytesInUse() {
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<int64_t>(info.uordblks) + static_cast<int64_t>(info.hblkhd);
}

} // namespace vesk::bench

#endif
