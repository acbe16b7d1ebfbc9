/*
 * Walks, reads and writes tar archives as 512-byte records, with position tracking the offset in
 * the stream. A reader stands at a header between operations: readHeader steps back to it,
 * readData returns to it after the entry's last byte, and next measures its jump from it. A writer
 * goes straight ahead: a header sets remaining to the entry's size, writeData counts it down and
 * pads the last record, and finalize ends the archive. Since remaining also tells readData whether
 * an entry is under way, an entry once begun must be read to its end before next is called.
 */
#include "extensions/TarArchive.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace webserver {

namespace {

constexpr size_t NameOffset = 0;
constexpr size_t NameWidth = 100;
constexpr size_t ModeOffset = 100;
constexpr size_t OwnerOffset = 108;
constexpr size_t NumberWidth = 8;
constexpr size_t SizeOffset = 124;
constexpr size_t MtimeOffset = 136;
constexpr size_t LongNumberWidth = 12;
constexpr size_t ChecksumOffset = 148;
constexpr size_t TypeOffset = 156;
constexpr size_t LinkNameOffset = 157;
constexpr size_t MagicOffset = 257;
constexpr size_t PrefixOffset = 345;
constexpr size_t PrefixWidth = 155;

using Record = std::array<unsigned char, TarArchive::RecordSize>;

// Leading spaces are skipped and the number ends at the first non-octal byte; too large a value
// saturates, so an oversized entry is refused later instead of being misread.
bool parseOctal(const unsigned char* field, size_t width, uint32_t& value) noexcept {
    // For example "0000644" followed by a NUL or space gives 420. Once the result reaches the
    // 32-bit maximum, each further digit is clamped to it again, and the 64-bit intermediate
    // cannot overflow.
    size_t i = 0;
    while (i < width && field[i] == ' ')
        ++i;
    uint64_t result = 0;
    bool anyDigit = false;
    for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) {
        anyDigit = true;
        result = std::min<uint64_t>(result * 8 + (field[i] - '0'), std::numeric_limits<uint32_t>::max());
    }
    value = static_cast<uint32_t>(result);
    return anyDigit;
}

// A field without digits counts as 0 here; only the checksum needs the difference between zero and
// no number, so readHeader calls parseOctal directly for it.
uint32_t octalField(const unsigned char* field, size_t width) noexcept {
    uint32_t value = 0;
    parseOctal(field, width, value);
    return value;
}

// A text that fills its field has no terminating NUL, so the search for one is bounded by the
// width.
std::string textField(const unsigned char* field, size_t width) {
    const auto* begin = reinterpret_cast<const char*>(field);
    return std::string(begin, strnlen(begin, width));
}

uint32_t checksumOf(const Record& record) noexcept {
    // The checksum is taken as if its own eight bytes were spaces: 8 * 32 = 256. The loop leaves
    // these bytes out, so the result is the same before and after the field is filled in.
    uint32_t sum = 256;
    for (size_t i = 0; i < record.size(); ++i) {
        if (i < ChecksumOffset || i >= ChecksumOffset + NumberWidth)
            sum += record[i];
    }
    return sum;
}

// POSIX ustar (and pax) keep the leading part of a long path in the prefix field; the GNU magic
// uses that area for other fields and names long paths with their own entries instead.
bool hasUstarPrefix(const Record& record) noexcept {
    // Six bytes are compared to include the NUL after "ustar"; the GNU magic has a space there and
    // so fails the test.
    return std::memcmp(&record[MagicOffset], "ustar", 6) == 0 && record[PrefixOffset] != 0;
}

// Adds no terminator. Callers pass one byte less than the field's width and a zeroed record, so
// the last byte stays NUL.
void putText(Record& record, size_t offset, size_t width, const std::string& text) {
    std::memcpy(&record[offset], text.data(), std::min(text.size(), width));
}

// Writes no leading zeros and leaves at least one NUL after the digits. The largest 32-bit value
// has 11 octal digits, which just fit the 12-byte size and time fields.
void putOctal(Record& record, size_t offset, size_t width, uint32_t value) {
    char digits[16];
    const int length = std::snprintf(digits, sizeof(digits), "%o", static_cast<unsigned>(value));
    std::memcpy(&record[offset], digits, std::min<size_t>(static_cast<size_t>(length), width - 1));
}

