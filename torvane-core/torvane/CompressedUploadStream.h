#ifndef TORVANE_COMPRESSEDUPLOADSTREAM_H
#define TORVANE_COMPRESSEDUPLOADSTREAM_H

#include "ParallelAdler32.h"
#include "Streams.h"
#include "ZUtils.h"

#include <cstdint>
#include <memory>

namespace vesk {

// An upload sent compressed: the source read through ZFilter. Once the filter stores the data as
// they are, the stream's checksum of the rest is computed from the file (the chain's descriptor) on
// the background workers, so the socket thread does not sum them; a plain socket may also send each
// stored block's payload straight from the file and read only the block headers from here. Read
// without asking for the descriptor, the stream is the filter's bytes, as any socket may send them.
class CompressedUploadStream : public InputStream {
public:
    // Owns the source, which gives bytes in all; when construction fails, the source stays the caller's.
    CompressedUploadStream(InputStream* source, int64_t bytes);

    size_t read(void* data, size_t& length) override;
    InputStream* detachRootStream() override { return source.detachRoot(); }
    int directDescriptor(size_t& length) override;
    void directSent(size_t count) override;

private:
    bool holdsInput() const noexcept { return position < valid; }
    // Answers the bytes taken from the source.
    size_t refill();
    // Makes the next block's header the next output, or gives up sending from the file when the
    // chain has no descriptor.
    void openDirectBlock();
    bool startOutsideChecksum(int descriptor);
    // Once stored, from a source that is an open file.
    void sumStoredBytesOutside();
    // What a sender that wants the descriptor reads between payloads: no more than the framing.
    bool stopsBeforePayload() const noexcept;
    void addOutsideChecksum();

    // Made before the source is taken: a deflater that cannot start must leave it to the caller.
    ZFilter filter;
    std::unique_ptr<uint8_t[]> buffer;
    WrappedStream<InputStream, true> source;
    size_t position = 0;
    size_t valid = 0;
    // What the source has not given yet, through reads or its descriptor.
    int64_t unread;
    bool more = true;
    // Whether a sender asked for the descriptor, and whether the chain had one to give.
    enum class Direct { Unasked, Wanted, Refused };
    Direct direct = Direct::Unasked;
    // From the first block sent from the file to the end of the source.
    std::unique_ptr<ParallelAdler32> outsideChecksum;
    int64_t outsideBytes = 0;
};

} // namespace vesk

#endif
