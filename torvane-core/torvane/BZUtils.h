#ifndef TORVANE_BZUTILS_H
#define TORVANE_BZUTILS_H

#include <bzlib.h>

#include <cstddef>

namespace vesk {

// bzip2 for file lists, with the largest block size for the best ratio. The filters follow the
// calling convention of the zlib ones.
class BZFilter {
public:
    BZFilter();
    ~BZFilter();
    BZFilter(const BZFilter&) = delete;
    BZFilter& operator=(const BZFilter&) = delete;

    bool operator()(const void* in, size_t& inLength, void* out, size_t& outLength);

private:
    bz_stream stream{};
};

// A stream that ends before its end marker is an error, reported once the input runs out.
// Streams written one after the other are read as one; the end comes when the input runs out
// after a stream, or at bytes after a stream that do not begin another (left unread).
class UnBZFilter {
public:
    UnBZFilter();
    ~UnBZFilter();
    UnBZFilter(const UnBZFilter&) = delete;
    UnBZFilter& operator=(const UnBZFilter&) = delete;

    bool operator()(const void* in, size_t& inLength, void* out, size_t& outLength);

private:
    void restart();

    bz_stream stream{};
    bool ended = false;
    // Past the first stream, where bytes that are no stream's start end the data.
    bool followsStream = false;
};

} // namespace vesk

#endif
