/*
 * Pushes XML bytes through a state machine and calls the receiver's startTag, data and endTag as
 * tokens complete. Both parse forms append to buf and run process, which repeats step until
 * neither the state nor bufPos moves; an unfinished token then stays in buf for more input. The
 * handlers share depth with the element name slots, the attribute slots, and value, where text
 * gathers until markup is recognised and flushData reports it. Names and texts may arrive in
 * fragments, so the handlers append to what they already hold. Syntax and limit failures are
 * thrown as SimpleXMLException with the byte offset in front.
 */
#include "SimpleXMLReader.h"

#include "Exception.h"
#include "File.h"
#include "Streams.h"
#include "Utf8.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace vesk {

namespace {

// Plain bytes may fill a value up to this; one more byte or entity is still taken while
// a buffer holds no more than it, so character data can reach one byte beyond.
const size_t MAX_DATA_SIZE = SimpleXMLReader::MAX_TEXT_SIZE;
const size_t MAX_VALUE_SIZE = SimpleXMLReader::MAX_ATTRIBUTE_SIZE;
// Size of the whole buffer during a read, kept tail included: with 10 bytes left over, the next
// read asks for 65526.
const size_t READ_SIZE = 65536;

const char* const T1 = "Expecting encoding | standalone | ?>";
const char* const T2 = "Expecting standalone | ?>";
const char* const T3 = "Expecting attribute | /> | >";

// Bits of one table entry, so a byte can belong to several classes and one lookup tests any of
// them.
enum CharClass : uint8_t { NAME_START = 1, NAME_CHAR = 2, SPACE = 4 };

// Evaluated at compile time. Bytes from 0x80 up get no class, so names are plain ASCII and never
// need charset conversion.
constexpr std::array<uint8_t, 256> makeCharClasses() {
    std::array<uint8_t, 256> classes{};
    for (int c = 0; c < 256; ++c) {
        const bool start = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
        if (start)
            classes[c] |= NAME_START | NAME_CHAR;
        // These may continue a name but not begin it: "a-1" is a name, "-a1" is not.
        if ((c >= '0' && c <= '9') || c == '-' || c == '.')
            classes[c] |= NAME_CHAR;
        if (c == '\t' || c == '\n' || c == '\r' || c == ' ')
            classes[c] |= SPACE;
    }
    return classes;
}

constexpr std::array<uint8_t, 256> charClasses = makeCharClasses();

inline bool is(char c, CharClass cls) {
    // The cast keeps bytes above 0x7F from becoming negative indexes where char is signed.
    return (charClasses[static_cast<unsigned char>(c)] & cls) != 0;
}

inline bool isDigit(char c, bool hex) {
    return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

inline bool isQuote(char c) {
    return c == '"' || c == '\'';
}

// Gathers the bits of the whole text and tests the high bit of every byte once at the end; byte
// order does not matter for that.
bool isAscii(const std::string& text) {
    const char* p = text.data();
    const char* end = p + text.size();
    uint64_t bits = 0;
    for (; end - p >= 8; p += 8) {
        uint64_t word;
        // Copied rather than read through a cast pointer, because the text need not be aligned for
        // a 64-bit load.
        std::memcpy(&word, p, 8);
        bits |= word;
    }
    // The up to 7 remaining bytes go into the lowest byte, which the mask covers too.
    for (; p < end; ++p)
        bits |= static_cast<unsigned char>(*p);
    return (bits & 0x8080808080808080ULL) == 0;
}

// Offset of the first a or b, or length. Searching a window at a time keeps a far-off a
// from making every short run between b's cost a scan of the whole buffer.
size_t findEither(const char* text, size_t length, char a, char b) {
    const size_t WINDOW = 64;
    for (size_t offset = 0; offset < length; offset += WINDOW) {
        const char* window = text + offset;
        size_t size = std::min(WINDOW, length - offset);
        if (const void* found = std::memchr(window, a, size))
            size = static_cast<size_t>(static_cast<const char*>(found) - window);
        // Searches only the bytes before a found a, so the nearer of the two wins: a at 20 and b
        // at 5 give 5.
        if (const void* found = std::memchr(window, b, size))
            size = static_cast<size_t>(static_cast<const char*>(found) - window);
        // A full window without a hit keeps size at 64 and goes on. A shorter last window without
        // a hit ends here as well, and offset + size is then length.
        if (size < WINDOW)
            return offset + size;
    }
    return length;
}

struct NamedEntity {
    const char* text;
    size_t length;
    char replacement;
};

const NamedEntity namedEntities[] = {
    {"&amp;", 5, '&'}, {"&apos;", 6, '\''}, {"&gt;", 4, '>'}, {"&lt;", 4, '<'}, {"&quot;", 6, '"'},
};

} // namespace

void SimpleXMLReader::CallBack::data(const std::string&) {}

// The file is opened before its size is asked for; this relies on file being declared before
// fileSize in the class.
SimpleXMLReader::ThreadedCallBack::ThreadedCallBack(const std::string& path)
    : file(std::make_unique<File>(path, File::READ, 0, File::BUFFER_SEQUENTIAL)),
      fileSize(file->getFileSize()), path(path) {}

// Defined here because destroying the unique_ptr needs the complete File type, which the header
// only declares.
SimpleXMLReader::ThreadedCallBack::~ThreadedCallBack() = default;

void SimpleXMLReader::ThreadedCallBack::startTag(const std::string&, StringPairList&, bool) {}

void SimpleXMLReader::ThreadedCallBack::endTag(const std::string&) {}

// The room for 64 names exceeds MAX_NESTING, so elements never reallocates and a name handed to a
// callback stays where it is.
SimpleXMLReader::SimpleXMLReader(CallBack* callback, int flags) : cb(callback), flags(flags) {
    attribs.reserve(16);
    spareAttribs.reserve(16);
    elements.reserve(64);
}

SimpleXMLReader::~SimpleXMLReader() = default;

// Reads until the stream gives no more bytes. Whether that end is acceptable is decided by open
// elements, so an empty stream returns normally.
void SimpleXMLReader::parse(InputStream& stream, size_t maxSize) {
    uint64_t totalRead = 0;
    for (;;) {
        const size_t kept = buf.size(); // a partial token, never more than a name's length
        buf.resize(READ_SIZE);
        size_t length = buf.size() - kept;
        const size_t received = stream.read(&buf[kept], length);
        // Cuts the buffer back to the bytes really received, so that the unused rest is not parsed
        // as input.
        buf.resize(kept + received);

        // Checked before the new bytes are parsed, so no callback sees anything from the block
        // that crosses the limit.
        if (maxSize != 0 && totalRead + received > maxSize)
            fail("Greater than maximum allowed size");
        if (received == 0) {
            if (depth == 0)
                return;
            fail("Unexpected end of stream");
        }
        totalRead += received;
        process();
    }
}

// An unfinished token at the end of the text is kept and continued by the next call. Errors come
// as exceptions, not through the result.
bool SimpleXMLReader::parse(const std::string& text) {
    buf.append(text);
    process();
    return true;
}

bool SimpleXMLReader::isName(std::string_view name) noexcept {
    if (name.empty() || name.size() > MAX_NAME_SIZE || !is(name.front(), NAME_START))
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return is(c, NAME_CHAR); });
}

