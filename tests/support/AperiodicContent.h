#ifndef TORVANE_TESTS_APERIODICCONTENT_H
#define TORVANE_TESTS_APERIODICCONTENT_H

#include <cstdint>
#include <string>

namespace vesk::test {

// Bytes without a short period (xorshift), so blocks side by side never share their content and a
// misplaced block changes the file's tree.
inline std::string aperiodicContent(size_t size) {
    std::string content(size, '\0');
    uint32_t state = 2463534242u;
    for (auto& byte : content) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state);
    }
    return content;
}

} // namespace vesk::test

#endif
