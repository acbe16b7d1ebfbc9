#ifndef TORVANE_TTFILTER_H
#define TORVANE_TTFILTER_H

#include "MerkleTree.h"

#include <cstddef>
#include <cstdint>

namespace vesk {

// The calculating filter of a CalcOutputStream: every block written through
// the stream goes into the Tiger tree, which the owner finalises after the last write.
template <int64_t BlockSize>
class TTFilter {
public:
    TTFilter() : tree(BlockSize) {}

    void operator()(const void* data, size_t length) noexcept { tree.update(data, length); }

    TigerTree& getTree() { return tree; }

private:
    TigerTree tree;
};

} // namespace vesk

#endif
