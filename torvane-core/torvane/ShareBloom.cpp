#include "ShareBloom.h"

#include <algorithm>

namespace vesk {

ShareBloom::ShareBloom(size_t bits) : table(bits, false) {}

size_t ShareBloom::bitOf(const char* window) const noexcept {
    uint32_t h = 0;
    for (size_t i = 0; i < WINDOW; ++i) {
        // Each byte counts as signed: bytes above 127 enter as negative values.
        const auto b = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(window[i])));
        h ^= b + 0x9E3779B9u + (h << 6) + (h >> 2);
    }
    return h % table.size();
}

void ShareBloom::add(const std::string& lowerName) {
    if (lowerName.size() < WINDOW)
        return;
    for (size_t i = 0; i + WINDOW <= lowerName.size(); ++i)
        table[bitOf(lowerName.data() + i)] = true;
}

bool ShareBloom::match(const std::string& lowerText) const {
    if (lowerText.size() < WINDOW)
        return true;
    for (size_t i = 0; i + WINDOW <= lowerText.size(); ++i) {
        if (!table[bitOf(lowerText.data() + i)])
            return false;
    }
    return true;
}

void ShareBloom::clear() {
    std::fill(table.begin(), table.end(), false);
}

} // namespace vesk
