#include "BZUtils.h"

#include "Exception.h"
#include "ResourceManager.h"

namespace vesk {

namespace {

constexpr int BlockSize = 9;
constexpr int WorkFactor = 30;

[[noreturn]] void throwCompressionError() {
    throw Exception(ResourceManager::getString(ResourceManager::CompressionError));
}

[[noreturn]] void throwDecompressionError() {
    throw Exception(ResourceManager::getString(ResourceManager::DecompressionError));
}

void setBuffers(bz_stream& stream, const void* in, size_t inLength, void* out, size_t outLength) {
    stream.next_in = static_cast<char*>(const_cast<void*>(in));
    stream.avail_in = static_cast<unsigned int>(inLength);
    stream.next_out = static_cast<char*>(out);
    stream.avail_out = static_cast<unsigned int>(outLength);
}

void takeLengths(const bz_stream& stream, size_t& inLength, size_t& outLength) {
    inLength -= stream.avail_in;
    outLength -= stream.avail_out;
}

} // namespace

BZFilter::BZFilter() {
    if (BZ2_bzCompressInit(&stream, BlockSize, 0, WorkFactor) != BZ_OK)
        throwCompressionError();
}

BZFilter::~BZFilter() {
    BZ2_bzCompressEnd(&stream);
}

bool BZFilter::operator()(const void* in, size_t& inLength, void* out, size_t& outLength) {
    if (outLength == 0)
        return false;
    setBuffers(stream, in, inLength, out, outLength);
    if (inLength != 0) {
        if (BZ2_bzCompress(&stream, BZ_RUN) != BZ_RUN_OK)
            throwCompressionError();
        takeLengths(stream, inLength, outLength);
        return true;
    }
    const int result = BZ2_bzCompress(&stream, BZ_FINISH);
    takeLengths(stream, inLength, outLength);
    if (result == BZ_FINISH_OK)
        return true;
    if (result == BZ_STREAM_END)
        return false;
    throwCompressionError();
}

UnBZFilter::UnBZFilter() {
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK)
        throwDecompressionError();
}

UnBZFilter::~UnBZFilter() {
    BZ2_bzDecompressEnd(&stream);
}

bool UnBZFilter::operator()(const void* in, size_t& inLength, void* out, size_t& outLength) {
    if (outLength == 0)
        return false;
    const bool inputGiven = inLength != 0;
    if (ended) {
        // The input ends with a stream, or goes on with another one, as parallel compressors
        // write it; what follows is read as the next stream's start.
        if (!inputGiven) {
            outLength = 0;
            return false;
        }
        restart();
    }
    setBuffers(stream, in, inLength, out, outLength);
    const int result = BZ2_bzDecompress(&stream);
    if (result == BZ_DATA_ERROR_MAGIC && followsStream) {
        // What follows a whole stream without beginning another is no data, as the bzip2 tool
        // takes it; it is reported unread, so a writer still sees garbage after the end.
        inLength = 0;
        outLength = 0;
        ended = true;
        return false;
    }
    if (!inputGiven && stream.avail_out > 0 && result != BZ_STREAM_END)
        throwDecompressionError();
    if (result != BZ_OK && result != BZ_STREAM_END)
        throwDecompressionError();
    takeLengths(stream, inLength, outLength);
    ended = result == BZ_STREAM_END;
    return true;
}

// The library takes no input after a stream's end: the next stream needs a fresh decompressor.
void UnBZFilter::restart() {
    BZ2_bzDecompressEnd(&stream);
    stream = bz_stream{};
    ended = false;
    followsStream = true;
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK)
        throwDecompressionError();
}

} // namespace vesk
