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

// N independent Tiger computations compressed in lock step. Each one is a
// single long dependency chain, so running two side by side lets the CPU
// overlap their table lookups.
template <size_t N>
struct Lanes {
    uint64_t a[N], b[N], c[N];
    uint64_t x[8][N];

    Lanes() {
        for (size_t l = 0; l < N; ++l) {
            a[l] = initialState[0];
            b[l] = initialState[1];
            c[l] = initialState[2];
        }
    }
};

template <size_t N>
inline void tigerRound(uint64_t (&a)[N], uint64_t (&b)[N], uint64_t (&c)[N], const uint64_t (&x)[N],
                  uint64_t mul) {
#pragma GCC unroll 4
    for (size_t l = 0; l < N; ++l) {
        c[l] ^= x[l];
        const uint64_t v = c[l];
        a[l] -= t1[v & 0xFF] ^ t2[(v >> 16) & 0xFF] ^ t3[(v >> 32) & 0xFF] ^ t4[(v >> 48) & 0xFF];
        b[l] += t4[(v >> 8) & 0xFF] ^ t3[(v >> 24) & 0xFF] ^ t2[(v >> 40) & 0xFF] ^ t1[v >> 56];
        b[l] *= mul;
    }
}

template <size_t N>
inline void pass(uint64_t (&a)[N], uint64_t (&b)[N], uint64_t (&c)[N], const uint64_t (&x)[8][N],
                 uint64_t mul) {
    tigerRound(a, b, c, x[0], mul);
    tigerRound(b, c, a, x[1], mul);
    tigerRound(c, a, b, x[2], mul);
    tigerRound(a, b, c, x[3], mul);
    tigerRound(b, c, a, x[4], mul);
    tigerRound(c, a, b, x[5], mul);
    tigerRound(a, b, c, x[6], mul);
    tigerRound(b, c, a, x[7], mul);
}

template <size_t N>
inline void keySchedule(uint64_t (&x)[8][N]) {
#pragma GCC unroll 4
    for (size_t l = 0; l < N; ++l) {
        x[0][l] -= x[7][l] ^ 0xA5A5A5A5A5A5A5A5ULL;
        x[1][l] ^= x[0][l];
        x[2][l] += x[1][l];
        x[3][l] -= x[2][l] ^ ((~x[1][l]) << 19);
        x[4][l] ^= x[3][l];
        x[5][l] += x[4][l];
        x[6][l] -= x[5][l] ^ ((~x[4][l]) >> 23);
        x[7][l] ^= x[6][l];
        x[0][l] += x[7][l];
        x[1][l] -= x[0][l] ^ ((~x[7][l]) << 19);
        x[2][l] ^= x[1][l];
        x[3][l] += x[2][l];
        x[4][l] -= x[3][l] ^ ((~x[2][l]) >> 23);
        x[5][l] ^= x[4][l];
        x[6][l] += x[5][l];
        x[7][l] -= x[6][l] ^ 0x0123456789ABCDEFULL;
    }
}

// Compresses the block already loaded into s.x.
template <size_t N>
inline void compress(Lanes<N>& s) {
    uint64_t aa[N], bb[N], cc[N];
    for (size_t l = 0; l < N; ++l) {
        aa[l] = s.a[l];
        bb[l] = s.b[l];
        cc[l] = s.c[l];
    }
    pass(s.a, s.b, s.c, s.x, 5);
    keySchedule(s.x);
    pass(s.c, s.a, s.b, s.x, 7);
    keySchedule(s.x);
    pass(s.b, s.c, s.a, s.x, 9);
    for (size_t l = 0; l < N; ++l) {
        s.a[l] ^= aa[l];
        s.b[l] -= bb[l];
        s.c[l] += cc[l];
    }
}

template <size_t N>
inline void loadBlock(Lanes<N>& s, size_t lane, const uint8_t* block) {
    for (size_t i = 0; i < 8; ++i)
        s.x[i][lane] = loadLittle(block + 8 * i);
}

// Pads the tail of a message (fewer than 64 bytes) into one or two blocks
// and returns how many it took.
size_t padTail(uint8_t (&blocks)[2 * TigerHash::BLOCK_SIZE], const uint8_t* tail, size_t tailLen,
               uint64_t messageLen) {
    std::memset(blocks, 0, sizeof(blocks));
    std::memcpy(blocks, tail, tailLen);
    blocks[tailLen] = 0x01;
    const size_t count = tailLen + 1 + 8 <= TigerHash::BLOCK_SIZE ? 1 : 2;
    storeLittle(blocks + count * TigerHash::BLOCK_SIZE - 8, messageLen * 8);
    return count;
}

