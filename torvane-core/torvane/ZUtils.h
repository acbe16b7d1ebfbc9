#ifndef TORVANE_ZUTILS_H
#define TORVANE_ZUTILS_H

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vesk {

// The filters answer whether they may produce more output; on return the lengths hold the
// bytes consumed and produced. No input (null, 0) asks a compressor to finish. An empty input
// that is not null asks the inflater for output it still holds.

// Deflate for compressed transfers. A transfer that does not shrink is switched to stored
// blocks after its first 64 KiB, which costs almost no processor time.
class ZFilter {
public:
    ZFilter();
    ~ZFilter();
    ZFilter(const ZFilter&) = delete;
    ZFilter& operator=(const ZFilter&) = delete;

    bool operator()(const void* in, size_t& inLength, void* out, size_t& outLength);

private:
    bool compressionPays() const noexcept;

    z_stream stream{};
    int64_t totalIn = 0;
    int64_t totalOut = 0;
    bool compressing = true;
};

class UnZFilter {
public:
    UnZFilter();
    ~UnZFilter();
    UnZFilter(const UnZFilter&) = delete;
    UnZFilter& operator=(const UnZFilter&) = delete;

    bool operator()(const void* in, size_t& inLength, void* out, size_t& outLength);

private:
    z_stream stream{};
};

class GZ {
public:
    static constexpr uint64_t unlimited = 0;

    // Unpacks a gzip file. The target is replaced only once the whole source was read
    // without error, so a damaged download never leaves a truncated target behind. Unpacking
    // more than maxBytes (unless unlimited) fails with "Error during decompression".
    static void decompress(const std::string& source, const std::string& target, uint64_t maxBytes = unlimited);
};

} // namespace vesk

#endif
