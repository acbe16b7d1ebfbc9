#ifndef TORVANE_MERKLETREE_H
#define TORVANE_MERKLETREE_H

#include "Exception.h"
#include "HashValue.h"
#include "ResourceManager.h"
#include "TigerHash.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace vesk {

// The hash tree of a file: leaves over blockSize bytes each, folded pairwise
// up to the root exactly as THEX defines it for any power-of-two block size.
template <class Hasher, int64_t baseBlockSize = 1024>
class MerkleTree {
public:
    using HashType = HashValue<Hasher>;
    using MerkleList = std::vector<HashType>;
    using MerkleBlock = std::pair<HashType, int64_t>;

    static constexpr int64_t BASE_BLOCK_SIZE = baseBlockSize;
    // Hashing never uses smaller leaves than this, nor more than MAX_HASHING_LEAVES.
    static constexpr int64_t MIN_BLOCK_SIZE = 65536;
    static constexpr int64_t MAX_HASHING_LEAVES = 512;

    explicit MerkleTree(int64_t blockSize = baseBlockSize) : blockSize(blockSize) {}

    // A file that fits in one block: its single leaf is the root.
    MerkleTree(int64_t fileSize, int64_t blockSize, const HashType& root)
        : root(root), fileSize(fileSize), blockSize(blockSize) {
        leaves.push_back(root);
    }

    // Reads the serialized leaves and recomputes the root; data too short for
    // the leaf count that fileSize and blockSize need is rejected.
    MerkleTree(int64_t fileSize, int64_t blockSize, const uint8_t* leafData, size_t dataLength)
        : fileSize(fileSize), blockSize(blockSize) {
        if (blockSize <= 0 || fileSize < 0)
            throw HashException(ResourceManager::getString(ResourceManager::TreeLoadFailed));
        const uint64_t count = calcLeafCount(fileSize, blockSize);
        if (dataLength / HashType::BYTES < count)
            throw HashException(ResourceManager::getString(ResourceManager::TreeLoadFailed));
        leaves.reserve(count);
        for (uint64_t i = 0; i < count; ++i)
            leaves.emplace_back(leafData + i * HashType::BYTES);
        calcRoot();
    }

    // Block size for hashing a file: at most MAX_HASHING_LEAVES leaves, never below MIN_BLOCK_SIZE.
    static int64_t getHashingBlockSize(int64_t fileSize) {
        int64_t size = baseBlockSize;
        if (fileSize > 512 * 1024) {
            const int64_t perLeaf = ceilDiv(fileSize, MAX_HASHING_LEAVES);
            while (size < perLeaf)
                size *= 2;
        }
        return size < MIN_BLOCK_SIZE ? MIN_BLOCK_SIZE : size;
    }

    // Block size implied by a received list of leafCount leaves for a file of fileSize bytes; 0 when
    // a leaf would have to cover more than the largest power of two a block size holds, or when the
    // list has more leaves than the file's blocks at that size: the root never covers those, so
    // they could be anything.
    static int64_t getLeafListBlockSize(uint64_t leafCount, int64_t fileSize) {
        int64_t size = baseBlockSize;
        if (leafCount == 0)
            return size;
        if (fileSize <= 0)
            return leafCount == 1 ? size : 0;
        const int64_t perLeaf = ceilDiv(fileSize, static_cast<int64_t>(leafCount));
        constexpr int64_t largest = int64_t(1) << 62;
        if (perLeaf > largest)
            return 0;
        while (size < perLeaf)
            size *= 2;
        return calcLeafCount(fileSize, size) == leafCount ? size : 0;
    }

    // Feeds file content. Pieces are counted across calls, so any write sizes
    // give the same tree.
    void update(const void* data, size_t length) {
        const auto* p = static_cast<const uint8_t*>(data);
        // The empty file's single leaf comes from finalize; here it would go before the content.
        if (length == 0)
            return;
        fileSize += static_cast<int64_t>(length);

        if (!partial.empty()) {
            const size_t topUp = std::min(length, static_cast<size_t>(baseBlockSize) - partial.size());
            partial.insert(partial.end(), p, p + topUp);
            p += topUp;
            length -= topUp;
            if (partial.size() < static_cast<size_t>(baseBlockSize))
                return;
            addBaseLeaf(partial.data(), partial.size());
            partial.clear();
        }

        constexpr size_t piece = static_cast<size_t>(baseBlockSize);
        constexpr size_t group = Hasher::LEAF_GROUP;
        // Leaves that are folded anyway are paired right here, a group of
        // pairs at a time, once a lone leaf from the last write has its sibling.
        if (foldsLeaves() && leafAwaitsSibling() && length >= piece) {
            addBaseLeaf(p, piece);
            p += piece;
            length -= piece;
        }
        for (; foldsLeaves() && length >= 2 * group * piece;
             p += 2 * group * piece, length -= 2 * group * piece) {
            uint8_t leafDigests[2 * group][HashType::BYTES];
            uint8_t pairDigests[group][HashType::BYTES];
            Hasher::leafHashGroup(p, piece, leafDigests);
            Hasher::leafHashGroup(p + group * piece, piece, leafDigests + group);
            Hasher::internalHashGroup(leafDigests, pairDigests);
            for (const auto& digest : pairDigests)
                addNode(HashType(digest), 2 * baseBlockSize);
        }
        for (; length >= group * piece; p += group * piece, length -= group * piece) {
            uint8_t digests[group][HashType::BYTES];
            Hasher::leafHashGroup(p, piece, digests);
            for (const auto& digest : digests)
                addNode(HashType(digest), baseBlockSize);
        }
        for (; length >= piece; p += piece, length -= piece)
            addBaseLeaf(p, piece);
        partial.assign(p, p + length);
    }