template <size_t N>
void storeDigest(const Lanes<N>& s, size_t lane, uint8_t* digest) {
    storeLittle(digest, s.a[lane]);
    storeLittle(digest + 8, s.b[lane]);
    storeLittle(digest + 16, s.c[lane]);
}

// Hashes N leaves of equal length straight from the callers' buffers: the
// message is the prefix byte followed by the data, so every word but the
// very first is an unaligned read one byte back.
template <size_t N>
void hashLeaves(const uint8_t* const (&data)[N], size_t len, uint8_t* const (&digests)[N]) {
    Lanes<N> s;
    const size_t messageLen = len + 1;
    const size_t fullBlocks = messageLen / TigerHash::BLOCK_SIZE;

    for (size_t k = 0; k < fullBlocks; ++k) {
        for (size_t l = 0; l < N; ++l) {
            const uint8_t* block = data[l] + k * TigerHash::BLOCK_SIZE - 1;
            for (size_t i = 0; i < 8; ++i) {
                s.x[i][l] = (k == 0 && i == 0) ? (loadLittle(data[l]) << 8) | leafPrefix
                                               : loadLittle(block + 8 * i);
            }
        }
        compress(s);
    }

    uint8_t tails[N][2 * TigerHash::BLOCK_SIZE];
    size_t tailBlocks = 0;
    for (size_t l = 0; l < N; ++l) {
        if (fullBlocks == 0) {
            uint8_t message[TigerHash::BLOCK_SIZE];
            message[0] = leafPrefix;
            if (len > 0)
                std::memcpy(message + 1, data[l], len);
            tailBlocks = padTail(tails[l], message, messageLen, messageLen);
        } else {
            const size_t consumed = fullBlocks * TigerHash::BLOCK_SIZE;
            tailBlocks = padTail(tails[l], data[l] + consumed - 1, messageLen - consumed, messageLen);
        }
    }
    for (size_t k = 0; k < tailBlocks; ++k) {
        for (size_t l = 0; l < N; ++l)
            loadBlock(s, l, tails[l] + k * TigerHash::BLOCK_SIZE);
        compress(s);
    }
    for (size_t l = 0; l < N; ++l)
        storeDigest(s, l, digests[l]);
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

    Lanes<1> s;
    s.a[0] = state[0];
    s.b[0] = state[1];
    s.c[0] = state[2];

    if (buffered > 0) {
        const size_t topUp = std::min(len, BLOCK_SIZE - buffered);
        std::memcpy(buffer + buffered, p, topUp);
        p += topUp;
        len -= topUp;
        buffered += topUp;
        if (buffered < BLOCK_SIZE)
            return;
        loadBlock(s, 0, buffer);
        compress(s);
    }
    for (; len >= BLOCK_SIZE; p += BLOCK_SIZE, len -= BLOCK_SIZE) {
        loadBlock(s, 0, p);
        compress(s);
    }
    if (len > 0)
        std::memcpy(buffer, p, len);

    state[0] = s.a[0];
    state[1] = s.b[0];
    state[2] = s.c[0];
}

const uint8_t* TigerHash::finalize() {
    Lanes<1> s;
    s.a[0] = state[0];
    s.b[0] = state[1];
    s.c[0] = state[2];

    uint8_t blocks[2 * BLOCK_SIZE];
    const size_t count = padTail(blocks, buffer, length % BLOCK_SIZE, length);
    for (size_t k = 0; k < count; ++k) {
        loadBlock(s, 0, blocks + k * BLOCK_SIZE);
        compress(s);
    }
    storeDigest(s, 0, buffer);
    return buffer;
}

void TigerHash::leafHash(const uint8_t* data, size_t len, uint8_t* digest) {
    const uint8_t* const inputs[1] = {data};
    uint8_t* const outputs[1] = {digest};
    hashLeaves<1>(inputs, len, outputs);
}

void TigerHash::leafHashPair(const uint8_t* first, const uint8_t* second, size_t len,
                             uint8_t* firstDigest, uint8_t* secondDigest) {
    const uint8_t* const inputs[2] = {first, second};
    uint8_t* const outputs[2] = {firstDigest, secondDigest};
    hashLeaves<2>(inputs, len, outputs);
}

} // namespace vesk
