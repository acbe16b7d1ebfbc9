#include "MerkleCheckOutputStream.h"

#include "Exception.h"
#include "ResourceManager.h"

#include <algorithm>
#include <cstring>

namespace vesk {

MerkleCheckOutputStream::MerkleCheckOutputStream(const TigerTree& expected, OutputStream* stream, int64_t start)
    : target(stream), real(expected), cur(expected.getBlockSize()) {
    // A one-leaf tree of an empty file has block size 0.
    const auto before = real.getBlockSize() > 0 ? static_cast<size_t>(start / real.getBlockSize()) : 0;
    if (real.getLeaves().size() < before) {
        outsideTree = true;
        return;
    }
    // The segment continues the tree right where these leaves end.
    cur.getLeaves().assign(real.getLeaves().begin(), real.getLeaves().begin() + static_cast<std::ptrdiff_t>(before));
    cur.setFileSize(start);
    verified = before;
}

void MerkleCheckOutputStream::inconsistent() {
    throw FileException(ResourceManager::getString(ResourceManager::TthInconsistency), INCONSISTENCY);
}

void MerkleCheckOutputStream::checkLeaves() {
    const auto& built = cur.getLeaves();
    const auto& expected = real.getLeaves();
    if (built.size() > expected.size())
        inconsistent();
    for (; verified < built.size(); ++verified) {
        if (!(built[verified] == expected[verified]))
            inconsistent();
    }
}

size_t MerkleCheckOutputStream::write(const void* buffer, size_t length) {
    // Nothing past the end of the file can match, nor anything after its root was compared.
    if (outsideTree || finalized || cur.getFileSize() + static_cast<int64_t>(length) > real.getFileSize())
        inconsistent();
    cur.update(buffer, length);
    checkLeaves();
    return target->write(buffer, length);
}

size_t MerkleCheckOutputStream::flush(bool force) {
    if (outsideTree)
        inconsistent();
    if (!finalized && cur.getFileSize() == real.getFileSize()) {
        // The file's end: the pending blocks become the last leaf, and the root follows from all.
        finalized = true;
        cur.finalize();
        checkLeaves();
        if (!(cur.getRoot() == real.getRoot()))
            inconsistent();
    }
    return target->flush(force);
}

} // namespace vesk
