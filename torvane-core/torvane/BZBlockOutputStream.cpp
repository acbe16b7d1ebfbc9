#include "BZBlockOutputStream.h"

#include "Exception.h"
#include "ResourceManager.h"

#include <bzlib.h>

#include <algorithm>
#include <system_error>

namespace vesk {

namespace {

constexpr int BlockSize = 9;
constexpr int WorkFactor = 30;
// The compressor closes a block at 100,000 * 9 - 19 bytes after its first run-length stage; the
// rest is room for a run still open when a piece ends.
constexpr size_t MaxBlockFill = 899000;
constexpr uint64_t BlockMagic = 0x314159265359;
constexpr uint64_t EndMagic = 0x177245385090;
constexpr size_t HeaderBytes = 4;
constexpr size_t OutputChunk = 128 * 1024;

[[noreturn]] void throwCompressionError() {
    throw Exception(ResourceManager::getString(ResourceManager::CompressionError));
}

uint64_t readBits(const std::vector<uint8_t>& bytes, size_t bit, int count) {
    uint64_t value = 0;
    for (int i = 0; i < count; ++i, ++bit)
        value = (value << 1) | ((bytes[bit / 8] >> (7 - bit % 8)) & 1U);
    return value;
}

} // namespace

bool BZBlockOutputStream::BlockFill::add(uint8_t byte) noexcept {
    // A run of 1 to 3 bytes stays as it is; 4 to 255 become 4 bytes and a count.
    size_t added = 1;
    bool continues = byte == runByte && runLength < 255;
    if (continues)
        added = runLength == 3 ? 2 : (runLength < 3 ? 1 : 0);
    if (encoded + added > MaxBlockFill)
        return false;
    encoded += added;
    runLength = continues ? runLength + 1 : 1;
    runByte = byte;
    return true;
}

BZBlockOutputStream::BZBlockOutputStream(OutputStream* stream, size_t threads)
    : target(stream), threads(std::max<size_t>(threads, 1)) {
    for (const char c : {'B', 'Z', 'h', static_cast<char>('0' + BlockSize)})
        appendBits(static_cast<uint8_t>(c), 8);
}

BZBlockOutputStream::~BZBlockOutputStream() {
    // Blocks still being compressed are waited for by their futures; their results are dropped.
    pending.clear();
}

BZBlockOutputStream::Block BZBlockOutputStream::compressBlock(const std::string& piece) {
    Block block;
    block.stream.resize(piece.size() + piece.size() / 100 + 600);
    auto length = static_cast<unsigned int>(block.stream.size());
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(block.stream.data()), &length,
                                 const_cast<char*>(piece.data()), static_cast<unsigned int>(piece.size()),
                                 BlockSize, 0, WorkFactor) != BZ_OK)
        throwCompressionError();
    block.stream.resize(length);

    // A single block: the header, the block from its magic on, the end marker, the stream CRC
    // (equal to the block's) and up to seven bits of padding.
    const size_t blockBit = HeaderBytes * 8;
    if (length < HeaderBytes + 10 + 10 || readBits(block.stream, blockBit, 48) != BlockMagic)
        throwCompressionError();
    block.crc = static_cast<uint32_t>(readBits(block.stream, blockBit + 48, 32));
    const size_t totalBits = static_cast<size_t>(length) * 8;
    for (size_t padding = 0; padding < 8; ++padding) {
        const size_t end = totalBits - padding - 80;
        if (readBits(block.stream, end, 48) == EndMagic && readBits(block.stream, end + 48, 32) == block.crc &&
            readBits(block.stream, end + 80, static_cast<int>(padding)) == 0) {
            block.beginBit = blockBit;
            block.endBit = end;
            return block;
        }
    }
    throwCompressionError();
}

template <typename Step>
size_t BZBlockOutputStream::remembering(const Step& step) {
    if (failure)
        std::rethrow_exception(failure);
    try {
        return step();
    } catch (const Exception&) {
        failure = std::current_exception();
        throw;
    }
}

size_t BZBlockOutputStream::write(const void* data, size_t length) {
    if (!failure && flushed)
        throw Exception("No filtered writes after flush");
    return remembering([&] { return writePieces(data, length); });
}

size_t BZBlockOutputStream::writePieces(const void* data, size_t length) {
    size_t written = 0;
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length; ++i) {
        if (!fill.add(bytes[i])) {
            submitPiece();
            fill.add(bytes[i]);
            if (pending.size() >= threads)
                written += writeFront();
        }
        piece.push_back(static_cast<char>(bytes[i]));
    }
    return written;
}

void BZBlockOutputStream::submitPiece() {
    if (piece.empty())
        return;
    try {
        pending.push_back(std::async(std::launch::async, [text = std::move(piece)] { return compressBlock(text); }));
    } catch (const std::system_error&) {
        // The list's writer rolls back on the core's exceptions only.
        throw ThreadException(ResourceManager::getString(ResourceManager::UnableToCreateThread));
    }
    piece.clear();
    fill.reset();
}

size_t BZBlockOutputStream::writeFront() {
    const auto block = pending.front().get();
    pending.pop_front();
    return writeBlock(block);
}

size_t BZBlockOutputStream::writeBlock(const Block& block) {
    combinedCrc = ((combinedCrc << 1) | (combinedCrc >> 31)) ^ block.crc;
    appendStreamBits(block.stream, block.beginBit, block.endBit);
    return drainOutput(false);
}

size_t BZBlockOutputStream::flush(bool force) {
    return remembering([&] { return writeEnd(force); });
}

size_t BZBlockOutputStream::writeEnd(bool force) {
    if (flushed)
        return 0;
    flushed = true;
    submitPiece();
    size_t written = 0;
    while (!pending.empty())
        written += writeFront();
    appendBits(EndMagic, 48);
    appendBits(combinedCrc, 32);
    if (bitCount > 0)
        appendBits(0, 8 - bitCount);
    written += drainOutput(true);
    return written + target->flush(force);
}

OutputStream* BZBlockOutputStream::detachRootStream() {
    auto* root = target->detachRootStream();
    if (root == target.get())
        target.release();
    return root;
}

void BZBlockOutputStream::appendBits(uint64_t bits, int count) {
    // Whole bytes leave the buffer as they fill, so it never holds more than 7 + 8 bits here.
    for (int shift = count; shift > 0;) {
        const int take = std::min(shift, 8);
        shift -= take;
        bitBuffer = (bitBuffer << take) | ((bits >> shift) & ((1U << take) - 1));
        bitCount += take;
        if (bitCount >= 8) {
            bitCount -= 8;
            output.push_back(static_cast<uint8_t>(bitBuffer >> bitCount));
        }
    }
}

void BZBlockOutputStream::appendStreamBits(const std::vector<uint8_t>& bytes, size_t beginBit, size_t endBit) {
    // The block begins on a byte of its own stream, so it goes over a byte at a time.
    size_t bit = beginBit;
    output.reserve(output.size() + (endBit - beginBit) / 8 + 1);
    for (; bit + 8 <= endBit; bit += 8)
        appendBits(bytes[bit / 8], 8);
    if (bit < endBit)
        appendBits(bytes[bit / 8] >> (8 - (endBit - bit)), static_cast<int>(endBit - bit));
}

size_t BZBlockOutputStream::drainOutput(bool all) {
    if (output.empty() || (!all && output.size() < OutputChunk))
        return 0;
    const auto written = target->write(output.data(), output.size());
    output.clear();
    return written;
}

} // namespace vesk
