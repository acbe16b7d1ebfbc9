#ifndef TORVANE_BENCH_BENCHSTATISTICS_H
#define TORVANE_BENCH_BENCHSTATISTICS_H

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <malloc.h>
#include <sys/types.h>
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

// A process's resident memory now, for figures taken from a fresh baseline.
inline int64_t residentBytesOf(pid_t pid) {
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    int64_t pages = 0;
    int64_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<int64_t>(sysconf(_SC_PAGESIZE));
}

inline int64_t residentBytes() { return residentBytesOf(::getpid()); }

// CPU seconds a process has used, all its threads; -1 when it cannot be read.
inline double cpuSecondsOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto end = text.rfind(')');
    if (end == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    double ticks = 0;
    for (int index = 0; index < 13 && fields >> field; ++index)
        if (index == 11 || index == 12)
            ticks += std::strtod(field.c_str(), nullptr);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The heap in use: unlike the resident size it falls when memory is freed, so a figure measures
// from a baseline of its own, whatever earlier runs left in the allocator's free lists.
inline int64_t heapBytesInUse() {
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<int64_t>(info.uordblks) + static_cast<int64_t>(info.hblkhd);
}

} // namespace vesk::bench

#endif