    const uint8_t* finalize() {
        if (!partial.empty()) {
            addBaseLeaf(partial.data(), partial.size());
            partial.clear();
        }
        if (leaves.empty() && blocks.empty())
            addBaseLeaf(nullptr, 0);
        while (blocks.size() > 1) {
            MerkleBlock& lower = blocks[blocks.size() - 2];
            lower.first = combine(lower.first, blocks.back().first);
            blocks.pop_back();
        }
        if (!blocks.empty()) {
            leaves.push_back(blocks.front().first);
            blocks.clear();
        }
        calcRoot();
        return root.data;
    }

    // The tree hash of [start, start + length), from the leaves.
    HashType getHash(int64_t start, int64_t length) const {
        if (length > blockSize) {
            int64_t l = blockSize;
            // Compared without doubling, which overflows for sizes past half the range.
            while (l < length - l)
                l *= 2;
            return combine(getHash(start, l), getHash(start + l, length - l));
        }
        return leaves.at(static_cast<size_t>(start / blockSize));
    }

    void calcRoot() { root = fileSize > blockSize ? getHash(0, fileSize) : leaves.at(0); }

    static HashType combine(const HashType& left, const HashType& right) {
        uint8_t digest[HashType::BYTES];
        Hasher::internalHash(left.data, right.data, digest);
        return HashType(digest);
    }

    // The leaves concatenated, with no header.
    std::vector<uint8_t> getLeafData() const {
        std::vector<uint8_t> data;
        data.reserve(leaves.size() * HashType::BYTES);
        for (const auto& leaf : leaves)
            data.insert(data.end(), leaf.data, leaf.data + HashType::BYTES);
        return data;
    }

    const HashType& getRoot() const { return root; }
    void setRoot(const HashType& value) { root = value; }
    const MerkleList& getLeaves() const { return leaves; }
    MerkleList& getLeaves() { return leaves; }
    int64_t getFileSize() const { return fileSize; }
    void setFileSize(int64_t value) { fileSize = value; }
    int64_t getBlockSize() const { return blockSize; }
    void setBlockSize(int64_t value) { blockSize = value; }

    static uint64_t calcLeafCount(int64_t fileSize, int64_t blockSize) {
        return fileSize == 0 ? 1 : static_cast<uint64_t>(ceilDiv(fileSize, blockSize));
    }

private:
    static int64_t ceilDiv(int64_t value, int64_t divisor) {
        return value / divisor + (value % divisor != 0 ? 1 : 0);
    }

    void addBaseLeaf(const uint8_t* data, size_t length) {
        uint8_t digest[HashType::BYTES];
        Hasher::leafHash(data, length, digest);
        addNode(HashType(digest), baseBlockSize);
    }

    bool foldsLeaves() const { return blockSize > baseBlockSize; }

    // Pending subtrees shrink towards the top, so a base-size top is a leaf
    // still without its sibling.
    bool leafAwaitsSibling() const {
        return !blocks.empty() && blocks.back().second == baseBlockSize;
    }

    // Adds the hash of the next size bytes (a base leaf or a folded subtree
    // of whole leaves) and folds equal neighbours up to blockSize.
    void addNode(const HashType& hash, int64_t size) {
        if (size == blockSize) {
            leaves.push_back(hash);
            return;
        }
        blocks.emplace_back(hash, size);
        while (blocks.size() > 1 && blocks.back().second == blocks[blocks.size() - 2].second) {
            MerkleBlock& lower = blocks[blocks.size() - 2];
            const HashType folded = combine(lower.first, blocks.back().first);
            const int64_t foldedSize = lower.second * 2;
            blocks.pop_back();
            if (foldedSize == blockSize) {
                blocks.pop_back();
                leaves.push_back(folded);
            } else {
                lower = MerkleBlock(folded, foldedSize);
            }
        }
    }

    std::vector<MerkleBlock> blocks;
    MerkleList leaves;
    HashType root;
    int64_t fileSize = 0;
    int64_t blockSize;
    // The start of a piece still short of baseBlockSize bytes.
    std::vector<uint8_t> partial;
};

using TTHValue = HashValue<TigerHash>;
using TigerTree = MerkleTree<TigerHash>;

} // namespace vesk

#endif
