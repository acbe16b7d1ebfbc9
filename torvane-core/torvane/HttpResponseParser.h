#ifndef TORVANE_HTTPRESPONSEPARSER_H
#define TORVANE_HTTPRESPONSEPARSER_H

#include <cstdint>
#include <optional>
#include <string>

namespace vesk {

// Where a request stands: waiting for the status line, reading a 200 answer, failed, reading a
// 301 or 302 answer, reading a chunked body.
enum class HttpConnState { StatusPending = 0, Ok = 1, Failed = 2, Redirected = 3, Chunked = 4 };

// Reads one HTTP/1.1 response in the pieces a line-cutting socket hands over: the status line,
// header lines, chunk-size lines and the line ending each chunk as lines (a trailing '\r' is
// allowed, the '\n' is already gone), and body bytes as data. Each call says what the connection
// does next: read a line, read data (a byte count, or everything until the server closes), follow
// the redirect, or end the request. The body is framed by a chunked Transfer-Encoding, else by
// Content-Length, else by the end of the connection.
//
// Plain data without locks; one thread drives it at a time.
class HttpResponseParser {
public:
    enum Next { NextLine, NextData, NextRedirect, NextComplete, NextFailure };
    enum Failure { NoFailure, BadStatus, FramingError, TooMuchData, ConnectionLost };

    // For a new request; the media type is already known for ".bz2" URLs.
    void reset(const std::string& knownMimeType);

    Next onLine(const std::string& line);
    // Bytes of the body (or of the current chunk) have arrived.
    Next onData(size_t length);
    // The byte count of the last NextData has been read.
    Next onDataEnd();
    // The server closed the connection.
    Next onClose();

    HttpConnState getState() const noexcept { return state; }
    Failure getFailure() const noexcept { return failure; }
    // For NextData: the bytes to read, -1 for everything until the connection closes.
    int64_t getDataLength() const noexcept { return dataLength; }
    // The status line without its '\r'.
    const std::string& getStatusLine() const noexcept { return statusLine; }
    const std::string& getLocation() const noexcept { return location; }
    const std::string& getMimeType() const noexcept { return mimeType; }
    // The announced Content-Length; -1 when none was announced.
    int64_t getSize() const noexcept { return size; }
    uint64_t getReceived() const noexcept { return received; }

    // The status code of an "HTTP/1.x NNN reason" line.
    static std::optional<int> parseStatusCode(const std::string& line);
    // A chunk-size line: hexadecimal digits, optionally followed by extensions after ';'.
    static std::optional<int64_t> parseChunkSize(const std::string& line);
    // Decimal digits only, at most the largest signed 64-bit value.
    static std::optional<int64_t> parseLength(const std::string& text);

private:
    enum Phase { StatusLine, Headers, Body, ChunkSize, ChunkData, ChunkEnd, Done };
    enum Coding { NoCoding, ChunkedCoding, OtherCoding };

    Next onStatusLine(const std::string& line);
    Next onHeaderLine(const std::string& line);
    Next onHeadersEnd();
    Next onChunkSizeLine(const std::string& line);
    Next readData(int64_t length);
    Next fail(Failure reason);

    Phase phase = StatusLine;
    HttpConnState state = HttpConnState::StatusPending;
    Failure failure = NoFailure;
    std::string statusLine;
    std::string location;
    std::string mimeType;
    int64_t size = -1;
    Coding coding = NoCoding;
    // Left of the counted body or of the current chunk; -1 while reading until the close.
    int64_t dataLength = 0;
    int64_t remaining = 0;
    uint64_t received = 0;
};

} // namespace vesk

#endif
