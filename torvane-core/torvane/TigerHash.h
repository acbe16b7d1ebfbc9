#ifndef TORVANE_TIGERHASH_H
#define TORVANE_TIGERHASH_H

#include <cstddef>
#include <cstdint>

namespace vesk {

// Tiger with 192-bit output, in its original form (first pad byte 0x01).
class TigerHash {
public:
    static constexpr size_t BITS = 192;
    static constexpr size_t BYTES = BITS / 8;
    static constexpr size_t BLOCK_SIZE = 64;

    TigerHash();

    void update(const void* data, size_t len);
    // The digest stays valid while the object lives; the object is not fed again.
    const uint8_t* finalize();

    // A Tiger tree leaf: Tiger of a 0x00 byte followed by the data.
    static void leafHash(const uint8_t* data, size_t len, uint8_t* digest);
    // Two leaves of the same length at once: their round chains run side by side.
    static void leafHashPair(const uint8_t* first, const uint8_t* second, size_t len,
                             uint8_t* firstDigest, uint8_t* secondDigest);

private:
    uint8_t buffer[BLOCK_SIZE];
    uint64_t state[3];
    uint64_t length = 0;
};

} // namespace vesk

#endif
