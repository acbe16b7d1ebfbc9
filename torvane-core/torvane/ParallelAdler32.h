#ifndef TORVANE_PARALLELADLER32_H
#define TORVANE_PARALLELADLER32_H

#include <zlib.h>

#include <cstdint>
#include <memory>

namespace vesk {

// The Adler-32 checksum of a stretch of a file, computed on the background workers in pieces that
// are joined in order. The file is read through a descriptor of its own, so the stream that handed
// it over may close its own first. Each checksum keeps only a few pieces queued at a time, so the
// other work of the workers is never stuck behind a large file. Destroying it before its end never
// waits: the pieces still queued do nothing, those reading stop after their current read, and the
// file is closed as soon as none reads.
class ParallelAdler32 {
public:
    // Throws FileException when the descriptor cannot be duplicated.
    ParallelAdler32(int descriptor, int64_t offset, int64_t length);
    ~ParallelAdler32();
    ParallelAdler32(const ParallelAdler32&) = delete;
    ParallelAdler32& operator=(const ParallelAdler32&) = delete;

    // zlib's checksum of the stretch, as adler32 gives it; FileException when the file could not
    // be read or ended within the stretch.
    uLong wait();

private:
    struct State;
    // Called with the state's lock held.
    static void queueNext(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state;
};

} // namespace vesk

#endif