// Searches from hint to the end, then wraps to the front: hint 2 in a list of 4 tries 2, 3, 0, 1.
// With duplicate names the first one met in that order wins. A missing attribute gives an empty
// string, just like an empty value; a found one is a reference into the list and lives no longer
// than it.
const std::string& SimpleXMLReader::getAttrib(const StringPairList& attribs, const std::string& name,
                                              size_t hint) {
    static const std::string empty;
    // A hint past the end becomes the size, which makes the second loop search the whole list.
    const size_t start = std::min(hint, attribs.size());
    for (size_t i = start; i < attribs.size(); ++i) {
        if (attribs[i].first == name)
            return attribs[i].second;
    }
    for (size_t i = 0; i < start; ++i) {
        if (attribs[i].first == name)
            return attribs[i].second;
    }
    return empty;
}

void SimpleXMLReader::process() {
    for (;;) {
        const ParseState oldState = state;
        const size_t oldPos = bufPos;
        step();
        // No progress means that the current token needs more bytes. A handler must therefore
        // change state or bufPos whenever it can go on, and neither when it waits.
        if (state == oldState && bufPos == oldPos)
            break;
    }
    // The consumed bytes are dropped once per pass rather than per token, which saves moving the
    // rest each time. pos grows by the same amount, so pos + bufPos remains the absolute offset.
    pos += bufPos;
    buf.erase(0, bufPos);
    bufPos = 0;
}

