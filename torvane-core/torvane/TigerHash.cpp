#include "TigerHash.h"

#include <boost/endian/conversion.hpp>

#include <algorithm>
#include <cstring>

namespace vesk {

namespace {

const uint64_t sboxes[4 * 256] = {
#include "TigerSboxes.inc"
};

const uint64_t* const t1 = sboxes;
const uint64_t* const t2 = sboxes + 256;
const uint64_t* const t3 = sboxes + 512;
const uint64_t* const t4 = sboxes + 768;

constexpr uint64_t initialState[3] = {0x0123456789ABCDEFULL, 0xFEDCBA9876543210ULL,
                                      0xF096A5B4C3B2E187ULL};
constexpr uint8_t leafPrefix = 0x00;

inline uint64_t loadLittle(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof(v));
    return boost::endian::little_to_native(v);
}

inline void storeLittle(uint8_t* p, uint64_t v) {
    v = boost::endian::native_to_little(v);
    std::memcpy(p, &v, sizeof(v));
}

// One running Tiger computation: the chaining words and the key schedule of
// the block being compressed (the three passes' words, computed up front so
// that the rounds only keep chaining words in registers).
struct Lane {
    uint64_t a = initialState[0];
    uint64_t b = initialState[1];
    uint64_t c = initialState[2];
    uint64_t words[3][8];
};

using Word = uint64_t Lane::*;

[[gnu::always_inline]] inline void tigerRound(uint64_t& a, uint64_t& b, uint64_t& c, uint64_t x,
                                              uint64_t mul) {
    c ^= x;
    const auto lo = static_cast<uint32_t>(c);
    const auto hi = static_cast<uint32_t>(c >> 32);
    const uint32_t lo2 = lo >> 16;
    const uint32_t hi2 = hi >> 16;
    a -= (t1[lo & 0xFF] ^ t2[lo2 & 0xFF]) ^ (t3[hi & 0xFF] ^ t4[hi2 & 0xFF]);
    b += (t4[(lo >> 8) & 0xFF] ^ t3[lo2 >> 8]) ^ (t2[(hi >> 8) & 0xFF] ^ t1[hi2 >> 8]);
    b *= mul;
}

// Each Tiger computation is one long dependency chain; the rounds of several
// independent lanes are issued side by side so the CPU can overlap them.
template <Word A, Word B, Word C, class... Lanes>
[[gnu::always_inline]] inline void pass(size_t p, uint64_t mul, Lanes&... lanes) {
    (tigerRound(lanes.*A, lanes.*B, lanes.*C, lanes.words[p][0], mul), ...);
    (tigerRound(lanes.*B, lanes.*C, lanes.*A, lanes.words[p][1], mul), ...);
    (tigerRound(lanes.*C, lanes.*A, lanes.*B, lanes.words[p][2], mul), ...);
    (tigerRound(lanes.*A, lanes.*B, lanes.*C, lanes.words[p][3], mul), ...);
    (tigerRound(lanes.*B, lanes.*C, lanes.*A, lanes.words[p][4], mul), ...);
    (tigerRound(lanes.*C, lanes.*A, lanes.*B, lanes.words[p][5], mul), ...);
    (tigerRound(lanes.*A, lanes.*B, lanes.*C, lanes.words[p][6], mul), ...);
    (tigerRound(lanes.*B, lanes.*C, lanes.*A, lanes.words[p][7], mul), ...);
}

[[gnu::always_inline]] inline void keySchedule(const uint64_t (&in)[8], uint64_t (&x)[8]) {
    std::memcpy(x, in, sizeof(x));
    x[0] -= x[7] ^ 0xA5A5A5A5A5A5A5A5ULL;
    x[1] ^= x[0];
    x[2] += x[1];
    x[3] -= x[2] ^ ((~x[1]) << 19);
    x[4] ^= x[3];
    x[5] += x[4];
    x[6] -= x[5] ^ ((~x[4]) >> 23);
    x[7] ^= x[6];
    x[0] += x[7];
    x[1] -= x[0] ^ ((~x[7]) << 19);
    x[2] ^= x[1];
    x[3] += x[2];
    x[4] -= x[3] ^ ((~x[2]) >> 23);
    x[5] ^= x[4];
    x[6] += x[5];
    x[7] -= x[6] ^ 0x0123456789ABCDEFULL;
}

struct Chaining {
    uint64_t a, b, c;
};

[[gnu::always_inline]] inline void feedForward(Lane& lane, const Chaining& saved) {
    lane.a ^= saved.a;
    lane.b -= saved.b;
    lane.c += saved.c;
}

// Compresses each lane's block, already loaded into its first words.
template <class... Lanes>
[[gnu::always_inline]] inline void compress(Lanes&... lanes) {
    (keySchedule(lanes.words[0], lanes.words[1]), ...);
    (keySchedule(lanes.words[1], lanes.words[2]), ...);
    const Chaining saved[] = {Chaining{lanes.a, lanes.b, lanes.c}...};
    pass<&Lane::a, &Lane::b, &Lane::c>(0, 5, lanes...);
    pass<&Lane::c, &Lane::a, &Lane::b>(1, 7, lanes...);
    pass<&Lane::b, &Lane::c, &Lane::a>(2, 9, lanes...);
    size_t i = 0;
    (feedForward(lanes, saved[i++]), ...);
}

[[gnu::always_inline]] inline void loadBlock(Lane& lane, const uint8_t* block) {
    for (size_t i = 0; i < 8; ++i)
        lane.words[0][i] = loadLittle(block + 8 * i);
}

// Pads the tail of a message (fewer than 64 bytes) into one or two blocks
// and returns how many it took.
size_t padTail(uint8_t (&blocks)[2 * TigerHash::BLOCK_SIZE], const uint8_t* tail, size_t tailLen,
               uint64_t messageLen) {
    std::memset(blocks, 0, sizeof(blocks));
    if (tailLen > 0)
        std::memcpy(blocks, tail, tailLen);
    blocks[tailLen] = 0x01;
    const size_t count = tailLen + 1 + 8 <= TigerHash::BLOCK_SIZE ? 1 : 2;
    storeLittle(blocks + count * TigerHash::BLOCK_SIZE - 8, messageLen * 8);
    return count;
}

void storeDigest(const Lane& lane, uint8_t* digest) {
    storeLittle(digest, lane.a);
    storeLittle(digest + 8, lane.b);
    storeLittle(digest + 16, lane.c);
}

// One tree leaf in the making: Tiger of the prefix byte followed by the data.
struct Leaf {
    const uint8_t* data;
    uint8_t* digest;
    Lane lane;
    uint8_t tail[2 * TigerHash::BLOCK_SIZE];

