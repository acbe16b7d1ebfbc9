#include "TigerHash.h"

#include <boost/endian/conversion.hpp>

#include <algorithm>
#include <cstring>
#include <utility>

namespace vesk {

namespace {

const uint64_t sboxes[4 * 256] = {
#include "TigerSboxes.inc"
};

constexpr uint64_t initialState[3] = {0x0123456789ABCDEFULL, 0xFEDCBA9876543210ULL,
                                      0xF096A5B4C3B2E187ULL};
constexpr uint8_t leafPrefix = 0x00;
constexpr uint8_t internalPrefix = 0x01;

inline uint64_t loadLittle(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof(v));
    return boost::endian::little_to_native(v);
}

inline void storeLittle(uint8_t* p, uint64_t v) {
    v = boost::endian::native_to_little(v);
    std::memcpy(p, &v, sizeof(v));
}

// A block is compressed for N independent computations at once, round by
// round: each computation is one long dependency chain, and interleaving
// several lets the CPU overlap them. The state words are local arrays
// indexed by constants after unrolling, so they stay in registers.
using State = uint64_t[3];

// The block words of N computations, word by word (word i of computation n
// at x[i][n]), so that the key schedule runs on two computations at once in
// vector registers and leaves the integer units to the rounds. An odd count
// gets a spare lane, which nothing reads.
template <size_t N>
struct BlockWords {
    static constexpr size_t lanes = N == 1 ? 1 : (N + 1) / 2 * 2;
    uint64_t x[8][lanes] = {};
};

#if defined(__x86_64__)

// One round: c ^= x; a -= t1[c0] ^ t2[c2] ^ t3[c4] ^ t4[c6];
// b += t4[c1] ^ t3[c3] ^ t2[c5] ^ t1[c7]; b *= Mul.
// Compilers spend a copy and a shift on every byte of c; reading each pair
// of bytes through a low and a high byte register needs one shift per pair,
// and the instruction count is what interleaved computations are bound by.
// The pairs come from two copies, c and c >> 32, each shifted once more by
// 16, so no byte waits behind more than two shifts. t1 to t4 lie 2048 bytes
// apart from sboxes on.
template <int Mul>
[[gnu::always_inline]] inline void tigerRound(uint64_t& a, uint64_t& b, uint64_t& c, uint64_t x) {
    uint64_t low, high, index, minus, plus;
    asm("xorq %[x], %[c]\n\t"
        "movq %[c], %[low]\n\t"
        "movq %[c], %[high]\n\t"
        "shrq $32, %[high]\n\t"
        "movzbl %b[low], %k[index]\n\t"
        "movq (%[t],%[index],8), %[minus]\n\t"
        "movzbl %h[low], %k[index]\n\t"
        "movq 6144(%[t],%[index],8), %[plus]\n\t"
        "shrl $16, %k[low]\n\t"
        "movzbl %b[high], %k[index]\n\t"
        "xorq 4096(%[t],%[index],8), %[minus]\n\t"
        "movzbl %h[high], %k[index]\n\t"
        "xorq 2048(%[t],%[index],8), %[plus]\n\t"
        "shrl $16, %k[high]\n\t"
        "movzbl %b[low], %k[index]\n\t"
        "xorq 2048(%[t],%[index],8), %[minus]\n\t"
        "movzbl %h[low], %k[index]\n\t"
        "xorq 4096(%[t],%[index],8), %[plus]\n\t"
        "movzbl %b[high], %k[index]\n\t"
        "xorq 6144(%[t],%[index],8), %[minus]\n\t"
        "movzbl %h[high], %k[index]\n\t"
        "xorq (%[t],%[index],8), %[plus]\n\t"
        "subq %[minus], %[a]\n\t"
        "addq %[plus], %[b]"
        : [a] "+r"(a), [b] "+r"(b), [c] "+r"(c), [low] "=&Q"(low), [high] "=&Q"(high),
          [index] "=&R"(index), [minus] "=&r"(minus), [plus] "=&r"(plus)
        : [x] "rm"(x), [t] "r"(sboxes)
        : "cc");
    // Left to the compiler: times 5 and 9 become one lea, which any ALU runs,
    // where imul has a single port.
    b *= Mul;
}

#else

const uint64_t* const t1 = sboxes;
const uint64_t* const t2 = sboxes + 256;
const uint64_t* const t3 = sboxes + 512;
const uint64_t* const t4 = sboxes + 768;

template <int Mul>
[[gnu::always_inline]] inline void tigerRound(uint64_t& a, uint64_t& b, uint64_t& c, uint64_t x) {
    c ^= x;
    a -= t1[c & 0xFF] ^ t2[(c >> 16) & 0xFF] ^ t3[(c >> 32) & 0xFF] ^ t4[(c >> 48) & 0xFF];
    b += t4[(c >> 8) & 0xFF] ^ t3[(c >> 24) & 0xFF] ^ t2[(c >> 40) & 0xFF] ^ t1[c >> 56];
    b *= Mul;
}

#endif

template <int Mul, int A, int B, int C, size_t N>
[[gnu::always_inline]] inline void roundEach(State (&s)[N], const BlockWords<N>& x, size_t word) {
#pragma GCC unroll 4
    for (size_t n = 0; n < N; ++n)
        tigerRound<Mul>(s[n][A], s[n][B], s[n][C], x.x[word][n]);
}

// The three chaining words take the roles a, b, c in turn.
template <int Mul, int A, int B, int C, size_t N>
[[gnu::always_inline]] inline void pass(State (&s)[N], const BlockWords<N>& x) {
    roundEach<Mul, A, B, C>(s, x, 0);
    roundEach<Mul, B, C, A>(s, x, 1);
    roundEach<Mul, C, A, B>(s, x, 2);
    roundEach<Mul, A, B, C>(s, x, 3);
    roundEach<Mul, B, C, A>(s, x, 4);
    roundEach<Mul, C, A, B>(s, x, 5);
    roundEach<Mul, A, B, C>(s, x, 6);
    roundEach<Mul, B, C, A>(s, x, 7);
}

// In place, between passes: only one pass's words are live at a time. Word
// is a 64-bit word or a vector of two.
template <class Word>
[[gnu::always_inline]] inline void keySchedule(Word (&x)[8]) {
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

// Two 64-bit words side by side (SSE2 on x86-64, pairs of scalars elsewhere).
using WordPair = uint64_t __attribute__((vector_size(16)));

template <size_t N>
[[gnu::always_inline]] inline void keyScheduleEach(BlockWords<N>& x) {
    if constexpr (N == 1) {
        uint64_t words[8];
        for (size_t i = 0; i < 8; ++i)
            words[i] = x.x[i][0];
        keySchedule(words);
        for (size_t i = 0; i < 8; ++i)
            x.x[i][0] = words[i];
    } else {
#pragma GCC unroll 4
        for (size_t n = 0; n < N; n += 2) {
            WordPair words[8];
            for (size_t i = 0; i < 8; ++i)
                std::memcpy(&words[i], &x.x[i][n], sizeof(words[i]));
            keySchedule(words);
            for (size_t i = 0; i < 8; ++i)
                std::memcpy(&x.x[i][n], &words[i], sizeof(words[i]));
        }
    }
}

// Compresses one block per computation, already loaded into x (which it overwrites).
template <size_t N>
[[gnu::always_inline]] inline void compress(State (&s)[N], BlockWords<N>& x) {
    State saved[N];
    std::memcpy(saved, s, sizeof(saved));
    pass<5, 0, 1, 2>(s, x);
    keyScheduleEach(x);
    pass<7, 2, 0, 1>(s, x);
    keyScheduleEach(x);
    pass<9, 1, 2, 0>(s, x);
#pragma GCC unroll 4
    for (size_t n = 0; n < N; ++n) {
        s[n][0] ^= saved[n][0];
        s[n][1] -= saved[n][1];
        s[n][2] += saved[n][2];
    }
}

// Loads computation n's block.
template <size_t N>
[[gnu::always_inline]] inline void loadBlock(const uint8_t* block, BlockWords<N>& x, size_t n) {
    for (size_t i = 0; i < 8; ++i)
        x.x[i][n] = loadLittle(block + 8 * i);
}

// Full leaf blocks are read straight from the data: the message is one byte
// ahead of it, so every word but the very first is an unaligned read one
// byte back.
template <size_t N>
[[gnu::always_inline]] inline void loadLeafBlock(const uint8_t* data, size_t k, BlockWords<N>& x,
                                                 size_t n) {
    const uint8_t* block = data + k * TigerHash::BLOCK_SIZE;
    x.x[0][n] = k == 0 ? (loadLittle(data) << 8) | leafPrefix : loadLittle(block - 1);
    for (size_t i = 1; i < 8; ++i)
        x.x[i][n] = loadLittle(block + 8 * i - 1);
}

// Hardware prefetchers on virtual machines often miss several interleaved
// streams; asking half a leaf ahead keeps the rounds from waiting on memory.
// The address is only a hint (it may lie past the data), hence integers.
constexpr size_t prefetchDistance = 8 * TigerHash::BLOCK_SIZE;

[[gnu::always_inline]] inline void prefetchAhead(const uint8_t* block) {
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(block) +
                                                     prefetchDistance));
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

void storeDigest(const State& s, uint8_t* digest) {
    for (size_t i = 0; i < 3; ++i)
        storeLittle(digest + 8 * i, s[i]);
}

// Leaf messages of len bytes each, hashed side by side. Their speed swung by
// 5 % with where the rounds' loop fell in cache lines, that is with the code
// before it; a line-aligned start keeps it steady.
template <size_t N>
[[gnu::aligned(64)]] void leafHashes(const uint8_t* const (&leaves)[N], size_t len,
                                     uint8_t* const (&digests)[N]) {
    State s[N];
    BlockWords<N> x;
    for (auto& state : s)
        std::memcpy(state, initialState, sizeof(state));
    const size_t fullBlocks = leafFullBlocks(len);
    for (size_t k = 0; k < fullBlocks; ++k) {
        for (size_t n = 0; n < N; ++n) {
            prefetchAhead(leaves[n] + k * TigerHash::BLOCK_SIZE);
            loadLeafBlock(leaves[n], k, x, n);
        }
        compress(s, x);
    }
    uint8_t tails[N][2 * TigerHash::BLOCK_SIZE];
    size_t tailBlocks = 0; // the same for every leaf: they share one length
    for (size_t n = 0; n < N; ++n)
        tailBlocks = padLeafTail(tails[n], leaves[n], len);
    for (size_t k = 0; k < tailBlocks; ++k) {
        for (size_t n = 0; n < N; ++n)
            loadBlock(tails[n] + k * TigerHash::BLOCK_SIZE, x, n);
        compress(s, x);
    }
    for (size_t n = 0; n < N; ++n)
        storeDigest(s[n], digests[n]);
}

// Internal tree nodes: Tiger of a 0x01 byte and both children's digests,
// which pads to exactly one block.
template <size_t N>
void internalHashes(const uint8_t* const (&lefts)[N], const uint8_t* const (&rights)[N],
                    uint8_t* const (&digests)[N]) {
    constexpr size_t messageLen = 1 + 2 * TigerHash::BYTES;
    static_assert(messageLen + 1 + 8 <= TigerHash::BLOCK_SIZE, "one padded block");
    State s[N];
    BlockWords<N> x;
    for (size_t n = 0; n < N; ++n) {
        std::memcpy(s[n], initialState, sizeof(s[n]));
        uint8_t message[messageLen];
        message[0] = internalPrefix;
        std::memcpy(message + 1, lefts[n], TigerHash::BYTES);
        std::memcpy(message + 1 + TigerHash::BYTES, rights[n], TigerHash::BYTES);
        uint8_t block[2 * TigerHash::BLOCK_SIZE];
        padTail(block, message, messageLen, messageLen);
        loadBlock(block, x, n);
    }
    compress(s, x);
    for (size_t n = 0; n < N; ++n)
        storeDigest(s[n], digests[n]);
}

template <size_t... I>
void internalHashesOfPairs(const uint8_t (*children)[TigerHash::BYTES],
                           uint8_t (*digests)[TigerHash::BYTES], std::index_sequence<I...>) {
    internalHashes<sizeof...(I)>({children[2 * I]...}, {children[2 * I + 1]...}, {digests[I]...});
}

template <size_t... I>
void leafHashesEndToEnd(const uint8_t* data, size_t len, uint8_t (*digests)[TigerHash::BYTES],
                        std::index_sequence<I...>) {
    leafHashes<sizeof...(I)>({(data + I * len)...}, len, {digests[I]...});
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

    State s[1];
    std::memcpy(s[0], state, sizeof(state));
    BlockWords<1> x;
    if (buffered > 0) {
        const size_t topUp = std::min(len, BLOCK_SIZE - buffered);
        std::memcpy(buffer + buffered, p, topUp);
        p += topUp;
        len -= topUp;
        buffered += topUp;
        if (buffered < BLOCK_SIZE)
            return;
        loadBlock(buffer, x, 0);
        compress(s, x);
    }
    for (; len >= BLOCK_SIZE; p += BLOCK_SIZE, len -= BLOCK_SIZE) {
        loadBlock(p, x, 0);
        compress(s, x);
    }
    if (len > 0)
        std::memcpy(buffer, p, len);
    std::memcpy(state, s[0], sizeof(state));
}

const uint8_t* TigerHash::finalize() {
    State s[1];
    std::memcpy(s[0], state, sizeof(state));
    uint8_t blocks[2 * BLOCK_SIZE];
    const size_t count = padTail(blocks, buffer, length % BLOCK_SIZE, length);
    for (size_t k = 0; k < count; ++k) {
        BlockWords<1> x;
        loadBlock(blocks + k * BLOCK_SIZE, x, 0);
        compress(s, x);
    }
    storeDigest(s[0], buffer);
    return buffer;
}

void TigerHash::leafHash(const uint8_t* data, size_t len, uint8_t* digest) {
    leafHashes<1>({data}, len, {digest});
}

void TigerHash::leafHashGroup(const uint8_t* data, size_t len, uint8_t (*digests)[BYTES]) {
    leafHashesEndToEnd(data, len, digests, std::make_index_sequence<LEAF_GROUP>());
}

void TigerHash::internalHash(const uint8_t* left, const uint8_t* right, uint8_t* digest) {
    internalHashes<1>({left}, {right}, {digest});
}

void TigerHash::internalHashGroup(const uint8_t (*children)[BYTES], uint8_t (*digests)[BYTES]) {
    internalHashesOfPairs(children, digests, std::make_index_sequence<LEAF_GROUP>());
}

} // namespace vesk
