// One HTTP response, framed as the buffered socket frames it for the connection: lines up to '\n'
// (empty ones are never delivered), counted data, or everything until the end. A response the
// parser completes has delivered exactly its announced length, and no step follows its last one.
#include "support/FuzzEnvironment.h"

#include <torvane/HttpResponseParser.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

using vesk::HttpResponseParser;
using vesk::fuzz::FuzzEnvironment;

// The read position only moves forward and stays at or below size, which keeps left() from
// wrapping around.
struct Stream {
    const uint8_t* data;
    size_t size;
    size_t position = 0;

    size_t left() const { return size - position; }
};

// Empty lines are skipped here without a call to the parser. Text after the last '\n' is not
// delivered either: the parser is told of the close instead.
HttpResponseParser::Next readLine(HttpResponseParser& parser, Stream& stream, bool& ended) {
    for (;;) {
        const auto* start = stream.data + stream.position;
        const auto* end = static_cast<const uint8_t*>(memchr(start, '\n', stream.left()));
        if (!end) {
            ended = true;
            return parser.onClose();
        }
        const std::string line(reinterpret_cast<const char*>(start), static_cast<size_t>(end - start));
        // The extra one steps over the '\n': for "AB\nC" the position goes from 0 to 3.
        stream.position += line.size() + 1;
        if (!line.empty())
            return parser.onLine(line);
    }
}

// Hands over the whole body as one piece. A negative length takes all that is left and then
// closes. With 10 wanted and 4 left, onData(4) is followed by onClose; with 25 left, onData(10) is
// followed by onDataEnd and 15 bytes stay for later steps.
HttpResponseParser::Next readData(HttpResponseParser& parser, Stream& stream, bool& ended) {
    const int64_t wanted = parser.getDataLength();
    const size_t count = wanted < 0 || static_cast<uint64_t>(wanted) > stream.left() ? stream.left()
                                                                                     : static_cast<size_t>(wanted);
    stream.position += count;
    // A length of zero goes straight to onDataEnd, without an empty onData.
    if (count > 0) {
        const auto next = parser.onData(count);
        FuzzEnvironment::require(next == HttpResponseParser::NextData, "announced data fits its count");
    }
    if (wanted < 0 || count < static_cast<uint64_t>(wanted)) {
        ended = true;
        return parser.onClose();
    }
    return parser.onDataEnd();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzEnvironment::get();
    HttpResponseParser parser;
    parser.reset({});
    Stream stream{ data, size };
    bool ended = false;
    auto next = HttpResponseParser::NextLine;
    while (next == HttpResponseParser::NextLine || next == HttpResponseParser::NextData) {
        // Both readers set ended just before onClose, so the parser's answer to a close has to be
        // a final step. A further request would only find the same end again.
        FuzzEnvironment::require(!ended, "nothing is asked of a closed stream");
        next = next == HttpResponseParser::NextLine ? readLine(parser, stream, ended) : readData(parser, stream, ended);
    }
    if (next == HttpResponseParser::NextComplete) {
        FuzzEnvironment::require(parser.getState() == vesk::HttpConnState::Ok ||
                                     parser.getState() == vesk::HttpConnState::Redirected,
                                 "a completed response was answered with 200, 301 or 302");
        // A negative size means that no length was announced, so there is nothing to compare the
        // received count with.
        FuzzEnvironment::require(parser.getSize() < 0 || parser.getReceived() == static_cast<uint64_t>(parser.getSize()),
                                 "a counted body completes with exactly its length");
    }
    if (next == HttpResponseParser::NextFailure)
        FuzzEnvironment::require(parser.getFailure() != HttpResponseParser::NoFailure, "a failure names its cause");
    return 0;
}
