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
    // Exactly the text of a 24-byte identifier (a TTH or a CID): a shorter one would decode padded
    // with zero bits and a longer one cut, either naming another file or user.
    static bool isIdentifier(std::string_view src);
};

} // namespace vesk

#endif
