/*
 * Drives an HttpResponseParser by hand, with no socket involved: a test feeds it lines, byte
 * counts or a close and checks the Next value that comes back. A response starts with reset(),
 * then the status line through onLine(), then the headers and the empty line through readHead().
 * From there the body runs through onData(), onDataEnd() and onClose(), as its framing asks. The
 * parser keeps its state between calls, so the order of calls matters, and reset() lets one parser
 * serve several responses in a test.
 */
#include <torvane/HttpResponseParser.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk {
namespace {

using Next = HttpResponseParser::Next;

// Feeds the header lines of a response and returns what the parser asks for after the empty line.
Next readHead(HttpResponseParser& parser, const std::vector<std::string>& lines) {
    Next next = HttpResponseParser::NextLine;
    for (const std::string& line : lines) {
        // The lines are written without their ending in the tests; the CR that a line split at LF
        // still carries is added here.
        next = parser.onLine(line + "\r");
        // An answer other than NextLine ends the head early, so a header that fails by itself is
        // reported and the parser is not fed past it.
        if (next != HttpResponseParser::NextLine)
            return next;
    }
    // The empty line ends the head. With an empty list it is the one line fed, which stands for a
    // response without headers.
    return parser.onLine("\r");
}

// The code is the three-digit word right after an HTTP/1.x version. "HTTP/1.1 404 200 OK"
// therefore gives 404 although 200 follows, and 2000 is refused instead of being cut to 200. The
// CR and the reason phrase may both be missing.
TEST(HttpResponseParserTest, StatusCodeComesFromItsPlaceInTheStatusLine) {
    const struct {
        const char* line;
        int code;
    } cases[] = {
        { "HTTP/1.1 200 OK\r", 200 },
        { "HTTP/1.0 302 Found", 302 },
        { "HTTP/1.1 404 200 OK", 404 },
        { "HTTP/1.1 204", 204 },
        { "HTTP/1.1 2000 OK", -1 },
        { "XHTTP/1.1 200 OK", -1 },
        { "200 OK HTTP/1.1", -1 },
        { "HTTP/2 200", -1 },
        { "", -1 },
    };
    for (const auto& c : cases) {
        // An absent result is folded into -1, which no status code can equal, so one column of the
        // table covers both outcomes.
        const auto code = HttpResponseParser::parseStatusCode(c.line);
        EXPECT_EQ(code.value_or(-1), c.code) << c.line;
    }
}

TEST(HttpResponseParserTest, StatusDecidesBetweenBodyRedirectAndFailure) {
    HttpResponseParser parser;
    parser.reset({});
    EXPECT_EQ(parser.onLine("HTTP/1.1 200 OK\r"), HttpResponseParser::NextLine);
    EXPECT_EQ(parser.getState(), HttpConnState::Ok);

    parser.reset({});
    // The status line alone sets the state to Redirected, but the target is in a header, so the
    // parser still asks for lines.
    EXPECT_EQ(parser.onLine("HTTP/1.1 301 Moved Permanently\r"), HttpResponseParser::NextLine);
    EXPECT_EQ(parser.getState(), HttpConnState::Redirected);
    EXPECT_EQ(readHead(parser, { "location: /elsewhere" }), HttpResponseParser::NextRedirect);
    EXPECT_EQ(parser.getLocation(), "/elsewhere");

    parser.reset({});
    // A bad status fails at once, before any header is read. The status line is kept without its
    // CR, ready for a message.
    EXPECT_EQ(parser.onLine("HTTP/1.1 404 200 Not found\r"), HttpResponseParser::NextFailure);
    EXPECT_EQ(parser.getFailure(), HttpResponseParser::BadStatus);
    EXPECT_EQ(parser.getStatusLine(), "HTTP/1.1 404 200 Not found");
}

TEST(HttpResponseParserTest, RedirectWithoutLocationIsReadLikeAnyAnswer) {
    HttpResponseParser parser;
    parser.reset({});
    parser.onLine("HTTP/1.1 302 Found\r");
    // A 302 becomes NextRedirect only with a location; without one the length header frames a body
    // as it would after a 200.
    EXPECT_EQ(readHead(parser, { "Content-Length: 3" }), HttpResponseParser::NextData);
    EXPECT_EQ(parser.getDataLength(), 3);
}

TEST(HttpResponseParserTest, LengthsAreUnsignedSixtyFourBitDecimals) {
    // 3000000000 does not fit in 32 bits, signed INT64_MAX is the largest length taken, and one
    // more is refused rather than wrapped. Signs, inner spaces and trailing letters make the whole
    // text unreadable.
    EXPECT_EQ(HttpResponseParser::parseLength("3000000000").value_or(-1), 3000000000LL);
    EXPECT_EQ(HttpResponseParser::parseLength("9223372036854775807").value_or(-1), INT64_MAX);
    for (const char* bad : { "", "-1", "+5", "12a", "9223372036854775808", "1 2" })
        EXPECT_FALSE(HttpResponseParser::parseLength(bad)) << bad;
}

// The digits end at a semicolon or at trailing blanks: "1a;name=value" is 1 * 16 + 10 = 26. A size
// needs at least one digit, and 8000000000000000 is one above INT64_MAX, so it gives no value.
TEST(HttpResponseParserTest, ChunkSizesAreHexadecimalWithOptionalExtensions) {
    const struct {
        const char* line;
        int64_t size;
    } cases[] = {
        { "5\r", 5 }, { "1a;name=value\r", 26 }, { "FF \r", 255 }, { "0\r", 0 },
        { "7fffffffffffffff\r", INT64_MAX }, { "8000000000000000\r", -1 }, { "xyz\r", -1 },
        { ";ext\r", -1 }, { "\r", -1 }, { "-5\r", -1 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(HttpResponseParser::parseChunkSize(c.line).value_or(-1), c.size) << c.line;
}

TEST(HttpResponseParserTest, HeaderNamesAreMatchedWholeAndWithoutCase) {
    HttpResponseParser parser;
    parser.reset({});
    parser.onLine("HTTP/1.1 200 OK\r");
    // The X- headers contain the wanted names as a part; matching by search would yield 99 and
    // a/b. Blanks around a value are dropped, so "  5  " reads as 5.
    EXPECT_EQ(readHead(parser, { "X-Content-Length: 99", "content-length:   5  ", "X-Content-Type: a/b",
                                 "CONTENT-TYPE: text/plain" }),
              HttpResponseParser::NextData);
    EXPECT_EQ(parser.getDataLength(), 5);
    EXPECT_EQ(parser.getSize(), 5);
    EXPECT_EQ(parser.getMimeType(), "text/plain");
}

TEST(HttpResponseParserTest, MediaTypeKeepsTheFirstThatIsKnown) {
    HttpResponseParser parser;
    // A type handed to reset() counts as already known, so the later Content-Type does not replace
    // it.
    parser.reset("application/x-bzip2");
    parser.onLine("HTTP/1.1 200 OK\r");
    readHead(parser, { "Content-Type: text/html", "Content-Length: 1" });
    EXPECT_EQ(parser.getMimeType(), "application/x-bzip2");

    parser.reset({});
    parser.onLine("HTTP/1.1 200 OK\r");
    // The encoding x-bzip2 is turned into a media type of its own and, coming first, keeps
    // text/html out.
    readHead(parser, { "Content-Encoding: x-bzip2", "Content-Type: text/html", "Content-Length: 1" });
    EXPECT_EQ(parser.getMimeType(), "application/x-bzip2");
}

TEST(HttpResponseParserTest, BodyFramingComesFromTransferEncodingThenLengthThenTheClose) {
    HttpResponseParser parser;
    parser.reset({});
    parser.onLine("HTTP/1.1 200 OK\r");
    // The length of 10 is ignored once the transfer encoding lists chunked, in whatever case. The
    // parser asks for a line, not data, because a chunk size comes next.
    EXPECT_EQ(readHead(parser, { "Content-Length: 10", "Transfer-Encoding: gzip, Chunked" }),
              HttpResponseParser::NextLine);
    EXPECT_EQ(parser.getState(), HttpConnState::Chunked);

    parser.reset({});
    parser.onLine("HTTP/1.1 200 OK\r");
    // With neither header the length is unknown, given as -1, and the body lasts until the
    // connection closes. The close is then the regular end, here after 7 bytes.
    EXPECT_EQ(readHead(parser, {}), HttpResponseParser::NextData);
    EXPECT_EQ(parser.getDataLength(), -1);
    EXPECT_EQ(parser.onData(7), HttpResponseParser::NextData);
    EXPECT_EQ(parser.onClose(), HttpResponseParser::NextComplete);
    EXPECT_EQ(parser.getReceived(), 7u);

    parser.reset({});
    parser.onLine("HTTP/1.1 200 OK\r");
    // An empty body is complete with the head; waiting for data would wait for bytes that never
    // come.
    EXPECT_EQ(readHead(parser, { "Content-Length: 0" }), HttpResponseParser::NextComplete);
}

TEST(HttpResponseParserTest, ConflictingOrUnreadableLengthsAreFramingErrors) {
    // Two lengths that differ leave the end of the body undecided, so they fail just as an
    // unreadable or negative one does.
    for (const std::vector<std::string>& head : std::vector<std::vector<std::string>>{
             { "Content-Length: 5", "Content-Length: 6" }, { "Content-Length: five" }, { "Content-Length: -1" } }) {
        HttpResponseParser parser;
        parser.reset({});
        parser.onLine("HTTP/1.1 200 OK\r");
        EXPECT_EQ(readHead(parser, head), HttpResponseParser::NextFailure) << head.back();
        EXPECT_EQ(parser.getFailure(), HttpResponseParser::FramingError);
    }
}

TEST(HttpResponseParserTest, ChunkedBodyReadsEachChunkAndItsLineEnd) {
    HttpResponseParser parser;
    parser.reset({});
    parser.onLine("HTTP/1.1 200 OK\r");
    readHead(parser, { "Transfer-Encoding: chunked" });
    EXPECT_EQ(parser.onLine("5\r"), HttpResponseParser::NextData);
    EXPECT_EQ(parser.getDataLength(), 5);
    // Taking the last byte of a chunk still answers NextData; the step to the next line is made by
    // onDataEnd().
    EXPECT_EQ(parser.onData(5), HttpResponseParser::NextData);
    EXPECT_EQ(parser.onDataEnd(), HttpResponseParser::NextLine);
    // This empty line is the end of the chunk's data, not a size. Read as a size it would be an
    // error, since a size needs a digit.
    EXPECT_EQ(parser.onLine("\r"), HttpResponseParser::NextLine);
    // Size zero ends the body and takes the state from Chunked back to Ok.
    EXPECT_EQ(parser.onLine("0\r"), HttpResponseParser::NextComplete);
    EXPECT_EQ(parser.getState(), HttpConnState::Ok);

    parser.reset({});
    parser.onLine("HTTP/1.1 200 OK\r");
    readHead(parser, { "Transfer-Encoding: chunked" });
    parser.onLine("2\r");
    parser.onData(2);
    parser.onDataEnd();
    // After the 2 bytes of data only the line end may follow, so other text there means that the
    // sizes and the data are out of step.
    EXPECT_EQ(parser.onLine("garbage\r"), HttpResponseParser::NextFailure);

    parser.reset({});
    parser.onLine("HTTP/1.1 200 OK\r");
    readHead(parser, { "Transfer-Encoding: chunked" });
    EXPECT_EQ(parser.onLine("zz\r"), HttpResponseParser::NextFailure);
    EXPECT_EQ(parser.getFailure(), HttpResponseParser::FramingError);
}

TEST(HttpResponseParserTest, MoreDataThanAnnouncedFails) {
    HttpResponseParser parser;
    parser.reset({});
    parser.onLine("HTTP/1.1 200 OK\r");
    readHead(parser, { "Content-Length: 5" });
    // The whole block of 6 is refused, not cut to the 5 announced, and none of it is counted as
    // received.
    EXPECT_EQ(parser.onData(6), HttpResponseParser::NextFailure);
    EXPECT_EQ(parser.getFailure(), HttpResponseParser::TooMuchData);
    EXPECT_EQ(parser.getReceived(), 0u);
}

TEST(HttpResponseParserTest, ACloseBeforeTheEndIsAFailure) {
    HttpResponseParser parser;
    parser.reset({});
    parser.onLine("HTTP/1.1 200 OK\r");
    readHead(parser, { "Content-Length: 5" });
    parser.onData(2);
    // Only 2 of the 5 bytes came, so here a close is a loss, unlike a body without a length, which
    // it completes.
    EXPECT_EQ(parser.onClose(), HttpResponseParser::NextFailure);
    EXPECT_EQ(parser.getFailure(), HttpResponseParser::ConnectionLost);
}

} // namespace
} // namespace vesk
