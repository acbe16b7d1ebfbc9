#ifndef TORVANE_WEBAPI_MERGESORTWITHINBOUNDS_H
#define TORVANE_WEBAPI_MERGESORTWITHINBOUNDS_H

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

namespace webserver {

// A stable sort for comparisons that read values other threads change meanwhile (a search result's
// hits, a file's online sources). std::stable_sort relies on an order that holds for the whole sort
// and can step out of the range when it does not; merges only ever take from within their inputs,
// so whatever the comparison answers, the items stay the same ones, only their order may be off.
template <class T, class Before>
void mergeSortWithinBounds(std::vector<T>& items, const Before& before) {
    const size_t count = items.size();
    std::vector<T> merged(count);
    for (size_t width = 1; width < count; width *= 2) {
        for (size_t low = 0; low < count; low += 2 * width) {
            const auto first = std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(low));
            const auto middle =
                std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(std::min(low + width, count)));
            const auto last =
                std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(std::min(low + 2 * width, count)));
            std::merge(first, middle, middle, last, merged.begin() + static_cast<std::ptrdiff_t>(low), before);
        }
        items.swap(merged);
    }
}

} // namespace webserver

#endif
