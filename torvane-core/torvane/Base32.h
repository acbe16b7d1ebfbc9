#ifndef TORVANE_BASE32_H
#define TORVANE_BASE32_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk {

// The text form of byte identifiers (TTH values, CIDs): RFC 4648 base32
// without padding, decoded case-insensitively.
class Base32 {
public:
    static std::string& encode(const uint8_t* src, size_t len, std::string& tgt);
    // Characters outside the alphabet are skipped; at most len bytes are written.
    static void decode(const char* src, uint8_t* dst, size_t len);
    // The whole text counts, so a zero byte inside it is refused like any other non-letter.
    static bool isValid(std::string_view src);
};

} // namespace vesk

#endif
