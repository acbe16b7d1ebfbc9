/*
 * Keeps a digest as a fixed-size byte array that can be copied, ordered and compared bytewise,
 * converted to and from base32, and used as a key in ordered and unordered containers.
 */
#ifndef TORVANE_HASHVALUE_H
#define TORVANE_HASHVALUE_H

#include "Base32.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

namespace vesk {

// A digest of Hasher, kept and compared as a plain value.
template <class Hasher>
struct HashValue {
    static constexpr size_t BITS = Hasher::BITS;
    static constexpr size_t BYTES = Hasher::BYTES;

    // Gives the all-zero value, since data has a zero initialiser.
    HashValue() = default;
    explicit HashValue(const uint8_t* bytes) { std::memcpy(data, bytes, BYTES); }
    // Characters outside the base32 alphabet are skipped.
    explicit HashValue(const std::string& base32) {
        Base32::decode(base32.c_str(), data, BYTES);
    }

    bool operator==(const HashValue& rhs) const { return std::memcmp(data, rhs.data, BYTES) == 0; }
    bool operator!=(const HashValue& rhs) const { return !(*this == rhs); }
    bool operator<(const HashValue& rhs) const { return std::memcmp(data, rhs.data, BYTES) < 0; }

    std::string toBase32() const {
        std::string text;
        return Base32::encode(data, BYTES, text);
    }
    // Appends to text.
    std::string& toBase32(std::string& text) const { return Base32::encode(data, BYTES, text); }

    uint8_t data[BYTES] = {};
};

} // namespace vesk

namespace std {

template <class Hasher>
struct hash<vesk::HashValue<Hasher>> {
    size_t operator()(const vesk::HashValue<Hasher>& value) const noexcept {
        // A digest's bytes are already well spread, so the first four serve as the hash. Values
        // that share them merely collide, because equality compares all the bytes.
        uint32_t code;
        std::memcpy(&code, value.data, sizeof(code));
        return code;
    }
};

} // namespace std

#endif