void SimpleXMLReader::step() {
    switch (state) {
    case STATE_START: start(); break;
    case STATE_DECL_VERSION: literals({{"version", STATE_DECL_VERSION_EQ}}, "Expecting version"); break;
    case STATE_DECL_VERSION_EQ: literals({{"=", STATE_DECL_VERSION_NUM}}, "Expecting ="); break;
    case STATE_DECL_VERSION_NUM: versionNumber(); break;
    case STATE_DECL_VERSION_DIGITS: versionDigits(); break;
    case STATE_DECL_AFTER_VERSION:
        literals({{"encoding", STATE_DECL_ENCODING_EQ},
                  {"standalone", STATE_DECL_STANDALONE_EQ},
                  {"?>", STATE_CONTENT}},
                 T1);
        break;
    case STATE_DECL_ENCODING_EQ: literals({{"=", STATE_DECL_ENCODING_QUOTE}}, "Expecting ="); break;
    case STATE_DECL_ENCODING_QUOTE: encodingQuote(); break;
    case STATE_DECL_ENCODING_VALUE: encodingValue(); break;
    case STATE_DECL_AFTER_ENCODING:
        literals({{"standalone", STATE_DECL_STANDALONE_EQ}, {"?>", STATE_CONTENT}}, T2);
        break;
    case STATE_DECL_STANDALONE_EQ:
        literals({{"=", STATE_DECL_STANDALONE_VALUE}}, "Expecting =");
        break;
    case STATE_DECL_STANDALONE_VALUE:
        literals({{"\"yes\"", STATE_DECL_END}, {"'yes'", STATE_DECL_END}},
                 "Expecting standalone=yes");
        break;
    case STATE_DECL_END: literals({{"?>", STATE_CONTENT}}, "Expecting ?>"); break;
    case STATE_ELEMENT_NAME: elementName(); break;
    case STATE_TAG_BODY: tagBody(); break;
    case STATE_ATTRIB_NAME: attribName(); break;
    case STATE_ATTRIB_EQ: literals({{"=", STATE_ATTRIB_QUOTE}}, "Expecting attribute ="); break;
    case STATE_ATTRIB_QUOTE: attribQuote(); break;
    case STATE_ATTRIB_VALUE: attribValue(); break;
    case STATE_SIMPLE_TAG_END: simpleTagEnd(); break;
    case STATE_END_TAG_NAME: endTagName(); break;
    case STATE_END_TAG_CLOSE: endTagClose(); break;
    case STATE_COMMENT: comment(); break;
    case STATE_CONTENT: content(); break;
    case STATE_CDATA: cdata(); break;
    }
}

// Compares as many bytes as are buffered. With "<!" against "<!--" the answer is partial; an empty
// buffer is partial for every literal.
SimpleXMLReader::Match SimpleXMLReader::match(const char* text, size_t length) const {
    const size_t compared = std::min(length, available());
    if (std::memcmp(cursor(), text, compared) != 0)
        return MATCH_NO;
    return compared < length ? MATCH_PARTIAL : MATCH_YES;
}

// Takes the first alternative that matches and moves to its state. Stopping at a partial match is
// right only because the alternatives of one call differ in their first character, except on an
// empty buffer, where waiting is right anyway. Before a literal one space is skipped per step: "
// =" takes two steps of skipping and a third to match.
void SimpleXMLReader::literals(std::initializer_list<Literal> alternatives, const char* failText) {
    for (const auto& literal : alternatives) {
        const Match m = match(literal.text, literal.length);
        if (m == MATCH_PARTIAL)
            return;
        if (m == MATCH_YES) {
            bufPos += literal.length;
            state = literal.next;
            return;
        }
    }
    skipSpaceOrFail(failText);
}

