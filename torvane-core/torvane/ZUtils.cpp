#include "ZUtils.h"

#include "Exception.h"
#include "File.h"
#include "ResourceManager.h"
#include "SettingsManager.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace vesk {

namespace {

constexpr int64_t RatioTestThreshold = 64 * 1024;
constexpr double StoreRatio = 0.95;
constexpr size_t GzBufferSize = 64 * 1024;

[[noreturn]] void throwCompressionError() {
    throw Exception(ResourceManager::getString(ResourceManager::CompressionError));
}

[[noreturn]] void throwDecompressionError() {
    throw Exception(ResourceManager::getString(ResourceManager::DecompressionError));
}

int compressionLevel() {
    const auto* settings = SettingsManager::getInstance();
    if (!settings)
        return Z_DEFAULT_COMPRESSION;
    // A hand-edited settings file may hold any number; the deflater refuses all but these.
    return std::clamp(settings->getInt(SettingsManager::MaxCompression), Z_NO_COMPRESSION, Z_BEST_COMPRESSION);
}

void setBuffers(z_stream& stream, const void* in, size_t inLength, void* out, size_t outLength) {
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(in));
    stream.avail_in = static_cast<uInt>(inLength);
    stream.next_out = static_cast<Bytef*>(out);
    stream.avail_out = static_cast<uInt>(outLength);
}

voidpf allocateBlock(voidpf allocator, uInt items, uInt size) {
    return static_cast<MappedAllocator*>(allocator)->allocate(static_cast<size_t>(items) * size);
}

void releaseBlock(voidpf allocator, voidpf block) {
    static_cast<MappedAllocator*>(allocator)->release(block);
}

void allocateFrom(MappedAllocator& memory, z_stream& stream) {
    stream.zalloc = allocateBlock;
    stream.zfree = releaseBlock;
    stream.opaque = &memory;
}

} // namespace

ZFilter::ZFilter() {
    allocateFrom(memory, stream);
    if (deflateInit(&stream, compressionLevel()) != Z_OK)
        throwCompressionError();
}

ZFilter::~ZFilter() {
    deflateEnd(&stream);
}

bool ZFilter::compressionPays() const noexcept {
    return static_cast<double>(totalOut) / static_cast<double>(totalIn) <= StoreRatio;
}

bool ZFilter::operator()(const void* in, size_t& inLength, void* out, size_t& outLength) {
    if (outLength == 0)
        return false;
    setBuffers(stream, in, inLength, out, outLength);

    if (phase == Phase::Compressing && outLength > 16 && inLength > 0 && totalIn > RatioTestThreshold &&
        !compressionPays())
        phase = Phase::Switching;

    bool more = true;
    if (phase == Phase::Switching)
        flushForSwitch();
    else if (phase == Phase::Compressing)
        more = deflateInput(in == nullptr);
    if (phase != Phase::Compressing && phase != Phase::Switching)
        more = store(in == nullptr);

    inLength -= stream.avail_in;
    outLength -= stream.avail_out;
    totalIn += static_cast<int64_t>(inLength);
    totalOut += static_cast<int64_t>(outLength);
    return more;
}

// Everything the deflater holds goes out, ending on a byte boundary, before it goes. A flush
// that filled the output goes on at the next call; one that left room has ended.
void ZFilter::flushForSwitch() {
    const uInt input = stream.avail_in;
    stream.avail_in = 0;
    if (deflate(&stream, Z_SYNC_FLUSH) != Z_OK)
        throwCompressionError();
    stream.avail_in = input;
    if (stream.avail_out == 0)
        return;
    checksum = stream.adler;
    // The buffer fields stay readable once the deflater's state is gone.
    deflateEnd(&stream);
    phase = Phase::Storing;
}

bool ZFilter::deflateInput(bool finish) {
    const int result = deflate(&stream, finish ? Z_FINISH : Z_NO_FLUSH);
    // Nothing to take and nothing held: a call for what the deflater still holds.
    if (!finish && result == Z_BUF_ERROR && stream.avail_in == 0)
        return true;
    if (finish ? result != Z_OK && result != Z_STREAM_END : result != Z_OK)
        throwCompressionError();
    if (result == Z_STREAM_END)
        phase = Phase::Done;
    return result == Z_OK;
}

// Stored blocks of the input as it comes, then an empty final block and the checksum of the
// whole input, most significant byte first.
bool ZFilter::store(bool finish) {
    for (;;) {
        if (!drainFraming())
            return true;
        if (phase == Phase::Finishing)
            phase = Phase::Done;
        if (phase == Phase::Done)
            return false;
        if (blockLeft > 0) {
            if (stream.avail_in == 0 && finish)
                throwCompressionError(); // a block sent outside was cut short
            if (stream.avail_in == 0 || stream.avail_out == 0)
                return true;
            copyPayload();
        } else if (stream.avail_in > 0) {
            stageHeader(std::min<size_t>(stream.avail_in, StoredBlockBytes), false);
        } else if (finish) {
            stageEnd();
        } else {
            return true;
        }
    }
}

