/*
 * Cuts a byte stream into whole leaves for the tree, holding an incomplete tail in pending until
 * later writes fill it.
 */
#include "MerkleTreeOutputStream.h"

#include <algorithm>
#include <cstring>

namespace vesk {

size_t MerkleTreeOutputStream::write(const void* buffer, size_t length) {
    const auto* p = static_cast<const uint8_t*>(buffer);
    size_t left = length;
    if (pendingLength > 0) {
        const size_t topUp = std::min(left, TTHValue::BYTES - pendingLength);
        std::memcpy(pending + pendingLength, p, topUp);
        pendingLength += topUp;
        p += topUp;
        left -= topUp;
        // Without this return, the tail copy below would set pendingLength to 0 and lose the
        // gathered bytes.
        if (pendingLength < TTHValue::BYTES)
            return length;
        tree.getLeaves().emplace_back(pending);
        pendingLength = 0;
    }
    for (; left >= TTHValue::BYTES; p += TTHValue::BYTES, left -= TTHValue::BYTES)
        tree.getLeaves().emplace_back(p);
    std::memcpy(pending, p, left);
    pendingLength = left;
    return length;
}

} // namespace vesk