// Text gathered so far is reported only on a full match; on a partial one nothing changes and the
// caller waits.
SimpleXMLReader::Match SimpleXMLReader::enter(const Literal& markup) {
    const Match m = match(markup.text, markup.length);
    if (m == MATCH_YES) {
        flushData();
        bufPos += markup.length;
        state = markup.next;
    }
    return m;
}

// Consumes a single space, which counts as progress and brings the same state round again. An
// empty buffer is not an error but a wait.
void SimpleXMLReader::skipSpaceOrFail(const char* failText) {
    if (available() == 0)
        return;
    if (!is(*cursor(), SPACE))
        fail(failText);
    ++bufPos;
}

// The state stays the same after a byte order mark or a space, so the declaration may still
// follow. A comment or an element leaves this state for good, and no declaration is accepted after
// that.
void SimpleXMLReader::start() {
    const Match bom = match("\xEF\xBB\xBF");
    if (bom != MATCH_NO) {
        if (bom == MATCH_YES)
            bufPos += 3;
        return;
    }

    // The sixth byte decides: only a space behind "<?xml" makes it a declaration, so the handler
    // waits until that byte is there.
    const Match decl = match("<?xml");
    if (decl == MATCH_PARTIAL || (decl == MATCH_YES && available() < 6))
        return;
    if (decl == MATCH_YES && is(cursor()[5], SPACE)) {
        bufPos += 6;
        state = STATE_DECL_VERSION;
        return;
    }

    if (enter(Literal("<!--", STATE_COMMENT)) != MATCH_NO)
        return;

    if (available() >= 1 && *cursor() == '<') {
        if (available() < 2)
            return;
        if (is(cursor()[1], NAME_START)) {
            beginElement();
            return;
        }
    }
    skipSpaceOrFail("Expecting XML declaration, element or comment");
}

void SimpleXMLReader::versionNumber() {
    // Four bytes are the opening quote, "1." and one digit; the fifth is at least the closing
    // quote.
    if (available() < 5)
        return;
    const char* p = cursor();
    if (isQuote(p[0]) && p[1] == '1' && p[2] == '.' && isDigit(p[3], false)) {
        // The digits are taken as they come, so that an endless number is not scanned over and over.
        quote = p[0];
        // Remembered as an absolute offset, because bufPos starts again at 0 when a pass ends and
        // the digits may span several.
        tokenStart = pos + bufPos;
        bufPos += 4;
        state = STATE_DECL_VERSION_DIGITS;
        return;
    }
    skipSpaceOrFail("Expecting version number");
}

void SimpleXMLReader::versionDigits() {
    while (available() > 0 && isDigit(*cursor(), false))
        ++bufPos;
    if (available() == 0)
        return;
    // The closing quote must be the same character as the opening one; the failure is reported at
    // the opening quote.
    if (*cursor() != quote)
        failAt(tokenStart, "Expecting version number");
    ++bufPos;
    state = STATE_DECL_AFTER_VERSION;
}

void SimpleXMLReader::encodingQuote() {
    if (available() == 0)
        return;
    if (openQuote()) {
        value.clear();
        // Points at the first character behind the quote, where an unsupported encoding is
        // reported.
        tokenStart = pos + bufPos;
        state = STATE_DECL_ENCODING_VALUE;
        return;
    }
    skipSpaceOrFail("Expecting encoding name start");
}

void SimpleXMLReader::encodingValue() {
    for (;;) {
        appendText(value, quote, '&', MAX_DATA_SIZE);
        if (available() == 0)
            return;
        if (*cursor() == quote) {
            ++bufPos;
            useEncoding();
            return;
        }
        if (!decodeEntity(value, "Expecting encoding value"))
            return;
    }
}

// Applies to every text and attribute value read afterwards. An empty name or one of UTF-8 leaves
// conversion off, and texts are then checked as UTF-8.
void SimpleXMLReader::useEncoding() {
    encoding = Utf8::toLower(value);
    value.clear();
    convertCharset = !encoding.empty() && !Utf8::isUtf8Name(encoding);
    // Converting from a charset iconv does not know would give every text as empty.
    if (convertCharset && !Utf8::isSupportedCharset(encoding))
        failAt(tokenStart, "Unsupported encoding");
    state = STATE_DECL_AFTER_ENCODING;
}

