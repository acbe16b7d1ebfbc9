#ifndef TORVANE_READAHEADINPUTSTREAM_H
#define TORVANE_READAHEADINPUTSTREAM_H

#include "Streams.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace vesk {

// Reads a slow source (a decompressor) on a thread of its own, a few blocks ahead of its reader, so
// that making the bytes and using them run at the same time.
//
// The source is read only by the stream's thread, from construction until it ends or fails or the
// stream goes; it must outlive the stream. read belongs to one thread at a time. A failure of the
// source is thrown again, as it was, by the read that reaches it; what came before it is read first.
// cs guards the blocks and the flags.
class ReadAheadInputStream : public InputStream {
public:
    // ThreadException when no thread can be started.
    explicit ReadAheadInputStream(InputStream& source, size_t blockSize = 256 * 1024, size_t maxBlocks = 4);
    // Stops the thread after the source read it is in.
    ~ReadAheadInputStream() override;

    size_t read(void* buffer, size_t& length) override;

private:
    void readSource() noexcept;

    InputStream& source;
    const size_t blockSize;
    const size_t maxBlocks;

    std::mutex cs;
    std::condition_variable changed;
    std::deque<std::vector<uint8_t>> blocks;
    // Bytes of the front block read already.
    size_t frontOffset = 0;
    bool sourceEnded = false;
    bool stopping = false;
    std::exception_ptr failure;
    // Started once everything above exists.
    std::thread reader;
};

} // namespace vesk

#endif
