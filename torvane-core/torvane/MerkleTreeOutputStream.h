#ifndef TORVANE_MERKLETREEOUTPUTSTREAM_H
#define TORVANE_MERKLETREEOUTPUTSTREAM_H

#include "MerkleTree.h"
#include "Streams.h"

#include <cstddef>
#include <cstdint>

namespace vesk {

// The end of a tree download's chain: appends each 24-byte leaf of the received bytes to the
// tree, whatever the write sizes. The tree must outlive the stream.
class MerkleTreeOutputStream : public OutputStream {
public:
    explicit MerkleTreeOutputStream(TigerTree& tree) : tree(tree) {}

    size_t write(const void* buffer, size_t length) override;
    size_t flush(bool /*force*/ = false) override { return 0; }

private:
    TigerTree& tree;
    // The start of a leaf split across writes.
    uint8_t pending[TTHValue::BYTES] = {};
    size_t pendingLength = 0;
};

} // namespace vesk

#endif
