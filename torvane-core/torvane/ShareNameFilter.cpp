/*
 * Tests search terms against bloom filters of hashed three-byte windows, whose words come from
 * pools chosen by filter size when HUGE_PAGE_POOLS is set. Adding and testing take their bit
 * positions from the same firstBit and secondBit, so both sides must keep using them alike. A
 * filter starts as a bare count of names; when add returns false, the owner has to build grown(),
 * which is empty, and add the names again. During a search, Handle::mayHold walks the probes of a
 * Terms and reports the one that ruled a directory out, which reorders the probes for later tests.
 */
#include "ShareNameFilter.h"

#include "HugePageArena.h"

#include <boost/pool/singleton_pool.hpp>

#include <algorithm>
#include <array>
#include <new>
#include <utility>

namespace vesk {

namespace {

constexpr size_t wordBits = 64;

// The finaliser of MurmurHash3: every input bit reaches every output bit.
uint64_t mix(uint64_t h) noexcept {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

uint64_t windowHash(const std::string& text, size_t position) noexcept {
    uint64_t window = 0;
    for (size_t i = 0; i < ShareNameFilter::WINDOW; ++i)
        window |= static_cast<uint64_t>(static_cast<unsigned char>(text[position + i])) << (8 * i);
    // A raw window fills only the low 24 bits ("abc" is 0x636261), while secondBit reads from bit
    // 32 and signatureOf the top six, so unmixed those would be zero for every window.
    return mix(window);
}

// Two bits of the filter per window, in one word: a test costs one memory access.
size_t firstBit(uint64_t hash, size_t mask) noexcept {
    return static_cast<size_t>(hash) & mask;
}

size_t secondBit(uint64_t hash, size_t mask) noexcept {
    // Keeps the word of the first bit and picks a place in it from hash bits 32 to 37: a first bit
    // of 200 lies in the word starting at 192, and a pick of 5 gives bit 197.
    return (firstBit(hash, mask) & ~size_t(63)) | (static_cast<size_t>(hash >> 32) & 63);
}

// Filters of every size share one arena of huge pages: a search tests filters all over the share,
// and on small pages nearly every test would cost a page walk. Each size has a pool of its own,
// in blocks of 64 KiB, so a filter rebuilt with more bits leaves its old words to the next one.
struct WordsArena {};
template <size_t SizeLog2>
struct WordsOfSize {};

constexpr size_t wordsBytes(size_t sizeLog2) {
    return (size_t(1) << sizeLog2) / 8;
}
// Ranges from 512 filters of 128 bytes at the least size to 4 of 16 KiB at the largest.
constexpr size_t filtersPerBlock(size_t sizeLog2) {
    return (size_t(64) << 10) / wordsBytes(sizeLog2);
}
static_assert(filtersPerBlock(ShareNameFilter::MAX_SIZE_LOG2) >= 1, "a block holds at least one filter");

// Giving the same number as next and largest request stops the pool from doubling its blocks as it
// grows.
template <size_t SizeLog2>
using WordsPool = boost::singleton_pool<WordsOfSize<SizeLog2>, wordsBytes(SizeLog2), HugePageBlocks<WordsArena>,
                                        std::mutex, filtersPerBlock(SizeLog2), filtersPerBlock(SizeLog2)>;

struct WordsPoolCalls {
    void* (*malloc)();
    void (*free)(void*);
};

template <size_t... Sizes>
constexpr std::array<WordsPoolCalls, sizeof...(Sizes)> poolCalls(std::index_sequence<Sizes...>) {
    return {{{&WordsPool<ShareNameFilter::MIN_SIZE_LOG2 + Sizes>::malloc,
              &WordsPool<ShareNameFilter::MIN_SIZE_LOG2 + Sizes>::free}...}};
}

// The pool's size is a template argument but a filter's is known only at run time, hence the
// table. Sizes outside MIN_SIZE_LOG2 to MAX_SIZE_LOG2 have no entry, and nothing checks for them
// here; size 12 is entry 2.
const WordsPoolCalls& poolOf(uint8_t sizeLog2) noexcept {
    static constexpr auto calls = poolCalls(
        std::make_index_sequence<ShareNameFilter::MAX_SIZE_LOG2 - ShareNameFilter::MIN_SIZE_LOG2 + 1>());
    return calls[sizeLog2 - ShareNameFilter::MIN_SIZE_LOG2];
}

uint64_t* allocateWords(uint8_t sizeLog2) {
    const auto count = (size_t(1) << sizeLog2) / wordBits;
    if (!HUGE_PAGE_POOLS)
        return new uint64_t[count]();
    auto* words = static_cast<uint64_t*>(poolOf(sizeLog2).malloc());
    if (!words)
        throw std::bad_alloc();
    // Pool memory may still hold the bits of a freed filter, which would count as windows present.
    std::fill(words, words + count, 0);
    return words;
}

} // namespace

// Must take the same branch as allocateWords, and sizeLog2 must be the size the words were
// allocated with.
void ShareNameFilter::WordsDeleter::operator()(uint64_t* words) const noexcept {
    if (!HUGE_PAGE_POOLS)
        delete[] words;
    else
        poolOf(sizeLog2).free(words);
}

// ---- Terms ----

ShareNameFilter::Terms::Terms(const SubstringSearch::List& include) {
    // A term set has a bit for each of the first 64 terms; any further term is never ruled out.
    const auto count = std::min(include.size(), MAX_TERMS);
    signatures.resize(count);
    Windows windows;
    for (size_t i = 0; i < count; ++i) {
        hashWindows(include[i].getPattern(), windows);
        signatures[i] = signatureOf(windows);
        if (!windows.empty())
            checkableTerms |= uint64_t(1) << i;
        for (const auto hash : windows)
            probes.push_back(Probe{hash, static_cast<uint32_t>(i), 0});
    }
}

size_t ShareNameFilter::Terms::windowsToTry() const noexcept {
    return tests < LEARNING_TESTS ? probes.size() : SETTLED_WINDOWS;
}

void ShareNameFilter::Terms::countRejection(size_t probe) const noexcept {
    ++probes[probe].rejections;
    // Keeps the probes in falling order of rejections: with counts 5, 3, 3, a rejection by the
    // last makes it 4 and moves it up one place.
    for (; probe > 0 && probes[probe].rejections > probes[probe - 1].rejections; --probe)
        std::swap(probes[probe], probes[probe - 1]);
}

ShareNameFilter::Signature ShareNameFilter::Terms::signatureMask(uint64_t terms) const noexcept {
    Signature mask = 0;
    for (size_t i = 0; i < signatures.size(); ++i) {
        if (terms & (uint64_t(1) << i))
            mask |= signatures[i];
    }
    return mask;
}

// ---- Windows ----

void ShareNameFilter::hashWindows(const std::string& lowerText, Windows& out) {
    out.clear();
    // The sum on the left avoids the wrap that size() - WINDOW would have for short texts; five
    // bytes give three windows.
    for (size_t i = 0; i + WINDOW <= lowerText.size(); ++i)
        out.push_back(windowHash(lowerText, i));
}

ShareNameFilter::Signature ShareNameFilter::signatureOf(const Windows& windows) noexcept {
    Signature signature = 0;
    for (const auto hash : windows)
        signature |= Signature(1) << (hash >> 58);
    return signature;
}

// ---- Filter ----

ShareNameFilter::ShareNameFilter(uint8_t sizeLog2) : sizeLog2(sizeLog2) {
    // Both special states keep words null, which mayHold takes as unable to rule anything out.
    if (sizeLog2 != SATURATED && sizeLog2 != COUNTING)
        words = std::unique_ptr<uint64_t[], WordsDeleter>(allocateWords(sizeLog2), WordsDeleter(sizeLog2));
}

bool ShareNameFilter::Handle::mayHold(const Terms& terms, uint64_t termSet) const noexcept {
    if (!words)
        return true;
    termSet &= terms.checkable();
    if (termSet == 0)
        return true;
    const auto toTry = terms.windowsToTry();
    ++terms.tests;
    size_t tried = 0;
    for (size_t i = 0; i < terms.probes.size() && tried < toTry; ++i) {
        const auto& probe = terms.probes[i];
        // Probes of terms outside the set are passed over without using up the number to try.
        if (!(termSet & (uint64_t(1) << probe.term)))
            continue;
        ++tried;
        if (!testBit(firstBit(probe.hash, mask)) || !testBit(secondBit(probe.hash, mask))) {
            terms.countRejection(i);
            return false;
        }
    }
    return true;
}

void ShareNameFilter::Handle::prefetch(const Terms& terms) const noexcept {
    if (!words)
        return;
    // The term set is not known here, so these are the leading probes of any term; one word each
    // is enough, as both bits share it.
    const auto count = std::min(terms.probes.size(), Terms::SETTLED_WINDOWS);
    for (size_t i = 0; i < count; ++i)
        __builtin_prefetch(&words[firstBit(terms.probes[i].hash, mask) / wordBits]);
}

bool ShareNameFilter::Handle::testBit(size_t bit) const noexcept {
    return words[bit / wordBits] & (uint64_t(1) << (bit % wordBits));
}

bool ShareNameFilter::add(const Windows& windows) {
    if (sizeLog2 == SATURATED)
        return true;
    // The windows of these names are not kept. The 64th name returns false, which asks for the
    // first real filter.
    if (sizeLog2 == COUNTING)
        return ++names < MIN_NAMES;
    const auto mask = bitCount() - 1;
    for (const auto hash : windows) {
        // setBit tells whether the bit was clear, so setBits counts distinct bits. Of 1024 bits,
        // 341 set still pass (1023 <= 1024) and 342 do not; the windows are in the filter either
        // way.
        setBits += setBit(firstBit(hash, mask));
        setBits += setBit(secondBit(hash, mask));
    }
    // Past a third of the bits set, a term of two absent windows would pass one time in eighty.
    return setBits * 3 <= bitCount();
}

ShareNameFilter ShareNameFilter::grown() const {
    if (sizeLog2 == SATURATED || sizeLog2 >= MAX_SIZE_LOG2)
        return ShareNameFilter(SATURATED);
    return ShareNameFilter(sizeLog2 == COUNTING ? MIN_SIZE_LOG2 : static_cast<uint8_t>(sizeLog2 + 1));
}

size_t ShareNameFilter::byteSize() const noexcept {
    // The test for words also keeps a saturated filter from shifting by 255 in bitCount, which is
    // undefined.
    return words ? bitCount() / 8 : 0;
}

bool ShareNameFilter::setBit(size_t bit) noexcept {
    auto& word = words[bit / wordBits];
    const auto flag = uint64_t(1) << (bit % wordBits);
    const bool wasClear = !(word & flag);
    word |= flag;
    return wasClear;
}

} // namespace vesk
