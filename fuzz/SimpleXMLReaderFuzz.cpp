// The streaming XML reader on hostile documents: it must report the same events and the same error
// wherever its input is cut, and its one-piece text mode must agree with its stream mode.
#include "support/FuzzEnvironment.h"

#include <torvane/Exception.h>
#include <torvane/MemoryStreams.h>
#include <torvane/SimpleXMLReader.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>

namespace {

using vesk::SimpleXMLReader;
using vesk::fuzz::FuzzEnvironment;

const std::string endOfStream = "Unexpected end of stream";

// The events as one text, so that two parses compare in one step.
class EventLog : public SimpleXMLReader::CallBack {
public:
    void startTag(const std::string& name, vesk::StringPairList& attribs, bool simple) override {
        events += "<" + name;
        for (const auto& attrib : attribs)
            events += " " + attrib.first + "=\"" + attrib.second + "\"";
        events += simple ? "/>" : ">";
    }
    void data(const std::string& text) override { events += "[" + text + "]"; }
    void endTag(const std::string& name) override { events += "</" + name + ">"; }

    std::string events;
};

// Hands the text over in pieces of pseudo-random sizes that follow from the text itself.
class ChoppedInputStream : public vesk::InputStream {
public:
    explicit ChoppedInputStream(const std::string& text)
        : text(text), sizes(static_cast<std::minstd_rand::result_type>(std::hash<std::string>()(text))) {}

    size_t read(void* buffer, size_t& length) override {
        const size_t piece = std::min({length, text.size() - position, static_cast<size_t>(sizes() % 17 + 1)});
        std::copy_n(text.data() + position, piece, static_cast<char*>(buffer));
        position += piece;
        length = piece;
        return piece;
    }

private:
    const std::string& text;
    std::minstd_rand sizes;
    size_t position = 0;
};

struct Outcome {
    std::string events;
    std::string error; // empty when the parse succeeded
};

template <typename Parse>
Outcome run(int flags, const Parse& parse) {
    EventLog log;
    SimpleXMLReader reader(&log, flags);
    Outcome outcome;
    try {
        parse(reader);
    } catch (const vesk::SimpleXMLException& e) {
        outcome.error = e.getError();
    }
    outcome.events = std::move(log.events);
    return outcome;
}

bool isEndOfStream(const std::string& error) {
    return error.size() >= endOfStream.size() &&
           error.compare(error.size() - endOfStream.size(), endOfStream.size(), endOfStream) == 0;
}

void checkFlags(const std::string& text, int flags) {
    const Outcome whole = run(flags, [&](SimpleXMLReader& reader) {
        vesk::MemoryInputStream stream(text);
        reader.parse(stream);
    });
    const Outcome chopped = run(flags, [&](SimpleXMLReader& reader) {
        ChoppedInputStream stream(text);
        reader.parse(stream);
    });
    FuzzEnvironment::require(whole.events == chopped.events, "the same events whatever the cuts");
    FuzzEnvironment::require(whole.error == chopped.error, "the same error whatever the cuts: " + whole.error +
                                                               " / " + chopped.error);

    // Text mode never sees the end, so a document cut short is no error there.
    const Outcome textMode = run(flags, [&](SimpleXMLReader& reader) { reader.parse(text); });
    FuzzEnvironment::require(whole.events == textMode.events, "the same events in text mode");
    const std::string expectedError = isEndOfStream(whole.error) ? std::string() : whole.error;
    FuzzEnvironment::require(expectedError == textMode.error,
                             "the same error in text mode: " + expectedError + " / " + textMode.error);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzEnvironment::get();
    const std::string text(reinterpret_cast<const char*>(data), size);
    checkFlags(text, 0);
    checkFlags(text, SimpleXMLReader::FLAG_REPLACE_INVALID_UTF8);
    return 0;
}