// The states of a start tag go straight on to the next one while bytes are at hand, rather than
// returning to the pass; each only calls states after it, so the calls stay shallow.
void SimpleXMLReader::beginElement() {
    // With 32 elements open the next one fails, even if it would turn out to be self-closing.
    if (depth == MAX_NESTING)
        fail("Max nesting exceeded");
    flushData();
    ++bufPos; // the '<'; the name's first character is taken by the name state
    if (depth == elements.size())
        elements.emplace_back();
    else
        elements[depth].clear();
    // Must come before elementName(), since currentName() is elements[depth - 1].
    ++depth;
    state = STATE_ELEMENT_NAME;
    elementName();
}

// Entered again for each further piece of a split name: "<ab" then "c>" appends to the same slot
// and gives "abc".
void SimpleXMLReader::elementName() {
    appendName(currentName());
    if (available() == 0)
        return;
    const char c = *cursor();
    if (is(c, SPACE)) {
        ++bufPos;
        state = STATE_TAG_BODY;
        tagBody();
    } else if (c == '/') {
        ++bufPos;
        state = STATE_SIMPLE_TAG_END;
    } else if (c == '>') {
        ++bufPos;
        state = STATE_CONTENT;
        reportStartTag(false);
    } else {
        fail("Error while parsing element start");
    }
}

void SimpleXMLReader::tagBody() {
    while (available() > 0 && is(*cursor(), SPACE))
        ++bufPos;
    if (available() == 0)
        return;
    const char c = *cursor();
    if (is(c, NAME_START)) {
        beginAttribute();
        state = STATE_ATTRIB_NAME;
        attribName();
    } else if (c == '>') {
        ++bufPos;
        state = STATE_CONTENT;
        reportStartTag(false);
    } else if (c == '/') {
        ++bufPos;
        state = STATE_SIMPLE_TAG_END;
    } else {
        skipSpaceOrFail(T3);
    }
}

void SimpleXMLReader::attribName() {
    appendName(currentAttrib().first);
    if (available() == 0)
        return;
    const char c = *cursor();
    if (c == '=') {
        ++bufPos;
        state = STATE_ATTRIB_QUOTE;
        attribQuote();
    } else if (is(c, SPACE)) {
        ++bufPos;
        state = STATE_ATTRIB_EQ;
    } else {
        fail("Expecting attribute name");
    }
}

void SimpleXMLReader::attribQuote() {
    if (available() == 0)
        return;
    if (openQuote()) {
        state = STATE_ATTRIB_VALUE;
        attribValue();
        return;
    }
    skipSpaceOrFail("Expecting attribute value start");
}

// Continues the value of the last attribute slot, alternating plain runs and entities until the
// opening quote character comes again. The other kind of quote is ordinary text.
void SimpleXMLReader::attribValue() {
    std::string& target = currentAttrib().second;
    for (;;) {
        appendText(target, quote, '&', MAX_VALUE_SIZE);
        if (available() == 0)
            return;
        if (*cursor() == quote) {
            // Done before the quote is consumed, so malformed text is reported at the closing
            // quote. Conversion needs the whole value, since a multibyte character may be split
            // between reads.
            convertText(target);
            ++bufPos;
            // Goes back to the pass instead of calling tagBody(), otherwise each attribute of a
            // long tag would nest the calls deeper.
            state = STATE_TAG_BODY;
            return;
        }
        if (!decodeEntity(target, "Expecting attribute value"))
            return;
    }
}

void SimpleXMLReader::simpleTagEnd() {
    if (available() == 0)
        return;
    if (*cursor() != '>')
        fail("Expecting >");
    ++bufPos;
    state = STATE_CONTENT;
    reportStartTag(true);
}

// Waits until as many bytes as the open element's name are buffered, then compares exactly those.
// For an open "a", the tag "</ab>" matches here and fails in the next state, where 'b' is not '>'.
void SimpleXMLReader::endTagName() {
    if (depth > 0) {
        const std::string& name = currentName();
        if (available() < name.size())
            return;
        if (std::memcmp(cursor(), name.data(), name.size()) == 0) {
            bufPos += name.size();
            state = STATE_END_TAG_CLOSE;
            return;
        }
    }
    skipSpaceOrFail("Expecting element end");
}

