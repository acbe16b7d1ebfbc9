/*
 * Runs one response through a state machine: phase holds which piece is expected, and each call
 * returns the step its caller has to take next. Lines lead from the status line through the
 * headers to a body that is counted, chunked or open until the close; in a chunked body, size
 * line, data and closing line take turns until a size of zero. The caller has to follow the
 * answers in order: onData for the bytes, onDataEnd once the count is read, then onLine between
 * chunks. A call that does not fit the phase fails the response.
 */
#include "HttpResponseParser.h"

#include "Util.h"

#include <boost/algorithm/string/trim.hpp>

#include <limits>

namespace vesk {

namespace {

constexpr int64_t largestLength = std::numeric_limits<int64_t>::max();

std::string withoutCarriageReturn(const std::string& line) {
    if (!line.empty() && line.back() == '\r')
        return line.substr(0, line.size() - 1);
    return line;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool sameName(const std::string& a, const char* b) {
    return Util::compareNoCase(a.c_str(), b) == 0;
}

// The last transfer coding decides: a chunked body ends with its zero chunk, any other coding
// with the connection.
bool endsWithChunked(const std::string& codings) {
    const auto comma = codings.find_last_of(',');
    // "gzip, chunked" leaves " chunked", whose blank the trim drops; "chunked, gzip" leaves "gzip"
    // and is not framed by chunks.
    std::string last = comma == std::string::npos ? codings : codings.substr(comma + 1);
    boost::trim(last);
    return sameName(last, "chunked");
}

} // namespace

// The assignment clears every field first, so knownMimeType must not refer to this parser's own
// mimeType: it would be empty by the time it is copied.
void HttpResponseParser::reset(const std::string& knownMimeType) {
    *this = HttpResponseParser();
    mimeType = knownMimeType;
}

std::optional<int> HttpResponseParser::parseStatusCode(const std::string& line) {
    const std::string text = withoutCarriageReturn(line);
    // "HTTP/1.1 200", then the end of the line or a blank and the reason.
    if (text.size() < 12 || text.compare(0, 7, "HTTP/1.") != 0 || !isDigit(text[7]) || text[8] != ' ')
        return std::nullopt;
    // The character after the code must be a blank or absent, so "HTTP/1.1 2000" is refused
    // instead of being read as 200.
    if (!isDigit(text[9]) || !isDigit(text[10]) || !isDigit(text[11]) || (text.size() > 12 && text[12] != ' '))
        return std::nullopt;
    return (text[9] - '0') * 100 + (text[10] - '0') * 10 + (text[11] - '0');
}

std::optional<int64_t> HttpResponseParser::parseLength(const std::string& text) {
    if (text.empty())
        return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        // Tested before multiplying, so value cannot overflow: after 922337203685477580 a 7 still
        // fits, while an 8 lowers the limit to 922337203685477579 and is refused.
        if (!isDigit(c) || value > (largestLength - (c - '0')) / 10)
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::optional<int64_t> HttpResponseParser::parseChunkSize(const std::string& line) {
    std::string digits = withoutCarriageReturn(line);
    // Without a ';' find gives npos and the whole line stays; "1a;name=x" becomes "1a", which the
    // loop reads as 1 * 16 + 10 = 26.
    digits = digits.substr(0, digits.find(';'));
    boost::trim_right(digits);
    if (digits.empty())
        return std::nullopt;
    int64_t value = 0;
    for (char c : digits) {
        const int digit = Util::hexDigitValue(c);
        if (digit < 0 || value > (largestLength - digit) / 16)
            return std::nullopt;
        value = value * 16 + digit;
    }
    return value;
}

HttpResponseParser::Next HttpResponseParser::onLine(const std::string& line) {
    switch (phase) {
    case StatusLine:
        // A stray line feed ahead of the status line is passed over.
        if (line.empty())
            return NextLine;
        return onStatusLine(line);
    case Headers:
        return onHeaderLine(line);
    case ChunkSize:
        return onChunkSizeLine(line);
    case ChunkEnd:
        if (!withoutCarriageReturn(line).empty())
            return fail(FramingError);
        phase = ChunkSize;
        return NextLine;
    case Body:
    case ChunkData:
    case Done:
        break;
    }
    return fail(FramingError);
}

HttpResponseParser::Next HttpResponseParser::onStatusLine(const std::string& line) {
    statusLine = withoutCarriageReturn(line);
    const auto code = parseStatusCode(line);
    // An empty optional equals no number, so a malformed line ends as BadStatus like any other
    // code; statusLine is already stored for the caller by then.
    if (code == 200) {
        state = HttpConnState::Ok;
    } else if (code == 301 || code == 302) {
        state = HttpConnState::Redirected;
    } else {
        return fail(BadStatus);
    }
    phase = Headers;
    return NextLine;
}

HttpResponseParser::Next HttpResponseParser::onHeaderLine(const std::string& line) {
    const std::string text = withoutCarriageReturn(line);
    if (text.empty())
        return onHeadersEnd();

    const auto colon = text.find(':');
    // Folded continuation lines and lines without a name carry nothing this client reads.
    if (colon == std::string::npos || colon == 0 || text[0] == ' ' || text[0] == '\t')
        return NextLine;
    const std::string name = text.substr(0, colon);
    std::string value = text.substr(colon + 1);
    boost::trim(value);

    if (sameName(name, "Transfer-Encoding")) {
        coding = endsWithChunked(value) ? ChunkedCoding : OtherCoding;
    } else if (sameName(name, "Content-Length")) {
        const auto length = parseLength(value);
        // A negative size means no length was seen yet. Repeating the same length is accepted, but
        // 10 followed by 12 fails, as the end of the body would be ambiguous.
        if (!length || (size >= 0 && *length != size))
            return fail(FramingError);
        size = *length;
    } else if (sameName(name, "Location")) {
        location = value;
    } else if (mimeType.empty() && sameName(name, "Content-Encoding")) {
        if (value == "x-bzip2")
            mimeType = "application/x-bzip2";
    } else if (mimeType.empty() && sameName(name, "Content-Type")) {
        mimeType = value;
    }
    return NextLine;
}

HttpResponseParser::Next HttpResponseParser::onHeadersEnd() {
    // Returns before any framing is chosen, so the body of a followed redirect is not read.
    // Without a location the body is read like that of a 200 answer.
    if (state == HttpConnState::Redirected && !location.empty())
        return NextRedirect;
    // A transfer coding overrides the length.
    if (coding != NoCoding)
        size = -1;
    if (coding == ChunkedCoding) {
        state = HttpConnState::Chunked;
        phase = ChunkSize;
        return NextLine;
    }
    phase = Body;
    // An empty body completes here, without asking for data; onDataEnd relies on phase being Body
    // already.
    if (size == 0)
        return onDataEnd();
    // Another transfer coding, or no length at all: the body ends with the connection.
    return readData(size);
}

HttpResponseParser::Next HttpResponseParser::onChunkSizeLine(const std::string& line) {
    const auto chunkSize = parseChunkSize(line);
    if (!chunkSize)
        return fail(FramingError);
    if (*chunkSize == 0) {
        // Trailer lines after the last chunk are never read: the connection is closed here.
        phase = Done;
        state = HttpConnState::Ok;
        return NextComplete;
    }
    phase = ChunkData;
    return readData(*chunkSize);
}

HttpResponseParser::Next HttpResponseParser::readData(int64_t length) {
    dataLength = length;
    remaining = length;
    return NextData;
}

HttpResponseParser::Next HttpResponseParser::onData(size_t length) {
    if (phase != Body && phase != ChunkData)
        return fail(FramingError);
    // A negative count stands for reading until the close and sets no bound. Otherwise, with 10
    // left, pieces of 4 and 6 bring it to 0, while 4 and 7 fail before the 7 are added to
    // received.
    if (remaining >= 0) {
        if (static_cast<uint64_t>(remaining) < length)
            return fail(TooMuchData);
        remaining -= static_cast<int64_t>(length);
    }
    received += length;
    return NextData;
}

HttpResponseParser::Next HttpResponseParser::onDataEnd() {
    if (phase == ChunkData) {
        phase = ChunkEnd;
        return NextLine;
    }
    if (phase != Body)
        return fail(FramingError);
    phase = Done;
    return NextComplete;
}

HttpResponseParser::Next HttpResponseParser::onClose() {
    // Only a body without a known length may end by closing. A close within a counted body,
    // between chunks or after completion fails, so it must not be reported once NextComplete was
    // returned.
    if (phase == Body && dataLength == -1) {
        phase = Done;
        return NextComplete;
    }
    return fail(ConnectionLost);
}

HttpResponseParser::Next HttpResponseParser::fail(Failure reason) {
    // With phase at Done, further lines or data fail too and replace the reason by FramingError,
    // so failure has to be read before anything else is fed in.
    phase = Done;
    state = HttpConnState::Failed;
    failure = reason;
    return NextFailure;
}

} // namespace vesk