bool ZFilter::drainFraming() noexcept {
    while (framingSent < framingSize && stream.avail_out > 0) {
        *stream.next_out++ = framing[framingSent++];
        --stream.avail_out;
    }
    return framingSent == framingSize;
}

void ZFilter::copyPayload() noexcept {
    const auto count = static_cast<uInt>(std::min<size_t>({blockLeft, stream.avail_in, stream.avail_out}));
    std::memcpy(stream.next_out, stream.next_in, count);
    if (!checksumOutside)
        checksum = adler32(checksum, stream.next_in, count);
    stream.next_in += count;
    stream.avail_in -= count;
    stream.next_out += count;
    stream.avail_out -= count;
    blockLeft -= count;
}

// On a byte boundary a stored block is its final bit and type in one byte, then its length and
// the length's complement, least significant byte first.
void ZFilter::stageHeader(size_t payload, bool final) noexcept {
    framing[0] = final ? 1 : 0;
    framing[1] = static_cast<uint8_t>(payload);
    framing[2] = static_cast<uint8_t>(payload >> 8);
    framing[3] = static_cast<uint8_t>(~payload);
    framing[4] = static_cast<uint8_t>(~payload >> 8);
    framingSize = 5;
    framingSent = 0;
    blockLeft = payload;
}

void ZFilter::stageEnd() noexcept {
    stageHeader(0, true);
    for (int i = 0; i < 4; ++i)
        framing[5 + i] = static_cast<uint8_t>(checksum >> (8 * (3 - i)));
    framingSize = 9;
    phase = Phase::Finishing;
}

size_t ZFilter::openBlockOutside(size_t available) noexcept {
    stageHeader(std::min(available, StoredBlockBytes), false);
    return blockLeft;
}

void ZFilter::sentOutside(size_t count) noexcept {
    blockLeft -= std::min(count, blockLeft);
}

void ZFilter::addChecksum(uLong bytesChecksum, int64_t length) noexcept {
    checksum = adler32_combine(checksum, bytesChecksum, static_cast<z_off_t>(length));
}

UnZFilter::UnZFilter(Checksum checksum) {
    if (inflateInit(&stream) != Z_OK)
        throwDecompressionError();
    if (checksum == Checksum::Skipped && inflateValidate(&stream, 0) != Z_OK) {
        inflateEnd(&stream);
        throwDecompressionError();
    }
}

UnZFilter::~UnZFilter() {
    inflateEnd(&stream);
}

bool UnZFilter::operator()(const void* in, size_t& inLength, void* out, size_t& outLength) {
    if (outLength == 0)
        return false;
    setBuffers(stream, in, inLength, out, outLength);
    const int result = inflate(&stream, Z_NO_FLUSH);
    // With an empty input that is not null, a buffer error only says that nothing was pending and
    // more input may follow. With no input at all the stream has to be over: inflate keeps
    // answering that an ended stream has ended, so a buffer error means the stream was cut off.
    const bool idle = result == Z_BUF_ERROR && in && inLength == 0;
    if (result != Z_OK && result != Z_STREAM_END && !idle)
        throwDecompressionError();
    inLength -= stream.avail_in;
    outLength -= stream.avail_out;
    return result == Z_OK || idle;
}

namespace {

// Reads the whole source into the target; false on a read error, a source that ends early or
// one that unpacks to more than maxBytes (a gzip bomb).
bool unpackInto(gzFile source, File& target, uint64_t maxBytes) {
    std::unique_ptr<char[]> buffer(new char[GzBufferSize]());
    uint64_t written = 0;
    for (;;) {
        const int count = gzread(source, buffer.get(), GzBufferSize);
        if (count < 0)
            return false;
        if (count == 0)
            return true;
        written += static_cast<uint64_t>(count);
        if (maxBytes != GZ::unlimited && written > maxBytes)
            return false;
        target.write(buffer.get(), static_cast<size_t>(count));
    }
}

} // namespace

namespace {

// zlib would copy a file without the gzip magic as it stands, which is no unpacked file.
bool startsWithGzipMagic(const std::string& path) {
    try {
        File file(path, File::READ, 0);
        return file.read(2) == "\x1f\x8b";
    } catch (const FileException&) {
        return false;
    }
}

} // namespace

void GZ::decompress(const std::string& source, const std::string& target, uint64_t maxBytes) {
    if (!startsWithGzipMagic(source))
        throwDecompressionError();
    gzFile gz = gzopen(source.c_str(), "rb");
    if (!gz)
        throwDecompressionError();

    const std::string temporary = target + ".tmp";
    bool complete = false;
    try {
        File file(temporary, File::WRITE, File::CREATE | File::TRUNCATE);
        complete = unpackInto(gz, file, maxBytes);
        file.flush(false);
    } catch (const FileException&) {
        gzclose(gz);
        File::deleteFile(temporary);
        throw;
    }
    // A stream cut off in the middle is reported by the close.
    complete = gzclose(gz) == Z_OK && complete;
    if (!complete) {
        File::deleteFile(temporary);
        throwDecompressionError();
    }
    File::renameFile(temporary, target);
}

} // namespace vesk
