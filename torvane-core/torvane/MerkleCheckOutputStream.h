#ifndef TORVANE_MERKLECHECKOUTPUTSTREAM_H
#define TORVANE_MERKLECHECKOUTPUTSTREAM_H

#include "MerkleTree.h"
#include "Streams.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vesk {

// Checks a downloaded segment against the file's tree. The bytes are gathered into jobs of whole
// pieces; a checker of a shared pool hashes and compares a job, then writes it down the chain, the
// jobs in the order they were gathered. So the socket thread waits neither for the hash nor for
// the disk unless too many blocks are still on their way. flush hands over every whole piece
// gathered; the bytes of a piece not yet complete stay gathered, so those of a segment cut short,
// which nothing has checked, never reach the file.
// Only blocks that compared equal and went down count as verified (getVerifiedBytes), in order from
// the segment start. A block that does not compare equal, and anything after it, does not go down;
// the bytes of a block larger than a job may have gone down before its last job was compared. A
// mismatch throws FileException "TTH inconsistency" with error code 1, and a
// failed write below, or a job the checkers' threads could not take, throws its own exception, from
// the next write or flush; after a failed write nothing more goes down. Each job is flushed below
// once written, so a buffer below never holds verified bytes that a later failed write would lose;
// a failed flush counts as such a write, and what went down since the last flush that succeeded is
// no longer verified. Whatever throws a failure waits for the checks still running first. flush
// waits for every check; at the file's end it also compares the last, partial block and the root,
// so a segment is verified only once flush has returned.
//
// Owns the wrapped stream. One thread writes and flushes; getVerifiedBytes may be called from any.
class MerkleCheckOutputStream : public OutputStream {
public:
    static constexpr int INCONSISTENCY = 1;

    // The segment starts at start, on a block boundary of expected.
    MerkleCheckOutputStream(const TigerTree& expected, OutputStream* stream, int64_t start);
    ~MerkleCheckOutputStream() override;

    size_t write(const void* buffer, size_t length) override;
    size_t flush(bool force = false) override;
    OutputStream* detachRootStream() override;
    // The free part of the gathering buffer, never past the end of the file.
    uint8_t* writeArea(size_t& length) override;

    // Bytes from the segment start whose blocks all compared equal so far.
    int64_t getVerifiedBytes() const;
    // Whether a write or flush of the stream below failed (a full disk), as opposed to the data.
    bool writeFailed() const;

private:
    struct Checks;

    void checkFailures() const;
    void settleAndThrow(std::unique_lock<std::mutex>& l) const;
    // Hands the whole pieces gathered so far to the checkers; at the file's end with
    // wholeBlocksOnly false, its partial last piece too. Waits while too many are being checked.
    void dispatch(bool wholeBlocksOnly);
    void makeGatheringBuffer();
    void waitForChecks() const;
    void checkRoot() const;
    [[noreturn]] static void inconsistent();

    WrappedStream<OutputStream, true> target;
    const TigerTree real;
    const int64_t blockSize;
    // Blocks handed to one checker at a time, and the bytes gathered towards the next hand-over
    // in a buffer of bufferBytes (a job, or a small file's whole size), made at the first write.
    const size_t jobBytes;
    const size_t bufferBytes;
    std::vector<uint8_t> gathered;
    size_t gatheredBytes = 0;
    // Bytes written to this stream.
    int64_t written = 0;
    const int64_t segmentStart;
    std::shared_ptr<Checks> checks;
    // The segment starts beyond the expected leaves: nothing of it can match.
    bool outsideTree = false;
    bool finalized = false;
};

} // namespace vesk

#endif
