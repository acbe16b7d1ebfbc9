#include <torvane/MappedAllocator.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace vesk {
namespace {

TEST(MappedAllocatorTest, LargeBlocksAreMappedUntilReleasedAndSmallOnesStayOnTheHeap) {
    const size_t before = MappedAllocator::liveMappings();
    MappedAllocator allocator;

    void* small = allocator.allocate(MappedAllocator::MappedThreshold - 1);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(MappedAllocator::liveMappings(), before);

    void* large = allocator.allocate(64 * 1024);
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(MappedAllocator::liveMappings(), before + 1);
    std::memset(large, 0x5a, 64 * 1024);

    allocator.release(small);
    allocator.release(nullptr);
    EXPECT_EQ(MappedAllocator::liveMappings(), before + 1);
    allocator.release(large);
    EXPECT_EQ(MappedAllocator::liveMappings(), before);
}

// Beyond the blocks it tracks the allocator falls back to the heap; whatever its owner leaves
// mapped goes with the allocator.
TEST(MappedAllocatorTest, BlocksBeyondTheTrackedOnesComeFromTheHeapAndLeftoversGoWithTheAllocator) {
    const size_t before = MappedAllocator::liveMappings();
    {
        MappedAllocator allocator;
        std::vector<void*> blocks;
        for (int i = 0; i < 12; ++i) {
            blocks.push_back(allocator.allocate(MappedAllocator::MappedThreshold));
            ASSERT_NE(blocks.back(), nullptr);
            std::memset(blocks.back(), i, MappedAllocator::MappedThreshold);
        }
        EXPECT_EQ(MappedAllocator::liveMappings(), before + 8);
        // The heap ones and two mapped ones go back; the rest stays with the allocator.
        for (size_t i = 6; i < blocks.size(); ++i)
            allocator.release(blocks[i]);
        EXPECT_EQ(MappedAllocator::liveMappings(), before + 6);
        // A released slot is used again.
        void* again = allocator.allocate(100 * 1024);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(MappedAllocator::liveMappings(), before + 7);
    }
    EXPECT_EQ(MappedAllocator::liveMappings(), before);
}

} // namespace
} // namespace vesk