void SimpleXMLReader::endTagClose() {
    if (available() == 0)
        return;
    if (*cursor() != '>') {
        skipSpaceOrFail("Expecting >");
        return;
    }
    ++bufPos;
    state = STATE_CONTENT;
    // Lowered first, which leaves elements[depth] as the name just closed; its slot stays
    // untouched during the callback.
    --depth;
    cb->endTag(elements[depth]);
}

// Skips the comment without storing it. If "ab--" is buffered, "--" is kept and a '>' arriving
// later completes the end.
void SimpleXMLReader::comment() {
    const size_t end = buf.find("-->", bufPos);
    if (end == std::string::npos) {
        // The last two bytes may begin the terminator.
        if (available() > 2)
            bufPos = buf.size() - 2;
        return;
    }
    bufPos = end + 3;
    state = STATE_CONTENT;
}

// Gathers text in value across passes and leaves when markup begins. Since comments and CDATA
// openings flush it, one element's text can come in several data calls: "a<![CDATA[b]]>c</x>"
// reports "a" and then "bc".
void SimpleXMLReader::content() {
    for (;;) {
        appendText(value, '<', '&', MAX_DATA_SIZE);
        if (available() < 2) {
            // A lone '<' or '&' at the end waits for what follows it.
            return;
        }
        const char* p = cursor();
        if (*p == '&') {
            if (!decodeEntity(value, "Expecting content, element or comment"))
                return;
            continue;
        }

        if (is(p[1], NAME_START)) {
            beginElement();
            return;
        }
        for (const Literal& markup : {Literal("</", STATE_END_TAG_NAME), Literal("<!--", STATE_COMMENT),
                                      Literal("<![CDATA[", STATE_CDATA)}) {
            if (enter(markup) != MATCH_NO)
                return;
        }
        // A '<' that begins no markup is text.
        appendLimited(value, p, 1, MAX_DATA_SIZE);
    }
}

// Adds the raw bytes to value without decoding entities. The text is not reported at the
// terminator but joins whatever content follows it.
void SimpleXMLReader::cdata() {
    const size_t end = buf.find("]]>", bufPos);
    size_t stop = end;
    if (end == std::string::npos)
        stop = available() > 2 ? buf.size() - 2 : bufPos; // the tail may begin the terminator
    appendLimited(value, cursor(), stop - bufPos, MAX_DATA_SIZE);
    if (end != std::string::npos) {
        // appendLimited() has already moved bufPos onto the terminator, so only its three bytes
        // remain.
        bufPos += 3;
        state = STATE_CONTENT;
    }
}

// Needs at least one buffered byte, which the callers check. The character is kept in quote
// because the closing one may arrive in a later pass.
bool SimpleXMLReader::openQuote() {
    const char c = *cursor();
    if (!isQuote(c))
        return false;
    quote = c;
    ++bufPos;
    return true;
}

// Slots below attribCount belong to the current tag, and attribs never holds fewer than that. A
// new slot is taken from the spare ones before a fresh one is made.
void SimpleXMLReader::beginAttribute() {
    if (attribCount == MAX_ATTRIBUTES)
        fail("Buffer overflow");
    if (attribCount == attribs.size()) {
        if (spareAttribs.empty()) {
            attribs.emplace_back();
        } else {
            attribs.push_back(std::move(spareAttribs.back()));
            spareAttribs.pop_back();
        }
    }
    StringPair& slot = attribs[attribCount++];
    // The slot may hold an older attribute or strings that a receiver has moved out of; clearing
    // gives both a known state.
    slot.first.clear();
    slot.second.clear();
}

// After a tag with 5 attributes, one with 2 moves 3 slots aside, so the receiver can trust the
// size of the list.
void SimpleXMLReader::reportStartTag(bool simple) {
    // Hand over exactly this tag's attributes; the slots of a longer tag before it wait aside.
    while (attribs.size() > attribCount) {
        spareAttribs.push_back(std::move(attribs.back()));
        attribs.pop_back();
    }
    cb->startTag(currentName(), attribs, simple);
    attribCount = 0;
    // Follows the callback, because currentName() depends on depth. No end tag will come to lower
    // it for a self-closing element.
    if (simple)
        --depth;
}