// Rounds up to whole records: 0 stays 0, 1 and 512 give 512, 513 gives 1024.
uint64_t paddedSize(uint64_t size) noexcept {
    return (size + TarArchive::RecordSize - 1) / TarArchive::RecordSize * TarArchive::RecordSize;
}

// The first match in the order r, w, a decides and the rest of the mode is dropped, so "r+" opens
// for reading only. A mode with none of these letters goes to fopen unchanged.
std::string fileMode(const std::string& mode) {
    if (mode.find('r') != std::string::npos)
        return "rb";
    if (mode.find('w') != std::string::npos)
        return "wb";
    if (mode.find('a') != std::string::npos)
        return "ab";
    return mode;
}

} // namespace

TarArchive::~TarArchive() {
    close();
}

int TarArchive::open(const std::string& path, const std::string& mode) {
    close();
    const auto streamMode = fileMode(mode);
    stream = std::fopen(path.c_str(), streamMode.c_str());
    if (!stream)
        return OpenFailed;
    // The object can be opened again after a close, so the counters of the previous archive must
    // not carry over.
    position = remaining = headerPosition = archiveSize = 0;
    struct stat status {};
    if (::fstat(fileno(stream), &status) == 0 && status.st_size > 0)
        archiveSize = static_cast<uint64_t>(status.st_size);
    if (streamMode != "rb")
        return Success;
    // Reading the first header at once makes open refuse a file that is no tar archive. An archive
    // that begins with a null record is refused as well, with NullRecord, and the stream is closed
    // again.
    TarHeader header;
    const int result = readHeader(header);
    if (result != Success)
        close();
    return result;
}

int TarArchive::close() {
    if (stream) {
        std::fclose(stream);
        stream = nullptr;
    }
    return Success;
}

int TarArchive::seek(uint64_t target) {
    // fseek takes a long, so a larger target is refused before the cast could change it. The
    // position is updated only after the stream has really moved.
    if (!stream || target > static_cast<uint64_t>(std::numeric_limits<long>::max()) ||
        std::fseek(stream, static_cast<long>(target), SEEK_SET) != 0)
        return SeekFailed;
    position = target;
    return Success;
}

int TarArchive::rewind() {
    // Without this, readData would take up a half-read entry again instead of reading the header
    // at the start.
    remaining = 0;
    headerPosition = 0;
    return seek(0);
}

int TarArchive::readRecord(unsigned char* record) {
    if (!stream || std::fread(record, 1, RecordSize, stream) != RecordSize)
        return ReadFailed;
    position += RecordSize;
    return Success;
}

int TarArchive::readHeader(TarHeader& header) {
    headerPosition = position;
    Record record{};
    if (readRecord(record.data()) != Success) {
        // A short read moves the stream but not position; seeking back to the header brings the
        // two together again.
        seek(headerPosition);
        return ReadFailed;
    }
    if (const int result = seek(headerPosition); result != Success)
        return result;
    // Must come before the checksum test: the zero records that end an archive hold no checksum
    // digits and would be reported as BadChecksum.
    if (record[ChecksumOffset] == 0)
        return NullRecord;
    uint32_t stored = 0;
    if (!parseOctal(&record[ChecksumOffset], NumberWidth, stored) || stored != checksumOf(record))
        return BadChecksum;

    header.mode = octalField(&record[ModeOffset], NumberWidth);
    header.owner = octalField(&record[OwnerOffset], NumberWidth);
    header.size = octalField(&record[SizeOffset], LongNumberWidth);
    header.mtime = octalField(&record[MtimeOffset], LongNumberWidth);
    header.type = record[TypeOffset];
    header.name = textField(&record[NameOffset], NameWidth);
    if (hasUstarPrefix(record))
        header.name = textField(&record[PrefixOffset], PrefixWidth) + "/" + header.name;
    header.linkName = textField(&record[LinkNameOffset], NameWidth);
    return Success;
}

int TarArchive::next() {
    TarHeader header;
    if (const int result = readHeader(header); result != Success)
        return result;
    // readHeader has put the position back on the header, so the jump covers header and padded
    // data: from 0 with a size of 700 it goes to 0 + 512 + 1024 = 1536. Seeking past the end of
    // the file can succeed; a truncated archive then shows up at the next header read.
    return seek(position + RecordSize + paddedSize(header.size));
}

