#ifndef TORVANE_MERKLECHECKOUTPUTSTREAM_H
#define TORVANE_MERKLECHECKOUTPUTSTREAM_H

#include "MerkleTree.h"
#include "Streams.h"

#include <cstddef>
#include <cstdint>

namespace vesk {

// Checks a downloaded segment against the file's tree before the bytes go down the chain. A
// leaf is compared as soon as its block is complete; the last, partial block of the file and the
// root are compared by flush, so a segment is verified only once it has been flushed. Every
// mismatch throws FileException "TTH inconsistency" with error code 1, before the offending
// write reaches the wrapped stream.
//
// Owns the wrapped stream. One thread writes.
class MerkleCheckOutputStream : public OutputStream {
public:
    static constexpr int INCONSISTENCY = 1;

    // The segment starts at start, on a block boundary of expected.
    MerkleCheckOutputStream(const TigerTree& expected, OutputStream* stream, int64_t start);

    size_t write(const void* buffer, size_t length) override;
    size_t flush(bool force = false) override;
    OutputStream* detachRootStream() override { return target.detachRoot(); }

private:
    void checkLeaves();
    [[noreturn]] static void inconsistent();

    WrappedStream<OutputStream, true> target;
    const TigerTree real;
    TigerTree cur;
    // Leaves of cur already compared.
    size_t verified = 0;
    // The segment starts beyond the expected leaves: nothing of it can match.
    bool outsideTree = false;
    bool finalized = false;
};

} // namespace vesk

#endif
