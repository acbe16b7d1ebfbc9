#ifndef TORVANE_ZUTILS_H
#define TORVANE_ZUTILS_H

#include "MappedAllocator.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vesk {

// The filters answer whether they may produce more output; on return the lengths hold the
// bytes consumed and produced. No input (null, 0) asks a compressor to finish. An empty input
// that is not null asks the inflater for output it still holds.

// Deflate for compressed transfers. A transfer that does not shrink is switched to stored
// blocks after its first 64 KiB, which costs almost no processor time. At the switch the zlib
// stream is flushed to a byte boundary and its deflater (about 256 KiB of window and hash
// tables) is let go: the filter frames the stored blocks and writes the stream's checksum itself,
// so the peer still reads one zlib stream. The deflater's tables are mapped rather than taken from
// the heap, so that letting it go gives their pages back to the system while the transfer goes on.
class ZFilter {
public:
    // The largest payload of one stored block.
    static constexpr size_t StoredBlockBytes = 65535;

    ZFilter();
    ~ZFilter();
    ZFilter(const ZFilter&) = delete;
    ZFilter& operator=(const ZFilter&) = delete;

    // With an empty input that is not null, only what the filter still holds comes out.
    bool operator()(const void* in, size_t& inLength, void* out, size_t& outLength);

    // Once the transfer is stored, a block's payload may go out beside the filter, straight from
    // the file: the caller opens a block of the input's next bytes, reads its header out of the
    // filter, and sends the payload itself. The checksum of such bytes is the caller's: from the
    // call to sumOutside on, that of every stored byte, added before the filter is asked to finish.
    bool canOpenBlockOutside() const noexcept { return phase == Phase::Storing && blockLeft == 0 && !holdsFraming(); }
    void sumOutside() noexcept { checksumOutside = true; }
    // Up to StoredBlockBytes of the available bytes; answers the block's payload size.
    size_t openBlockOutside(size_t available) noexcept;
    // A block header or the stream's end still to come out, before anything else.
    bool holdsFraming() const noexcept { return framingSent < framingSize; }
    // The payload still to come of the open block, once its header is out.
    size_t payloadNext() const noexcept { return holdsFraming() ? 0 : blockLeft; }
    void sentOutside(size_t count) noexcept;
    void addChecksum(uLong bytesChecksum, int64_t length) noexcept;

private:
    enum class Phase { Compressing, Switching, Storing, Finishing, Done };

    bool compressionPays() const noexcept;
    // They work on the buffers set in the stream; the answers say whether more output is to come.
    void flushForSwitch();
    bool deflateInput(bool finish);
    bool store(bool finish);
    bool drainFraming() noexcept;
    void copyPayload() noexcept;
    void stageHeader(size_t payload, bool final) noexcept;
    void stageEnd() noexcept;

    // Declared before the stream: the deflater's blocks live in it.
    MappedAllocator memory;
    z_stream stream{};
    Phase phase = Phase::Compressing;
    // The checksum of every byte consumed, carried on by the filter once the deflater is gone.
    uLong checksum = 0;
    bool checksumOutside = false;
    // A block header, or the final empty block and the checksum, until the output has room.
    uint8_t framing[9] = {};
    uint8_t framingSize = 0;
    uint8_t framingSent = 0;
    // Payload still to come of the open stored block.
    size_t blockLeft = 0;
    int64_t totalIn = 0;
    int64_t totalOut = 0;
};

// Inflate. The stream's checksum costs more than inflating stored blocks; bytes that are checked
// otherwise (a file against its tree) may skip it. The stream must still arrive whole.
class UnZFilter {
public:
    enum class Checksum { Compared, Skipped };

    explicit UnZFilter(Checksum checksum = Checksum::Compared);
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
