#ifndef TORVANE_WEBAPI_QUEUEITEMORDER_H
#define TORVANE_WEBAPI_QUEUEITEMORDER_H

#include <cstddef>
#include <utility>

namespace webserver {

// The comparisons that the bundle and queued-file orders share; each gives exactly -1, 0 or 1.

// Items with the flag after those without.
inline int compareFlagLast(bool a, bool b) {
    return a == b ? 0 : (a ? 1 : -1);
}

inline int comparePercentages(double a, double b) {
    return b > a ? -1 : (a == b ? 0 : 1);
}

// (online, total): by online sources, then by all of them.
inline int compareSourceCounts(const std::pair<size_t, size_t>& a, const std::pair<size_t, size_t>& b) {
    return a == b ? 0 : (a < b ? -1 : 1);
}

} // namespace webserver

#endif