void SimpleXMLReader::appendName(std::string& name) {
    const char* begin = cursor();
    const char* end = buf.data() + buf.size();
    const char* p = begin;
    while (p < end && is(*p, NAME_CHAR))
        ++p;
    appendLimited(name, begin, static_cast<size_t>(p - begin), MAX_NAME_SIZE);
}

void SimpleXMLReader::appendText(std::string& target, char stop1, char stop2, size_t maxSize) {
    const char* begin = cursor();
    appendLimited(target, begin, findEither(begin, available(), stop1, stop2), maxSize);
}

// The text must begin at the cursor, as bufPos moves by the number of bytes taken. With 1020 of
// 1024 used and 10 more to come, 4 are appended and the failure points behind them. Zero length
// passes even when the target is full.
void SimpleXMLReader::appendLimited(std::string& target, const char* text, size_t length,
                                    size_t maxSize) {
    // The comparison prevents an unsigned wrap: an entity can bring an attribute value one byte
    // above maxSize.
    const size_t room = target.size() < maxSize ? maxSize - target.size() : 0;
    if (length > room) {
        // Take what fits so that the failure is reported where the limit was crossed.
        target.append(text, room);
        bufPos += room;
        fail("Buffer overflow");
    }
    target.append(text, length);
    bufPos += length;
}

// Expects the cursor on '&'. Nothing is consumed until the entity is recognised whole, so a false
// result can simply be retried with more input.
bool SimpleXMLReader::decodeEntity(std::string& target, const char* failText) {
    if (target.size() > MAX_VALUE_SIZE)
        fail("Buffer overflow");
    // Seven bytes cover the longest named entity, 6, and the farthest digit looked at below, p[6].
    // A short one like "&lt;" also waits until enough bytes follow it.
    if (available() < 7)
        return false;

    const char* p = cursor();
    if (p[1] == '#') {
        // Numeric references are checked and consumed, but produce nothing.
        const bool hex = p[2] == 'x' || p[2] == 'X';
        const size_t first = hex ? 3 : 2;
        const size_t maxDigits = hex ? 4 : 5;
        size_t digits = 0;
        while (digits < maxDigits && isDigit(p[first + digits], hex))
            ++digits;
        const size_t terminator = first + digits;
        // With all digits used the terminator is at index 7: "&#x20AC;" has 8 bytes, so with 7
        // buffered it has to wait.
        if (terminator >= available())
            return false;
        if (digits > 0 && p[terminator] == ';') {
            bufPos += terminator + 1;
            return true;
        }
        fail(failText);
    }

    for (const auto& entity : namedEntities) {
        if (std::memcmp(p, entity.text, entity.length) == 0) {
            target += entity.replacement;
            bufPos += entity.length;
            return true;
        }
    }
    fail(failText);
}

// Works on a complete text in place. Without a foreign charset, the cheap ASCII test spares most
// plain texts the UTF-8 validation.
void SimpleXMLReader::convertText(std::string& text) {
    if (convertCharset) {
        text = Utf8::fromCharset(text, encoding);
        return;
    }
    if (isAscii(text) || Utf8::isValid(text))
        return;
    if (!(flags & FLAG_REPLACE_INVALID_UTF8))
        fail("Malformed UTF-8 data");
    text = Utf8::sanitize(text);
}

// Callers run this before moving past the markup, so a conversion failure is reported where that
// markup begins. Empty text causes no data call.
void SimpleXMLReader::flushData() {
    if (value.empty())
        return;
    convertText(value);
    cb->data(value);
    value.clear();
}

void SimpleXMLReader::fail(const char* text) const {
    failAt(pos + bufPos, text);
}

// Takes an absolute offset counted from 0, for tokens whose start lies behind the cursor; the
// message reads like "12: Expecting >".
void SimpleXMLReader::failAt(uint64_t position, const char* text) {
    throw SimpleXMLException(std::to_string(position) + ": " + text);
}

} // namespace vesk
