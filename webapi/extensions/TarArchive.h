#ifndef TORVANE_WEBAPI_TARARCHIVE_H
#define TORVANE_WEBAPI_TARARCHIVE_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace webserver {

// Result codes of every archive operation.
enum TarResult : int {
    Success = 0,
    Failure = -1,
    OpenFailed = -2,
    ReadFailed = -3,
    WriteFailed = -4,
    SeekFailed = -5,
    BadChecksum = -6,
    NullRecord = -7,
    NotFound = -8,
};

struct TarHeader {
    uint32_t mode = 0;
    uint32_t owner = 0;
    uint32_t size = 0;
    uint32_t mtime = 0;
    uint32_t type = 0;
    // With a ustar prefix the name is the prefix, "/" and the name field (up to 255 bytes).
    std::string name;
    std::string linkName;
};

// A record-level reader and writer of tar archives over one standard file stream. One handle
// serves one reader or one writer, on one thread.
class TarArchive {
public:
    static constexpr size_t RecordSize = 512;

    TarArchive() = default;
    ~TarArchive();
    TarArchive(const TarArchive&) = delete;
    TarArchive& operator=(const TarArchive&) = delete;

    int open(const std::string& path, const std::string& mode);
    int close();
    int seek(uint64_t position);
    int rewind();
    // Leaves the position at the header, so reading it again is harmless.
    int readHeader(TarHeader& header);
    int next();
    int find(const std::string& name, TarHeader* header = nullptr);
    // Reads within the current entry; the caller reads at most its size in all.
    int readData(void* buffer, size_t count);
    int writeHeader(const TarHeader& header);
    int writeFileHeader(const std::string& name, uint32_t size);
    int writeDirectoryHeader(const std::string& name);
    int writeData(const void* buffer, size_t count);
    int finalize();

    // Bytes of the archive after the current position; an entry larger than this cannot be read.
    uint64_t bytesLeft() const noexcept { return archiveSize > position ? archiveSize - position : 0; }

    static std::string errorText(int code);

private:
    int readRecord(unsigned char* record);
    int writeZeros(size_t count);

    std::FILE* stream = nullptr;
    uint64_t position = 0;
    uint64_t remaining = 0;
    uint64_t headerPosition = 0;
    uint64_t archiveSize = 0;
};

} // namespace webserver

#endif
