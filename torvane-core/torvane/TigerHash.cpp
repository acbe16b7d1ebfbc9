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


// The chaining words and block words below are plain locals passed by
// reference into always-inlined helpers, so they stay in registers: any
// store and reload inside the round loop would lengthen the one dependency
// chain that bounds Tiger's speed.

// Alone, a computation is bound by its chain's latency, so the even-byte
// lookups are combined as a tree; side by side, two are bound by instruction
// count instead, and the compiler's shorter linear form wins.
template <bool Alone>
[[gnu::always_inline]] inline void tigerRound(uint64_t& a, uint64_t& b, uint64_t& c, uint64_t x,
                                              uint64_t mul) {
    c ^= x;
    // 64-bit indices let each table's offset fold into the load's address.
    const uint64_t lo = c & 0xFFFFFFFFULL;
    const uint64_t hi = c >> 32;
    const uint64_t lo2 = lo >> 16;
    const uint64_t hi2 = hi >> 16;
    uint64_t evenLo = t1[lo & 0xFF] ^ t2[lo2 & 0xFF];
    uint64_t evenHi = t3[hi & 0xFF] ^ t4[hi2 & 0xFF];
    // Empty asm: the compiler may not reassociate across it.
    if (Alone)
        asm("" : "+r"(evenLo), "+r"(evenHi));
    a -= evenLo ^ evenHi;
    b += (t4[(lo >> 8) & 0xFF] ^ t3[lo2 >> 8]) ^ (t2[(hi >> 8) & 0xFF] ^ t1[hi2 >> 8]);
    // Off the critical path, one imul issues cheaper than the shift and
    // subtract the compiler would otherwise make of a multiply by 7.
    if (mul == 7)
        asm("" : "+r"(mul));
    b *= mul;
}

[[gnu::always_inline]] inline void pass(uint64_t& a, uint64_t& b, uint64_t& c,
                                        const uint64_t (&x)[8], uint64_t mul) {
    tigerRound<true>(a, b, c, x[0], mul);
    tigerRound<true>(b, c, a, x[1], mul);
    tigerRound<true>(c, a, b, x[2], mul);
    tigerRound<true>(a, b, c, x[3], mul);
    tigerRound<true>(b, c, a, x[4], mul);
    tigerRound<true>(c, a, b, x[5], mul);
    tigerRound<true>(a, b, c, x[6], mul);
    tigerRound<true>(b, c, a, x[7], mul);
}

// Two independent computations, round by round: each is one long chain, and
// interleaving them lets the CPU overlap the two.
[[gnu::always_inline]] inline void passPair(uint64_t& a1, uint64_t& b1, uint64_t& c1,
                                            const uint64_t (&x1)[8], uint64_t& a2, uint64_t& b2,
                                            uint64_t& c2, const uint64_t (&x2)[8], uint64_t mul) {
    tigerRound<false>(a1, b1, c1, x1[0], mul);
    tigerRound<false>(a2, b2, c2, x2[0], mul);
    tigerRound<false>(b1, c1, a1, x1[1], mul);
    tigerRound<false>(b2, c2, a2, x2[1], mul);
    tigerRound<false>(c1, a1, b1, x1[2], mul);
    tigerRound<false>(c2, a2, b2, x2[2], mul);
    tigerRound<false>(a1, b1, c1, x1[3], mul);
    tigerRound<false>(a2, b2, c2, x2[3], mul);
    tigerRound<false>(b1, c1, a1, x1[4], mul);
    tigerRound<false>(b2, c2, a2, x2[4], mul);
    tigerRound<false>(c1, a1, b1, x1[5], mul);
    tigerRound<false>(c2, a2, b2, x2[5], mul);
    tigerRound<false>(a1, b1, c1, x1[6], mul);
    tigerRound<false>(a2, b2, c2, x2[6], mul);
    tigerRound<false>(b1, c1, a1, x1[7], mul);
    tigerRound<false>(b2, c2, a2, x2[7], mul);
}

