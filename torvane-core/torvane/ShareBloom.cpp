#include "ShareBloom.h"

#include <algorithm>

namespace vesk {

namespace {

constexpr size_t wordBits = 64;

size_t wordCount(size_t bits) {
    return (bits + wordBits - 1) / wordBits;
}

} // namespace

ShareBloom::ShareBloom(size_t bits) : bits(bits), words(new std::atomic<uint64_t>[wordCount(bits)]) {
    clear();
}

size_t ShareBloom::bitOf(const char* window) const noexcept {
    uint32_t h = 0;
    for (size_t i = 0; i < WINDOW; ++i) {
        // Each byte counts as signed: bytes above 127 enter as negative values.
        const auto b = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(window[i])));
        h ^= b + 0x9E3779B9u + (h << 6) + (h >> 2);
    }
    return h % bits;
}

void ShareBloom::add(const std::string& lowerName) {
    if (lowerName.size() < WINDOW)
        return;
    for (size_t i = 0; i + WINDOW <= lowerName.size(); ++i)
        set(bitOf(lowerName.data() + i));
    if (auto* other = mirror.load())
        other->add(lowerName);
}

bool ShareBloom::match(const std::string& lowerText) const {
    if (lowerText.size() < WINDOW)
        return true;
    for (size_t i = 0; i + WINDOW <= lowerText.size(); ++i) {
        if (!test(bitOf(lowerText.data() + i)))
            return false;
    }
    return true;
}

void ShareBloom::clear() {
    for (size_t i = 0; i < wordCount(bits); ++i)
        words[i].store(0, std::memory_order_relaxed);
}

void ShareBloom::assign(const ShareBloom& other) {
    if (other.bits != bits) {
        bits = other.bits;
        words.reset(new std::atomic<uint64_t>[wordCount(bits)]);
    }
    for (size_t i = 0; i < wordCount(bits); ++i)
        words[i].store(other.words[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void ShareBloom::merge(const ShareBloom& other) {
    for (size_t i = 0; i < wordCount(std::min(bits, other.bits)); ++i)
        words[i].fetch_or(other.words[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void ShareBloom::set(size_t bit) noexcept {
    words[bit / wordBits].fetch_or(uint64_t(1) << (bit % wordBits), std::memory_order_relaxed);
}

bool ShareBloom::test(size_t bit) const noexcept {
    return (words[bit / wordBits].load(std::memory_order_relaxed) >> (bit % wordBits)) & 1;
}

} // namespace vesk
