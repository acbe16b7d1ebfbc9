#ifndef TORVANE_CID_H
#define TORVANE_CID_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

namespace vesk {

// A client identifier: 24 bytes, written as 39 base32 characters. The
// all-zero value stands for "no user" where one is optional.
class CID {
public:
    static constexpr size_t SIZE = 24;

    CID() = default;
    explicit CID(const uint8_t* bytes) { std::memcpy(cid, bytes, SIZE); }
    // Characters outside the base32 alphabet are skipped; a short text leaves zero bytes.
    explicit CID(const std::string& base32);

    bool operator==(const CID& rhs) const { return std::memcmp(cid, rhs.cid, SIZE) == 0; }
    bool operator!=(const CID& rhs) const { return !(*this == rhs); }
    bool operator<(const CID& rhs) const { return std::memcmp(cid, rhs.cid, SIZE) < 0; }

    std::string toBase32() const;
    std::string& toBase32(std::string& text) const;

    size_t toHash() const {
        uint32_t word;
        std::memcpy(&word, cid, sizeof(word));
        return word;
    }
    const uint8_t* data() const { return cid; }
    bool isZero() const;

    // A fresh identity from the system's cryptographic random source.
    static CID generate();

private:
    uint8_t cid[SIZE] = {};
};

} // namespace vesk

namespace std {

template <>
struct hash<vesk::CID> {
    size_t operator()(const vesk::CID& cid) const noexcept { return cid.toHash(); }
};

} // namespace std

#endif
