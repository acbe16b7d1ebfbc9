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
    // LEAF_GROUP leaves of len bytes each, laid end to end from data, at
    // once (their round chains run side by side); writes LEAF_GROUP digests.
    static constexpr size_t LEAF_GROUP = 3;
    static void leafHashGroup(const uint8_t* data, size_t len, uint8_t (*digests)[BYTES]);

    // An internal tree node: Tiger of a 0x01 byte and both children's digests.
    static void internalHash(const uint8_t* left, const uint8_t* right, uint8_t* digest);
    // LEAF_GROUP nodes at once over 2 * LEAF_GROUP children, paired (0, 1), (2, 3), ...
    static void internalHashGroup(const uint8_t (*children)[BYTES], uint8_t (*digests)[BYTES]);

private:
    uint8_t buffer[BLOCK_SIZE];
    uint64_t state[3];
    uint64_t length = 0;
};

} // namespace vesk

#endif