    Leaf(const uint8_t* data, uint8_t* digest) : data(data), digest(digest) {}

    // Full blocks are read straight from the data: the message is one byte
    // ahead of it, so every word but the very first is an unaligned read one
    // byte back.
    void loadBlock(size_t k) {
        const uint8_t* block = data + k * TigerHash::BLOCK_SIZE;
        lane.words[0][0] = k == 0 ? (loadLittle(data) << 8) | leafPrefix : loadLittle(block - 1);
        for (size_t i = 1; i < 8; ++i)
            lane.words[0][i] = loadLittle(block + 8 * i - 1);
    }

    size_t padTail(size_t len, size_t fullBlocks) {
        const size_t messageLen = len + 1;
        if (fullBlocks > 0) {
            const size_t consumed = fullBlocks * TigerHash::BLOCK_SIZE;
            return vesk::padTail(tail, data + consumed - 1, messageLen - consumed, messageLen);
        }
        uint8_t message[TigerHash::BLOCK_SIZE];
        message[0] = leafPrefix;
        // Without a full block the data is shorter than one; the test also keeps
        // the compiler's bounds analysis quiet.
        if (len > 0 && len < TigerHash::BLOCK_SIZE)
            std::memcpy(message + 1, data, len);
        return vesk::padTail(tail, message, messageLen, messageLen);
    }
};

// Leaves of equal length hashed side by side.
template <class... Leaves>
[[gnu::always_inline]] inline void hashLeaves(size_t len, Leaves&... leaves) {
    const size_t fullBlocks = (len + 1) / TigerHash::BLOCK_SIZE;
    for (size_t k = 0; k < fullBlocks; ++k) {
        (leaves.loadBlock(k), ...);
        compress(leaves.lane...);
    }
    const size_t tailBlocks = (leaves.padTail(len, fullBlocks), ...);
    for (size_t k = 0; k < tailBlocks; ++k) {
        (loadBlock(leaves.lane, leaves.tail + k * TigerHash::BLOCK_SIZE), ...);
        compress(leaves.lane...);
    }
    (storeDigest(leaves.lane, leaves.digest), ...);
}

} // namespace

TigerHash::TigerHash() {
    std::memcpy(state, initialState, sizeof(state));
}

void TigerHash::update(const void* data, size_t len) {
    if (len == 0)
        return;
    const auto* p = static_cast<const uint8_t*>(data);
    size_t buffered = length % BLOCK_SIZE;
    length += len;

    Lane lane;
    lane.a = state[0];
    lane.b = state[1];
    lane.c = state[2];

    if (buffered > 0) {
        const size_t topUp = std::min(len, BLOCK_SIZE - buffered);
        std::memcpy(buffer + buffered, p, topUp);
        p += topUp;
        len -= topUp;
        buffered += topUp;
        if (buffered < BLOCK_SIZE)
            return;
        loadBlock(lane, buffer);
        compress(lane);
    }
    for (; len >= BLOCK_SIZE; p += BLOCK_SIZE, len -= BLOCK_SIZE) {
        loadBlock(lane, p);
        compress(lane);
    }
    if (len > 0)
        std::memcpy(buffer, p, len);

    state[0] = lane.a;
    state[1] = lane.b;
    state[2] = lane.c;
}

const uint8_t* TigerHash::finalize() {
    Lane lane;
    lane.a = state[0];
    lane.b = state[1];
    lane.c = state[2];

    uint8_t blocks[2 * BLOCK_SIZE];
    const size_t count = padTail(blocks, buffer, length % BLOCK_SIZE, length);
    for (size_t k = 0; k < count; ++k) {
        loadBlock(lane, blocks + k * BLOCK_SIZE);
        compress(lane);
    }
    storeDigest(lane, buffer);
    return buffer;
}

void TigerHash::leafHash(const uint8_t* data, size_t len, uint8_t* digest) {
    Leaf leaf(data, digest);
    hashLeaves(len, leaf);
}

void TigerHash::leafHashPair(const uint8_t* first, const uint8_t* second, size_t len,
                             uint8_t* firstDigest, uint8_t* secondDigest) {
    Leaf one(first, firstDigest);
    Leaf two(second, secondDigest);
    hashLeaves(len, one, two);
}

} // namespace vesk
