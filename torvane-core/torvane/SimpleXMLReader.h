#ifndef TORVANE_SIMPLEXMLREADER_H
#define TORVANE_SIMPLEXMLREADER_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk {

class File;
class InputStream;

typedef std::pair<std::string, std::string> StringPair;
typedef std::vector<StringPair> StringPairList;

// The one XML parser of the core: checks a small XML grammar and reports start tags, text
// and end tags to a receiver as it goes, without building a tree. Input may come from a
// stream or be handed over piece by piece; either way only the unconsumed tail is buffered.
class SimpleXMLReader {
public:
    class CallBack {
    public:
        CallBack() = default;
        CallBack(const CallBack&) = delete;
        CallBack& operator=(const CallBack&) = delete;
        virtual ~CallBack() = default;

        // The name and the attributes live in the reader's buffers and are only valid during
        // the call; a receiver may take values out of the list instead of copying them.
        // No endTag follows a simple (self-closing) tag.
        virtual void startTag(const std::string& name, StringPairList& attribs, bool simple) = 0;
        virtual void data(const std::string& text);
        virtual void endTag(const std::string& name) = 0;
    };

    // A receiver that owns the file it is to be fed from.
    class ThreadedCallBack : public CallBack {
    public:
        // Throws FileException when the file cannot be opened.
        explicit ThreadedCallBack(const std::string& path);
        ~ThreadedCallBack() override;

        void startTag(const std::string& name, StringPairList& attribs, bool simple) override;
        void endTag(const std::string& name) override;

    protected:
        std::unique_ptr<File> file;
        int64_t fileSize; // -1 when unknown
        std::string path;
    };

    enum Flags {
        // Invalid UTF-8 in text is repaired instead of rejected.
        FLAG_REPLACE_INVALID_UTF8 = 0x01
    };

    // The longest text an element may hold, counted after entities are decoded; a longer one fails
    // the parse. Writers of files that this reader takes back keep their texts within it.
    static constexpr size_t MAX_TEXT_SIZE = 0x18001;
    // Plain bytes fill an attribute value up to this; one more is taken only when written as an entity.
    static constexpr size_t MAX_ATTRIBUTE_SIZE = MAX_TEXT_SIZE - 1;
    static constexpr size_t MAX_NAME_SIZE = 1024;
    // Open elements at most, the document element included.
    static constexpr size_t MAX_NESTING = 32;
    // Attributes of one start tag at most: each one kept costs many times the few bytes it takes
    // to write, so a tag of endless empty ones would take far more memory than the stream is long.
    static constexpr size_t MAX_ATTRIBUTES = 1024;

    // An element or attribute name as the reader takes it.
    static bool isName(std::string_view name) noexcept;

    explicit SimpleXMLReader(CallBack* callback, int flags = 0);
    virtual ~SimpleXMLReader();

    SimpleXMLReader(const SimpleXMLReader&) = delete;
    SimpleXMLReader& operator=(const SimpleXMLReader&) = delete;

    // Parses the whole stream; fails when it ends inside an element or, with a maxSize other
    // than 0, when it holds more than maxSize bytes.
    void parse(InputStream& stream, size_t maxSize = 0);
    // Parses as much of the text handed over so far as is complete; never detects the end
    // of the document, which the caller checks.
    bool parse(const std::string& text);

    // The value of an attribute, looked for first at the index where it is usually written.
    static const std::string& getAttrib(const StringPairList& attribs, const std::string& name,
                                        size_t hint);

private:
    enum ParseState {
        STATE_START,
        STATE_DECL_VERSION,
        STATE_DECL_VERSION_EQ,
        STATE_DECL_VERSION_NUM,
        STATE_DECL_VERSION_DIGITS,
        STATE_DECL_AFTER_VERSION,
        STATE_DECL_ENCODING_EQ,
        STATE_DECL_ENCODING_QUOTE,
        STATE_DECL_ENCODING_VALUE,
        STATE_DECL_AFTER_ENCODING,
        STATE_DECL_STANDALONE_EQ,
        STATE_DECL_STANDALONE_VALUE,
        STATE_DECL_END,
        STATE_ELEMENT_NAME,
        STATE_TAG_BODY,
        STATE_ATTRIB_NAME,
        STATE_ATTRIB_EQ,
        STATE_ATTRIB_QUOTE,
        STATE_ATTRIB_VALUE,
        STATE_SIMPLE_TAG_END,
        STATE_END_TAG_NAME,
        STATE_END_TAG_CLOSE,
        STATE_COMMENT,
        STATE_CONTENT,
        STATE_CDATA
    };

    enum Match { MATCH_NO, MATCH_PARTIAL, MATCH_YES };

    struct Literal {
        template <size_t N>
        Literal(const char (&text)[N], ParseState next) : text(text), length(N - 1), next(next) {}

        const char* text;
        size_t length;
        ParseState next;
    };

    void process();
    void step();

    void start();
    void versionNumber();
    void versionDigits();
    void encodingQuote();
    void encodingValue();
    void useEncoding();
    void elementName();
    void tagBody();
    void attribName();
    void attribQuote();
    void attribValue();
    void simpleTagEnd();
    void endTagName();
    void endTagClose();
    void comment();
    void content();
    void cdata();

    void literals(std::initializer_list<Literal> alternatives, const char* failText);
    Match match(const char* text, size_t length) const;
    template <size_t N>
    Match match(const char (&text)[N]) const {
        return match(text, N - 1);
    }
    // Leaves the content for the markup when its opening is buffered whole.
    Match enter(const Literal& markup);
    void skipSpaceOrFail(const char* failText);
    void beginElement();
    void beginAttribute();
    void appendName(std::string& name);
    void appendText(std::string& target, char stop1, char stop2, size_t maxSize);
    void appendLimited(std::string& target, const char* text, size_t length, size_t maxSize);
    // False while the entity is not yet wholly buffered.
    bool decodeEntity(std::string& target, const char* failText);
    bool openQuote();
    void convertText(std::string& text);
    void flushData();
    void reportStartTag(bool simple);
    [[noreturn]] void fail(const char* text) const;
    [[noreturn]] static void failAt(uint64_t position, const char* text);

    size_t available() const { return buf.size() - bufPos; }
    const char* cursor() const { return buf.data() + bufPos; }
    std::string& currentName() { return elements[depth - 1]; }
    StringPair& currentAttrib() { return attribs[attribCount - 1]; }

    std::string buf;
    size_t bufPos = 0;
    uint64_t pos = 0; // bytes consumed before the start of buf

    // Slots of the list are reused from tag to tag with their storage, so that reading a tag
    // allocates nothing; attribCount of them belong to the tag being read.
    StringPairList attribs;
    size_t attribCount = 0;
    StringPairList spareAttribs;
    std::string value;

    CallBack* cb;
    std::string encoding;
    bool convertCharset = false;
    char quote = 0;
    uint64_t tokenStart = 0; // where a token read in several steps began

    ParseState state = STATE_START;
    // Open element names, innermost at depth - 1; slots past depth keep their storage.
    std::vector<std::string> elements;
    size_t depth = 0;
    int flags;
};

} // namespace vesk

#endif
