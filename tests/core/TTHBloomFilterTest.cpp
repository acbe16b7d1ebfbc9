#include <torvane/TTHBloomFilter.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vesk {
namespace {

TTHValue tthOfBytes(uint8_t first, uint8_t second, uint8_t third) {
    uint8_t bytes[TTHValue::BYTES] = {first, second, third};
    return TTHValue(bytes);
}

TEST(TTHBloomFilterTest, PositionsAreSlicesOfTheRootModuloM) {
    TTHBloomFilter filter;
    filter.reset(1, 64, 24);
    // The first 24-bit slice, little-endian: 0x030201 % 64 = 1.
    filter.add(tthOfBytes(1, 2, 3));
    std::vector<uint8_t> bytes;
    filter.copyTo(bytes);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x02, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(filter.match(tthOfBytes(1, 2, 3)));
    EXPECT_FALSE(filter.match(tthOfBytes(0, 2, 3)));
}

TEST(TTHBloomFilterTest, SlicesBeyondTheRootAreZero) {
    TTHBloomFilter filter;
    filter.reset(4, 64, 64);
    uint8_t bytes[TTHValue::BYTES];
    for (auto& b : bytes)
        b = 0xFF;
    filter.add(TTHValue(bytes));
    std::vector<uint8_t> out;
    filter.copyTo(out);
    // Slices 0-2 are all ones (63 after the modulo), slice 3 runs past bit 191 and is 0.
    EXPECT_EQ(out.front(), 0x01);
    EXPECT_EQ(out.back(), 0x80);
}

TEST(TTHBloomFilterTest, EmptyFilterMatchesNothing) {
    TTHBloomFilter filter;
    filter.reset(8, 0, 24);
    EXPECT_FALSE(filter.match(tthOfBytes(1, 2, 3)));
    std::vector<uint8_t> out;
    filter.copyTo(out);
    EXPECT_TRUE(out.empty());
}

TEST(TTHBloomFilterTest, SizesFollowTheEntryCount) {
    EXPECT_EQ(TTHBloomFilter::getM(1000, 8), 11584u);
    EXPECT_EQ(TTHBloomFilter::getK(1000, 64), 3u);
    EXPECT_EQ(TTHBloomFilter::getK(1000, 193), 1u);
    // 192 / 24 = 8 positions would need too many bits for ten million entries.
    EXPECT_LT(TTHBloomFilter::getK(10000000, 24), 8u);
}

} // namespace
} // namespace vesk
