#ifndef TORVANE_TTHBLOOMFILTER_H
#define TORVANE_TTHBLOOMFILTER_H

#include "MerkleTree.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk {

// A bloom filter of TTHs as an ADC hub asks for it: m bits, k positions per TTH, each position
// cut h bits at a time out of the TTH itself. Not locked: one owner fills and copies it.
class TTHBloomFilter {
public:
    void reset(size_t k, size_t m, size_t h);
    // Requires m > 0.
    void add(const TTHValue& tth);
    bool match(const TTHValue& tth) const;
    // The bits, bit 0 the lowest bit of the first byte; the vector is sized to m / 8 bytes.
    void copyTo(std::vector<uint8_t>& bytes) const;

    static size_t getK(size_t n, size_t h);
    static uint64_t getM(size_t n, size_t k);

private:
    uint64_t position(const TTHValue& tth, size_t i) const;

    std::vector<bool> bits;
    size_t k = 0;
    size_t h = 0;
};

} // namespace vesk

#endif