// In place, between passes: only one pass's words are live at a time.
[[gnu::always_inline]] inline void keySchedule(uint64_t (&x)[8]) {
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

// Compresses one block, already loaded into x (which it overwrites).
[[gnu::always_inline]] inline void compress(uint64_t& a, uint64_t& b, uint64_t& c,
                                            uint64_t (&x)[8]) {
    const uint64_t savedA = a, savedB = b, savedC = c;
    pass(a, b, c, x, 5);
    keySchedule(x);
    pass(c, a, b, x, 7);
    keySchedule(x);
    pass(b, c, a, x, 9);
    a ^= savedA;
    b -= savedB;
    c += savedC;
}

[[gnu::always_inline]] inline void compressPair(uint64_t& a1, uint64_t& b1, uint64_t& c1,
                                                uint64_t (&x1)[8], uint64_t& a2, uint64_t& b2,
                                                uint64_t& c2, uint64_t (&x2)[8]) {
    const uint64_t savedA1 = a1, savedB1 = b1, savedC1 = c1;
    const uint64_t savedA2 = a2, savedB2 = b2, savedC2 = c2;
    passPair(a1, b1, c1, x1, a2, b2, c2, x2, 5);
    keySchedule(x1);
    keySchedule(x2);
    passPair(c1, a1, b1, x1, c2, a2, b2, x2, 7);
    keySchedule(x1);
    keySchedule(x2);
    passPair(b1, c1, a1, x1, b2, c2, a2, x2, 9);
    a1 ^= savedA1;
    b1 -= savedB1;
    c1 += savedC1;
    a2 ^= savedA2;
    b2 -= savedB2;
    c2 += savedC2;
}

[[gnu::always_inline]] inline void loadBlock(const uint8_t* block, uint64_t (&x)[8]) {
    for (size_t i = 0; i < 8; ++i)
        x[i] = loadLittle(block + 8 * i);
}

// Full leaf blocks are read straight from the data: the message is one byte
// ahead of it, so every word but the very first is an unaligned read one
// byte back.
[[gnu::always_inline]] inline void loadLeafBlock(const uint8_t* data, size_t k,
                                                 uint64_t (&x)[8]) {
    const uint8_t* block = data + k * TigerHash::BLOCK_SIZE;
    x[0] = k == 0 ? (loadLittle(data) << 8) | leafPrefix : loadLittle(block - 1);
    for (size_t i = 1; i < 8; ++i)
        x[i] = loadLittle(block + 8 * i - 1);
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

constexpr size_t leafFullBlocks(size_t len) {
    return (len + 1) / TigerHash::BLOCK_SIZE;
}

// The padded end of a leaf message, the part after its full blocks.
size_t padLeafTail(uint8_t (&blocks)[2 * TigerHash::BLOCK_SIZE], const uint8_t* data,
                   size_t len) {
    const size_t messageLen = len + 1;
    const size_t fullBlocks = leafFullBlocks(len);
    if (fullBlocks > 0) {
        const size_t consumed = fullBlocks * TigerHash::BLOCK_SIZE;
        return padTail(blocks, data + consumed - 1, messageLen - consumed, messageLen);
    }
    uint8_t message[TigerHash::BLOCK_SIZE];
    message[0] = leafPrefix;
    // Without a full block the data is shorter than one; the test also keeps
    // the compiler's bounds analysis quiet.
    if (len > 0 && len < TigerHash::BLOCK_SIZE)
        std::memcpy(message + 1, data, len);
    return padTail(blocks, message, messageLen, messageLen);
}

void storeDigest(uint64_t a, uint64_t b, uint64_t c, uint8_t* digest) {
    storeLittle(digest, a);
    storeLittle(digest + 8, b);
    storeLittle(digest + 16, c);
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

    uint64_t a = state[0], b = state[1], c = state[2];
    uint64_t x[8];
    if (buffered > 0) {
        const size_t topUp = std::min(len, BLOCK_SIZE - buffered);
        std::memcpy(buffer + buffered, p, topUp);
        p += topUp;
        len -= topUp;
        buffered += topUp;
        if (buffered < BLOCK_SIZE)
            return;
        loadBlock(buffer, x);
        compress(a, b, c, x);
    }
    for (; len >= BLOCK_SIZE; p += BLOCK_SIZE, len -= BLOCK_SIZE) {
        loadBlock(p, x);
        compress(a, b, c, x);
    }
    if (len > 0)
        std::memcpy(buffer, p, len);

    state[0] = a;
    state[1] = b;
    state[2] = c;
}

const uint8_t* TigerHash::finalize() {
    uint64_t a = state[0], b = state[1], c = state[2];
    uint8_t blocks[2 * BLOCK_SIZE];
    const size_t count = padTail(blocks, buffer, length % BLOCK_SIZE, length);
    for (size_t k = 0; k < count; ++k) {
        uint64_t x[8];
        loadBlock(blocks + k * BLOCK_SIZE, x);
        compress(a, b, c, x);
    }
    storeDigest(a, b, c, buffer);
    return buffer;
}

void TigerHash::leafHash(const uint8_t* data, size_t len, uint8_t* digest) {
    uint64_t a = initialState[0], b = initialState[1], c = initialState[2];
    uint64_t x[8];
    const size_t fullBlocks = leafFullBlocks(len);
    for (size_t k = 0; k < fullBlocks; ++k) {
        loadLeafBlock(data, k, x);
        compress(a, b, c, x);
    }
    uint8_t tail[2 * BLOCK_SIZE];
    const size_t tailBlocks = padLeafTail(tail, data, len);
    for (size_t k = 0; k < tailBlocks; ++k) {
        loadBlock(tail + k * BLOCK_SIZE, x);
        compress(a, b, c, x);
    }
    storeDigest(a, b, c, digest);
}

void TigerHash::leafHashPair(const uint8_t* first, const uint8_t* second, size_t len,
                             uint8_t* firstDigest, uint8_t* secondDigest) {
    uint64_t a1 = initialState[0], b1 = initialState[1], c1 = initialState[2];
    uint64_t a2 = initialState[0], b2 = initialState[1], c2 = initialState[2];
    uint64_t x1[8], x2[8];
    const size_t fullBlocks = leafFullBlocks(len);
    for (size_t k = 0; k < fullBlocks; ++k) {
        loadLeafBlock(first, k, x1);
        loadLeafBlock(second, k, x2);
        compressPair(a1, b1, c1, x1, a2, b2, c2, x2);
    }
    uint8_t tail1[2 * BLOCK_SIZE], tail2[2 * BLOCK_SIZE];
    const size_t tailBlocks = padLeafTail(tail1, first, len);
    padLeafTail(tail2, second, len);
    for (size_t k = 0; k < tailBlocks; ++k) {
        loadBlock(tail1 + k * BLOCK_SIZE, x1);
        loadBlock(tail2 + k * BLOCK_SIZE, x2);
        compressPair(a1, b1, c1, x1, a2, b2, c2, x2);
    }
    storeDigest(a1, b1, c1, firstDigest);
    storeDigest(a2, b2, c2, secondDigest);
}

} // namespace vesk