int TarArchive::find(const std::string& name, TarHeader* found) {
    if (const int result = rewind(); result != Success)
        return result;
    // The first entry of the name wins, and the position stays at its header, so readData can
    // follow directly. The end of the archive is turned into NotFound, while other errors are
    // passed on.
    for (;;) {
        TarHeader header;
        const int result = readHeader(header);
        if (result == NullRecord)
            return NotFound;
        if (result != Success)
            return result;
        if (header.name == name) {
            if (found)
                *found = header;
            return Success;
        }
        if (const int moved = next(); moved != Success)
            return moved;
    }
}

int TarArchive::readData(void* buffer, size_t count) {
    // Nothing remaining means a new entry: its header is read and skipped. An entry of 700 bytes
    // can be read as 512 and then 188; the second call finds 188 remaining and goes on with the
    // data.
    if (remaining == 0) {
        TarHeader header;
        if (const int result = readHeader(header); result != Success)
            return result;
        if (const int result = seek(position + RecordSize); result != Success)
            return result;
        remaining = header.size;
    }
    if (count > remaining)
        return Failure;
    if (count > 0 && std::fread(buffer, 1, count, stream) != count)
        return ReadFailed;
    position += count;
    remaining -= count;
    // Back at the header, next can find the following entry. Another readData would start the same
    // entry again from its first byte.
    if (remaining == 0)
        return seek(headerPosition);
    return Success;
}

int TarArchive::writeHeader(const TarHeader& header) {
    if (!stream)
        return WriteFailed;
    Record record{};
    putText(record, NameOffset, NameWidth - 1, header.name);
    putOctal(record, ModeOffset, NumberWidth, header.mode);
    putOctal(record, OwnerOffset, NumberWidth, header.owner);
    putOctal(record, SizeOffset, LongNumberWidth, header.size);
    putOctal(record, MtimeOffset, LongNumberWidth, header.mtime);
    record[TypeOffset] = static_cast<unsigned char>(header.type == 0 ? '0' : header.type);
    putText(record, LinkNameOffset, NameWidth - 1, header.linkName);
    // Has to come after all other fields, since it sums them. The sum is at most 256 + 504 * 255 =
    // 128776, six octal digits; snprintf adds the NUL and the space below fills the eighth byte.
    std::snprintf(reinterpret_cast<char*>(&record[ChecksumOffset]), 7, "%06o", static_cast<unsigned>(checksumOf(record)));
    record[ChecksumOffset + 7] = ' ';
    if (std::fwrite(record.data(), 1, RecordSize, stream) != RecordSize)
        return WriteFailed;
    position += RecordSize;
    remaining = header.size;
    return Success;
}

int TarArchive::writeFileHeader(const std::string& name, uint32_t size) {
    TarHeader header;
    header.name = name;
    header.size = size;
    header.mode = 0664;
    header.type = '0';
    return writeHeader(header);
}

int TarArchive::writeDirectoryHeader(const std::string& name) {
    TarHeader header;
    header.name = name;
    header.mode = 0775;
    header.type = '5';
    return writeHeader(header);
}

// Does not test the stream; both callers have done so.
int TarArchive::writeZeros(size_t count) {
    static const Record zeros{};
    while (count > 0) {
        const size_t chunk = std::min(count, zeros.size());
        if (std::fwrite(zeros.data(), 1, chunk, stream) != chunk)
            return WriteFailed;
        position += chunk;
        count -= chunk;
    }
    return Success;
}

int TarArchive::writeData(const void* buffer, size_t count) {
    if (!stream || count > remaining)
        return WriteFailed;
    if (count > 0 && std::fwrite(buffer, 1, count, stream) != count)
        return WriteFailed;
    position += count;
    remaining -= count;
    // The entry's last byte triggers the padding: after a header at 0 and 700 bytes of data the
    // position is 1212, so 324 zeros lead to 1536, where the next header belongs.
    if (remaining == 0)
        return writeZeros(static_cast<size_t>(paddedSize(position) - position));
    return Success;
}

int TarArchive::finalize() {
    if (!stream)
        return WriteFailed;
    // Two zero records mark the end of the archive; readHeader reports the first as NullRecord.
    // The stream stays open until close.
    return writeZeros(2 * RecordSize);
}

std::string TarArchive::errorText(int code) {
    switch (code) {
        case Success: return "success";
        case Failure: return "failure";
        case OpenFailed: return "could not open";
        case ReadFailed: return "could not read";
        case WriteFailed: return "could not write";
        case SeekFailed: return "could not seek";
        case BadChecksum: return "bad checksum";
        case NullRecord: return "null record";
        case NotFound: return "file not found";
        default: return "unknown error";
    }
}

} // namespace webserver
