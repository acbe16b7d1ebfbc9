#include "TTHBloomFilter.h"

#include <cmath>

namespace vesk {

namespace {

constexpr size_t TTH_BITS = TTHValue::BITS;

bool tthBit(const TTHValue& tth, size_t bit) { return (tth.data[bit / 8] >> (bit % 8)) & 1; }

uint64_t neededBits(size_t n, size_t k) {
    return static_cast<uint64_t>(std::ceil(static_cast<long double>(n) * k / std::log(2.0L)));
}

} // namespace

void TTHBloomFilter::reset(size_t newK, size_t m, size_t newH) {
    bits.assign(m, false);
    k = newK;
    h = newH;
}

uint64_t TTHBloomFilter::position(const TTHValue& tth, size_t i) const {
    if ((i + 1) * h > TTH_BITS)
        return 0;
    uint64_t x = 0;
    for (size_t j = 0; j < h; ++j) {
        if (tthBit(tth, i * h + j))
            x |= uint64_t(1) << j;
    }
    return x % bits.size();
}

void TTHBloomFilter::add(const TTHValue& tth) {
    for (size_t i = 0; i < k; ++i)
        bits[position(tth, i)] = true;
}

bool TTHBloomFilter::match(const TTHValue& tth) const {
    if (bits.empty())
        return false;
    for (size_t i = 0; i < k; ++i) {
        if (!bits[position(tth, i)])
            return false;
    }
    return true;
}

void TTHBloomFilter::copyTo(std::vector<uint8_t>& bytes) const {
    bytes.resize(bits.size() / 8);
    for (size_t i = 0; i < bits.size(); ++i) {
        if (bits[i])
            bytes[i / 8] |= uint8_t(1) << (i % 8);
    }
}

size_t TTHBloomFilter::getK(size_t n, size_t h) {
    const size_t start = h == 0 ? 0 : TTH_BITS / h;
    if (start <= 1)
        return 1;
    for (size_t k = start; k >= 2; --k) {
        if (neededBits(n, k) + 63 < (uint64_t(1) << 24))
            return k;
    }
    return 1;
}

uint64_t TTHBloomFilter::getM(size_t n, size_t k) { return (neededBits(n, k) + 63) & ~uint64_t(63); }

} // namespace vesk
