#ifndef TORVANE_SHARENAMEFILTER_H
#define TORVANE_SHARENAMEFILTER_H

#include "SubstringSearch.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vesk {

// The three-byte windows of lower-case names, so a text search can rule out what cannot match
// without comparing names: a shared directory with many names below it keeps a bloom filter of the
// windows of its own name and of every name below it, and each directory a 64-bit signature of the
// windows of each of its files' names. A name that holds a term holds each of the term's windows, so
// one clear bit proves the term absent; terms shorter than a window are never ruled out.
//
// Bits are only added: a name that leaves the tree leaves its bits behind, which costs a wasted look
// but never a match. A filter grown too full for its size asks to be rebuilt with twice the bits;
// past the largest size it holds nothing and rules nothing out, and so does a filter of fewer names
// than a few dozen, whose directory is cheaper to look at than to filter. Not thread-safe: the
// owner's lock guards it as it guards the tree.
class ShareNameFilter {
public:
    static constexpr size_t WINDOW = 3;
    using Windows = std::vector<uint64_t>;
    // One bit per window of a file's name: wide enough that a name of forty bytes sets under half.
    using Signature = uint64_t;

    // The include terms of one search, hashed once for the whole walk; bit i of a term set stands
    // for include term i.
    //
    // A filter test costs a cache miss per window looked at, so the windows are tried in the order
    // of how often each has ruled a directory out during this walk, and once that order has settled
    // only the first few are tried: a window that never rules anything out (a common syllable) is
    // not worth its miss. Trying fewer windows only lets more directories be looked at, so the order
    // is kept in mutable state; one walk, on one thread, uses a term set.
    class Terms {
    public:
        static constexpr size_t MAX_TERMS = 64;
        // Filter tests that try every window before the order is trusted.
        static constexpr uint32_t LEARNING_TESTS = 256;
        // Windows tried per filter test after that.
        static constexpr size_t SETTLED_WINDOWS = 4;

        explicit Terms(const SubstringSearch::List& include);

        // The terms long enough to be ruled out.
        uint64_t checkable() const noexcept { return checkableTerms; }
        // The signature bits that a file name holding every term of the set has.
        Signature signatureMask(uint64_t terms) const noexcept;

    private:
        friend class ShareNameFilter;

        struct Probe {
            uint64_t hash;
            uint32_t term;
            uint32_t rejections;
        };

        size_t windowsToTry() const noexcept;
        // Moves the probe that ruled a directory out ahead of those that did so less often.
        void countRejection(size_t probe) const noexcept;

        mutable std::vector<Probe> probes;
        mutable uint32_t tests = 0;
        std::vector<Signature> signatures;
        uint64_t checkableTerms = 0;
    };

    // Replaces the content of out; empty for a text shorter than a window.
    static void hashWindows(const std::string& lowerText, Windows& out);
    // One bit per window, as a directory keeps it for a file's name.
    static Signature signatureOf(const Windows& windows) noexcept;

    // What a parent keeps of each child's filter, side by side, so that ruling a child out reads
    // nothing of the child's own record. It tests as the filter does, and holds until the filter is
    // rebuilt or destroyed (its words move or go).
    class Handle {
    public:
        bool mayHold(const Terms& terms, uint64_t termSet) const noexcept;
        void prefetch(const Terms& terms) const noexcept;
        bool operator==(const Handle& other) const noexcept { return words == other.words && mask == other.mask; }

    private:
        friend class ShareNameFilter;
        Handle(const uint64_t* words, size_t mask) : words(words), mask(mask) {}

        bool testBit(size_t bit) const noexcept;

        const uint64_t* words;
        size_t mask;
    };

    ShareNameFilter() = default;

    Handle handle() const noexcept { return Handle(words.get(), words ? bitCount() - 1 : 0); }
    // False only when some term of the set has a window that no name added here has; a true answer
    // may come from trying only some of the windows.
    bool mayHold(const Terms& terms, uint64_t termSet) const noexcept { return handle().mayHold(terms, termSet); }
    // Asks for the word that mayHold will look at first, so that siblings' tests overlap their misses.
    void prefetch(const Terms& terms) const noexcept { handle().prefetch(terms); }
    // Adds one name's windows; false when the filter wants rebuilding from grown(): it has grown too
    // full, or it has just counted enough names to be worth its bits.
    bool add(const Windows& windows);
    // An empty filter of twice the bits (the least size for one that counted names only); one that
    // rules nothing out past the largest size.
    ShareNameFilter grown() const;
    size_t byteSize() const noexcept;

    // Fewer names are only counted.
    static constexpr uint32_t MIN_NAMES = 64;
    // The sizes of a filter's bits, as powers of two.
    static constexpr uint8_t MIN_SIZE_LOG2 = 10;
    static constexpr uint8_t MAX_SIZE_LOG2 = 17;

private:
    static constexpr uint8_t COUNTING = 0;
    static constexpr uint8_t SATURATED = 0xff;

    explicit ShareNameFilter(uint8_t sizeLog2);

    bool setBit(size_t bit) noexcept;
    size_t bitCount() const noexcept { return size_t(1) << sizeLog2; }

    // Gives the words back to the pool of their size.
    struct WordsDeleter {
        WordsDeleter() noexcept : sizeLog2(0) {}
        explicit WordsDeleter(uint8_t sizeLog2) noexcept : sizeLog2(sizeLog2) {}
        void operator()(uint64_t* words) const noexcept;
        uint8_t sizeLog2;
    };

    std::unique_ptr<uint64_t[], WordsDeleter> words;
    uint32_t names = 0;
    uint32_t setBits = 0;
    uint8_t sizeLog2 = COUNTING;
};

} // namespace vesk

#endif
