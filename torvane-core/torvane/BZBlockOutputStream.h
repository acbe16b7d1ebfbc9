#ifndef TORVANE_BZBLOCKOUTPUTSTREAM_H
#define TORVANE_BZBLOCKOUTPUTSTREAM_H

#include "Streams.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace vesk {

// bzip2 at block size 9 on several threads: the input is cut into pieces that each fill at most
// one block, the pieces are compressed at once, and their blocks are joined bit by bit into one
// standard stream (one header, the blocks in order, one end marker with the combined CRC), so any
// bzip2 reader takes it as if one compressor had written it.
//
// One thread writes and flushes; the compressing threads only see their own piece. The wrapped
// stream is owned and written from the writing thread alone. A write or flush whose piece gets no
// thread fails with ThreadException.
class BZBlockOutputStream : public OutputStream {
public:
    // At most that many pieces are compressed at once (at least one).
    BZBlockOutputStream(OutputStream* stream, size_t threads);
    ~BZBlockOutputStream() override;

    // The bytes written to the wrapped stream meanwhile.
    size_t write(const void* data, size_t length) override;
    // The first call ends the stream; later ones do nothing and return 0, or throw again what made
    // an earlier write or flush fail.
    size_t flush(bool force = false) override;
    bool eof() override { return flushed; }
    OutputStream* detachRootStream() override;

    // One compressed piece: its block's bits within a single-block stream, and the block's CRC.
    struct Block {
        std::vector<uint8_t> stream;
        size_t beginBit = 0;
        size_t endBit = 0;
        uint32_t crc = 0;
    };
    // Compresses a non-empty piece that fills one block at most; Exception when the compressor fails.
    static Block compressBlock(const std::string& piece);

private:
    // How full the block of the current piece is, counted as the compressor's first run-length
    // stage counts it, so that no piece spills into a second block.
    class BlockFill {
    public:
        // False, counting nothing, when the byte no longer fits.
        bool add(uint8_t byte) noexcept;
        void reset() noexcept { *this = BlockFill(); }

    private:
        size_t encoded = 0;
        size_t runLength = 0;
        int runByte = -1;
    };

    // Runs a step of writing; the first failure is kept and thrown again by every later step, since
    // the stream lost a piece or its end with it.
    template <typename Step>
    size_t remembering(const Step& step);
    size_t writePieces(const void* data, size_t length);
    size_t writeEnd(bool force);
    void submitPiece();
    size_t writeBlock(const Block& block);
    size_t writeFront();
    void appendBits(uint64_t bits, int count);
    void appendStreamBits(const std::vector<uint8_t>& bytes, size_t beginBit, size_t endBit);
    size_t drainOutput(bool all);

    std::unique_ptr<OutputStream> target;
    const size_t threads;
    std::string piece;
    BlockFill fill;
    std::deque<std::future<Block>> pending;
    std::vector<uint8_t> output;
    uint64_t bitBuffer = 0;
    int bitCount = 0;
    uint32_t combinedCrc = 0;
    bool flushed = false;
    std::exception_ptr failure;
};

} // namespace vesk

#endif
