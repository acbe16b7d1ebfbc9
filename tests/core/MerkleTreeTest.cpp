/*
 * Checks the hash tree of a file against fixed roots, against itself under other block and write
 * sizes, and against its own serialized leaves. Data goes in through zero or more update calls,
 * then finalize closes the tree, and only after that are root, leaves and file size read. The
 * static size functions work from the file size: they pick a block size for hashing, or recover
 * one from a received leaf count. Two helpers are shared throughout: one makes a repeatable byte
 * pattern, the other hashes it in a single write to serve as the reference.
 */
#include <torvane/MerkleTree.h>
#include <torvane/TTFilter.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

using vesk::HashException;
using vesk::TigerTree;
using vesk::TTHValue;

namespace {

// The same length gives the same bytes on every run, and a shorter result is a prefix of a longer
// one. The sum is cut to eight bits: index 7 gives 917 + 1 = 918, stored as 150. Without the i / 7
// term the pattern would repeat every 256 bytes, all full blocks would be alike, and swapped
// leaves would go unnoticed.
std::vector<uint8_t> content(size_t len) {
    std::vector<uint8_t> bytes(len);
    for (size_t i = 0; i < len; ++i)
        bytes[i] = static_cast<uint8_t>(i * 131 + i / 7);
    return bytes;
}

TigerTree hashWhole(const std::vector<uint8_t>& data, int64_t blockSize) {
    TigerTree tree(blockSize);
    tree.update(data.data(), data.size());
    tree.finalize();
    return tree;
}

std::string rootOf(const std::string& data) {
    return hashWhole(std::vector<uint8_t>(data.begin(), data.end()), 1024).getRoot().toBase32();
}

// The first three inputs sit on boundaries: no bytes, exactly one 1024-byte block, and one byte
// more, which needs a second leaf and so an inner node. The fixed texts pin the format itself,
// which comparing one tree with another cannot do.
TEST(MerkleTreeTest, KnownRoots) {
    EXPECT_EQ(rootOf(""), "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ");
    EXPECT_EQ(rootOf(std::string(1024, 'A')), "L66Q4YVNAFWVS23X2HJIRA5ZJ7WXR3F26RSASFA");
    EXPECT_EQ(rootOf(std::string(1025, 'A')), "PZMRYHGY6LTBEH63ZWAHDORHSYTLO4LEFUIKHWY");
    // An uneven tree over 3 MiB + 517 bytes, checked with an independent tool.
    EXPECT_EQ(hashWhole(content(3 * 1024 * 1024 + 517), 1024).getRoot().toBase32(),
              "FY67NORYAOQ3C4JTKQ2MMMJXRUGW4ENJRMWPFFA");
}

// No data still makes one leaf, so a zero-byte file does not end with an empty leaf list. Calling
// finalize without any update must give the same root as updating with zero bytes, even at another
// block size.
TEST(MerkleTreeTest, EmptyFileHasOneLeafEqualToTheRoot) {
    TigerTree tree;
    tree.update(nullptr, 0);
    tree.update(nullptr, 0); // a second empty update changes nothing
    tree.finalize();
    ASSERT_EQ(tree.getLeaves().size(), 1u);
    EXPECT_EQ(tree.getLeaves()[0], tree.getRoot());
    EXPECT_EQ(tree.getFileSize(), 0);

    TigerTree untouched(65536);
    untouched.finalize();
    EXPECT_EQ(untouched.getRoot(), tree.getRoot());
}

// A leaf larger than 1024 bytes is itself the root of a small tree over 1024-byte blocks, so a
// larger block size only cuts the stored list at a higher level. For example, 65537 bytes make 65
// leaves at 1024 but two at 65536, and both lists lead to the same root.
TEST(MerkleTreeTest, RootDoesNotDependOnBlockSize) {
    for (size_t size : {size_t(0), size_t(1), size_t(1024), size_t(65537), size_t(300000),
                        size_t(1024 * 1024)}) {
        const auto data = content(size);
        const TigerTree base = hashWhole(data, 1024);
        for (int64_t blockSize : {int64_t(1024), int64_t(2048), int64_t(65536), int64_t(131072)}) {
            const TigerTree tree = hashWhole(data, blockSize);
            EXPECT_EQ(tree.getRoot(), base.getRoot()) << size << "/" << blockSize;
            EXPECT_EQ(tree.getLeaves().size(), TigerTree::calcLeafCount(size, blockSize))
                << size << "/" << blockSize;
        }
    }
}

TEST(MerkleTreeTest, WriteSizesDoNotChangeTheTree) {
    const auto data = content(200000);
    // Writes of an odd number of leaves leave one waiting for its sibling
    // across calls.
    for (int64_t blockSize : {int64_t(2048), int64_t(65536)}) {
        const TigerTree whole = hashWhole(data, blockSize);
        for (size_t step : {size_t(1), size_t(1000), size_t(1024), size_t(3000), size_t(7 * 1024),
                            size_t(7 * 1024 + 1), size_t(13 * 1024), size_t(65536)}) {
            TigerTree tree(blockSize);
            // The last write is shortened to what remains: with a step of 65536, three writes
            // cover 196608 bytes and the fourth takes 3392.
            for (size_t pos = 0; pos < data.size(); pos += step)
                tree.update(data.data() + pos, std::min(step, data.size() - pos));
            tree.finalize();
            EXPECT_EQ(tree.getRoot(), whole.getRoot()) << blockSize << "/" << step;
            EXPECT_EQ(tree.getLeaves(), whole.getLeaves()) << blockSize << "/" << step;
            EXPECT_EQ(tree.getFileSize(), 200000);
        }
    }
}

// Empty writes come first, in between and last. At 1024 bytes the real writes are 1000 and 24, so
// one empty write meets a part-filled block and the next follows the final byte. Hashing an empty
// block at either point would add a leaf and change the root.
TEST(MerkleTreeTest, EmptyWritesChangeNothing) {
    for (size_t size : {size_t(1), size_t(1024), size_t(1025), size_t(200000)}) {
        const auto data = content(size);
        const TigerTree whole = hashWhole(data, 1024);
        TigerTree tree(1024);
        tree.update(data.data(), 0);
        for (size_t pos = 0; pos < data.size(); pos += 1000) {
            tree.update(data.data() + pos, std::min<size_t>(1000, data.size() - pos));
            tree.update(data.data() + pos, 0);
        }
        tree.finalize();
        EXPECT_EQ(tree.getRoot(), whole.getRoot()) << size;
        EXPECT_EQ(tree.getLeaves(), whole.getLeaves()) << size;
    }
}

// In these rows the block size starts at 65536 and doubles until at most 512 leaves remain. At 32
// MiB the count is exactly 512; one byte more would make 513, so the size becomes 131072, with 256
// full blocks and one for the last byte. INT64_MAX tests the rounding up, where adding blockSize -
// 1 to the file size would overflow.
TEST(MerkleTreeTest, HashingBlockSize) {
    const struct {
        int64_t fileSize;
        int64_t blockSize;
        uint64_t leaves;
    } cases[] = {
        {0, 65536, 1},
        {1000, 65536, 1},
        {512 * 1024, 65536, 8},
        {32 * 1024 * 1024, 65536, 512},
        {32 * 1024 * 1024 + 1, 131072, 257},
        {64 * 1024 * 1024, 131072, 512},
        {int64_t(1) << 40, int64_t(1) << 31, 512},
        {INT64_MAX, int64_t(1) << 54, 512},
    };
    for (const auto& tc : cases) {
        const int64_t blockSize = TigerTree::getHashingBlockSize(tc.fileSize);
        EXPECT_EQ(blockSize, tc.blockSize) << tc.fileSize;
        EXPECT_EQ(TigerTree::calcLeafCount(tc.fileSize, blockSize), tc.leaves) << tc.fileSize;
    }
}

// For one or more leaves, the result is the smallest power of two, from 1024 up, at which they
// cover the file, or 0 if none fits. Three leaves cover only 3072 of 5000 bytes at 1024, so the
// answer is 2048. Three leaves for 102400 bytes would need 65536, where the file has just two
// blocks, so the answer is 0.
TEST(MerkleTreeTest, LeafListBlockSize) {
    const struct {
        uint64_t leaves;
        int64_t fileSize;
        int64_t blockSize;
    } cases[] = {
        {3, 5000, 2048},
        {5, 5000, 1024},
        {1, 0, 1024},
        {1, 1024, 1024},
        {1, 1025, 2048},
        {512, 32 * 1024 * 1024, 65536},
        {257, 32 * 1024 * 1024 + 1, 131072},
        {0, 5000, 1024}, // no leaves: the tree read from it is rejected
        {1, int64_t(1) << 62, int64_t(1) << 62},
        {2, INT64_MAX, int64_t(1) << 62},
        // One leaf would need a block of 2^63 bytes, which no size holds: the tree is rejected.
        {1, (int64_t(1) << 62) + 1, 0},
        {1, INT64_MAX, 0},
        // More leaves than the file's blocks at the size they imply: the root leaves the rest out.
        {3, 100 * 1024, 0},
        {4, 2 * 65536 + 1, 0},
        {2, 0, 0},
        {3, INT64_MAX, 0},
    };
    for (const auto& tc : cases)
        EXPECT_EQ(TigerTree::getLeafListBlockSize(tc.leaves, tc.fileSize), tc.blockSize)
            << tc.leaves << " leaves, " << tc.fileSize << " bytes";
}

// Whatever block size a peer hashed with, its whole list is taken: at that block size, or, for a
// single leaf, at any size that covers the file.
TEST(MerkleTreeTest, EveryCompleteLeafListHasABlockSize) {
    // This is the largest power of two an int64_t holds. One byte above it, a single leaf can no
    // longer cover the file.
    const int64_t big = int64_t(1) << 62;
    for (const int64_t fileSize : {int64_t(0), int64_t(1), int64_t(1023), int64_t(1024), int64_t(1025),
                                   int64_t(65536), int64_t(65537), int64_t(100 * 1024), int64_t(2 * 65536 + 1),
                                   (int64_t(1) << 40) + 1, big - 1, big, big + 1, INT64_MAX}) {
        for (int shift = 10; shift <= 62; ++shift) {
            const int64_t peerBlockSize = int64_t(1) << shift;
            const uint64_t leaves = TigerTree::calcLeafCount(fileSize, peerBlockSize);
            const int64_t blockSize = TigerTree::getLeafListBlockSize(leaves, fileSize);
            SCOPED_TRACE(std::to_string(fileSize) + " bytes at " + std::to_string(peerBlockSize));
            // Many block sizes lead to a single leaf, so the peer's own cannot be told: 1025 bytes
            // hashed at 4096 come back as 2048. With two or more leaves, halving the block size
            // always adds leaves, so the count fits one size only.
            if (leaves == 1) {
                // The lower bound of 1 keeps an empty file from passing with 0, the value for a
                // rejected list.
                EXPECT_GE(blockSize, std::max<int64_t>(fileSize, 1));
            } else {
                EXPECT_EQ(peerBlockSize, blockSize);
            }
        }
    }
}

// Four blocks of 65536 bytes hold 262144 of the 300000, so a shorter fifth one makes five leaves.
// The serialized form is only their hashes, which is why reloading also takes the file size and
// block size.
TEST(MerkleTreeTest, LeafDataRoundTripsAndRecomputesTheRoot) {
    const auto data = content(300000);
    const TigerTree hashed = hashWhole(data, 65536);
    const auto leafData = hashed.getLeafData();
    ASSERT_EQ(leafData.size(), 5u * TTHValue::BYTES);

    const TigerTree reloaded(300000, 65536, leafData.data(), leafData.size());
    EXPECT_EQ(reloaded.getRoot(), hashed.getRoot());
    EXPECT_EQ(reloaded.getLeaves(), hashed.getLeaves());

    // A received list: the block size follows from the leaf count.
    const int64_t received = TigerTree::getLeafListBlockSize(leafData.size() / TTHValue::BYTES, 300000);
    EXPECT_EQ(received, 65536);

    // The same file described with smaller leaves gives the same root.
    const auto small = hashWhole(data, 2048).getLeafData();
    EXPECT_EQ(TigerTree(300000, 2048, small.data(), small.size()).getRoot(), hashed.getRoot());
}

// A file that fits in one block has no inner nodes: its leaf is its root, so the root alone can
// rebuild the tree. calcRoot must then return that leaf unchanged.
TEST(MerkleTreeTest, SingleLeafTreeSerializesToItsRoot) {
    const TigerTree tree = hashWhole(content(5000), 65536);
    ASSERT_EQ(tree.getLeaves().size(), 1u);
    const auto leafData = tree.getLeafData();
    EXPECT_EQ(TTHValue(leafData.data()), tree.getRoot());
    EXPECT_EQ(leafData.size(), TTHValue::BYTES);

    TigerTree fromRoot(5000, 65536, tree.getRoot());
    fromRoot.calcRoot();
    EXPECT_EQ(fromRoot.getRoot(), tree.getRoot());
    EXPECT_EQ(fromRoot.getLeafData(), leafData);
}

// A block size of zero must end in HashException, not in a division by zero. INT64_MAX at 1024
// calls for 2^53 leaves against the five supplied, so the count has to be compared with the length
// before leaves are read.
TEST(MerkleTreeTest, InvalidLeafDataIsRejected) {
    const auto leafData = hashWhole(content(300000), 65536).getLeafData();
    const struct {
        int64_t fileSize;
        int64_t blockSize;
        size_t length;
    } cases[] = {
        {300000, 65536, leafData.size() - 1},  // one byte short of five leaves
        {300000, 65536, 0},
        {300000, 0, leafData.size()},
        {300000, -65536, leafData.size()},
        {-1, 65536, leafData.size()},
        {INT64_MAX, 1024, leafData.size()},     // far more leaves than given
    };
    for (const auto& tc : cases)
        EXPECT_THROW(TigerTree(tc.fileSize, tc.blockSize, leafData.data(), tc.length), HashException)
            << tc.fileSize << "/" << tc.blockSize << "/" << tc.length;

    // Surplus leaves are ignored; an empty file needs one leaf.
    EXPECT_NO_THROW(TigerTree(1000, 65536, leafData.data(), leafData.size()));
    EXPECT_THROW(TigerTree(0, 1024, leafData.data(), 0), HashException);
}

// Both children are roots of one-leaf trees. The leading byte 1 marks an inner node, and the left
// child is hashed before the right, so swapping them changes the result.
TEST(MerkleTreeTest, CombineIsPrefixedTigerOfBothChildren) {
    const TTHValue left = hashWhole(content(1024), 1024).getRoot();
    const TTHValue right = hashWhole(content(1), 1024).getRoot();
    vesk::TigerHash h;
    const uint8_t prefix = 1;
    h.update(&prefix, 1);
    h.update(left.data, TTHValue::BYTES);
    h.update(right.data, TTHValue::BYTES);
    EXPECT_EQ(TigerTree::combine(left, right), TTHValue(h.finalize()));
}

// With 1 GiB as the template argument, 100000 bytes give one leaf, yet the root equals that of
// 1024-byte blocks. The caller has to finalize the filter's tree before reading its root.
TEST(TTFilterTest, FeedsEveryWriteIntoItsTree) {
    const auto data = content(100000);
    vesk::TTFilter<1024 * 1024 * 1024> filter;
    for (size_t pos = 0; pos < data.size(); pos += 777)
        filter(data.data() + pos, std::min<size_t>(777, data.size() - pos));
    filter.getTree().finalize();
    EXPECT_EQ(filter.getTree().getRoot(), hashWhole(data, 1024).getRoot());
    EXPECT_EQ(filter.getTree().getLeaves().size(), 1u);
}

// Parsing accepts lower case, while toBase32 writes capitals. 'A' is the base32 digit for zero, so
// 39 of them show that a default value has its bytes cleared.
TEST(HashValueTest, TextFormEqualityAndHash) {
    const std::string text = "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ";
    const TTHValue value(text);
    EXPECT_EQ(value.toBase32(), text);
    EXPECT_EQ(TTHValue("lwpnacqdbzryxw3vhjvcj64qbznghohhhzwclnq"), value);
    EXPECT_NE(TTHValue(), value);
    EXPECT_EQ(TTHValue().toBase32(), std::string(39, 'A'));

    // The standard hash is the first four bytes in the machine's own byte order. Changing it must
    // keep equal values hashing alike, or the set below would hold the same root twice.
    uint32_t firstWord;
    std::memcpy(&firstWord, value.data, 4);
    EXPECT_EQ(std::hash<TTHValue>()(value), firstWord);

    std::unordered_set<TTHValue> set{value, TTHValue(text), TTHValue()};
    EXPECT_EQ(set.size(), 2u);
}

} // namespace
