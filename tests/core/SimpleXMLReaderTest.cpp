/*
 * Checks which events the XML reader sends, which error texts and positions it gives, and where
 * its limits lie. A Recorder turns the callbacks into lines of text, and helpers feed it a
 * document as a stream in chunks or as separate strings, or return just the error, so that many
 * tests are tables of input and expected result. Positions in errors are byte offsets into the
 * document. The last test runs the reader from a receiver that owns its input file.
 */
#include <torvane/Exception.h>
#include <torvane/File.h>
#include <torvane/Streams.h>
#include <torvane/SimpleXMLReader.h>

#include "support/TempDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using vesk::FileException;
using vesk::InputStream;
using vesk::SimpleXMLException;
using vesk::SimpleXMLReader;
using vesk::StringPairList;

namespace {

// Writes each event as one line so that whole runs compare at a glance.
class Recorder : public SimpleXMLReader::CallBack {
public:
    // The brackets keep empty values, blanks and line breaks visible: <a k='1'/> becomes "start a
    // k=[1] /". The final slash marks an element closed by its own tag, for which no end event
    // follows.
    void startTag(const std::string& name, StringPairList& attribs, bool simple) override {
        std::string line = "start " + name;
        for (const auto& attrib : attribs)
            line += " " + attrib.first + "=[" + attrib.second + "]";
        if (simple)
            line += " /";
        events.push_back(line);
    }
    void data(const std::string& text) override { events.push_back("data [" + text + "]"); }
    void endTag(const std::string& name) override { events.push_back("end " + name); }

    std::vector<std::string> events;
};

// Hands out the text at most chunk bytes per read.
class ChunkedInputStream : public InputStream {
public:
    ChunkedInputStream(std::string text, size_t chunk) : text(std::move(text)), chunk(chunk) {}

    size_t read(void* buf, size_t& len) override {
        // len comes in as the room in the buffer and goes out as the number of bytes delivered.
        // position never passes the end of the text, so the subtraction cannot wrap; at the end it
        // gives 0, which tells the reader that the stream is over.
        len = std::min({len, chunk, text.size() - position});
        std::memcpy(buf, text.data() + position, len);
        position += len;
        return len;
    }

private:
    std::string text;
    size_t chunk;
    size_t position = 0;
};

// With the default chunk, a short document arrives in a single read. Exceptions pass through, and
// the events recorded up to then are lost with the recorder.
std::vector<std::string> parseStream(const std::string& xml, size_t chunk = 65536, int flags = 0) {
    Recorder recorder;
    SimpleXMLReader reader(&recorder, flags);
    ChunkedInputStream stream(xml, chunk);
    reader.parse(stream);
    return recorder.events;
}

// One reader takes the pieces in turn and has to accept each of them, even if it ends inside a tag
// or an entity.
std::vector<std::string> parseText(const std::vector<std::string>& pieces) {
    Recorder recorder;
    SimpleXMLReader reader(&recorder);
    for (const auto& piece : pieces)
        EXPECT_TRUE(reader.parse(piece));
    return recorder.events;
}

std::string streamError(const std::string& xml, int flags = 0) {
    try {
        parseStream(xml, 65536, flags);
    } catch (const SimpleXMLException& e) {
        return e.getError();
    }
    // A text no case expects, so input that is wrongly accepted shows up as a plain mismatch.
    return "no error";
}

// A start tag of a with this many empty attributes, all named b.
std::string manyAttributes(size_t count) {
    // manyAttributes(2) gives <a b='' b=''/>: two bytes, then five for each attribute.
    std::string xml = "<a";
    for (size_t i = 0; i < count; ++i)
        xml += " b=''";
    return xml + "/>";
}

// nested(2) gives <a><a></a></a>, so a document has twice as many events as levels.
std::string nested(size_t count) {
    std::string xml;
    for (size_t i = 0; i < count; ++i)
        xml += "<a>";
    for (size_t i = 0; i < count; ++i)
        xml += "</a>";
    return xml;
}

typedef std::vector<std::string> Events;

TEST(SimpleXMLReaderTest, DocumentsWithoutElementsGiveNoEvents) {
    // A byte order mark may stand between blanks and may be repeated. The last entry breaks off
    // inside the declaration and is no error either, unlike an end inside an element.
    for (const std::string xml : {"", "\xEF\xBB\xBF", " \r\n\xEF\xBB\xBF\t\xEF\xBB\xBF",
                                  "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>",
                                  "<?xml version='1.0'?>\r\n", "<?xml version="}) {
        EXPECT_EQ(parseStream(xml), Events()) << xml;
    }
}

TEST(SimpleXMLReaderTest, ReportsTagsTextAndAttributesInOrder) {
    // Entities stay within the text around them, while a comment splits it in two. A CDATA section
    // starts a new data event, but the text behind it joins that event: x, then "<b>&amp;y".
    // Numeric references are accepted and add nothing, so x&#65;y gives xy. A repeated attribute
    // is kept twice. Text after the last element is reported when a comment follows it and dropped
    // when the input just ends.
    const struct {
        std::string xml;
        Events events;
    } cases[] = {
        {"<a/>", {"start a /"}},
        {"<a></a>", {"start a", "end a"}},
        {"<a>\r\n\t<b>x</b>\r\n</a>",
         {"start a", "data [\r\n\t]", "start b", "data [x]", "end b", "data [\r\n]", "end a"}},
        {"<a>x&#65;y&lt;&#x4A;&gt;&amp;&apos;&quot;</a>", {"start a", "data [xy<>&'\"]", "end a"}},
        {"<a b='say \"hi\"' c=\"it's\"/>", {"start a b=[say \"hi\"] c=[it's] /"}},
        {"<a k='1' k = \"2\" l='&lt;&#9;\r\n>'/>", {"start a k=[1] k=[2] l=[<\r\n>] /"}},
        {"<a:b-c.d _e='' />", {"start a:b-c.d _e=[] /"}},
        {"<a>x<!-- note -- here -->y</a>", {"start a", "data [x]", "data [y]", "end a"}},
        {"<a>x<![CDATA[<b>&amp;]]>y</a>", {"start a", "data [x]", "data [<b>&amp;y]", "end a"}},
        {"<a>1 < 2 > 0 <!x</a>", {"start a", "data [1 < 2 > 0 <!x]", "end a"}},
        {"<a></ a\t>", {"start a", "end a"}},
        {"<?xml version='1.10'?><a/>", {"start a /"}},
        {"<?xml version='1." + std::string(200000, '0') + "'?><a/>", {"start a /"}},
        {"<!-- c --><a/>", {"start a /"}},
        {"<?xml version='1.0'?>\r\n<a/>", {"data [\r\n]", "start a /"}},
        {"<?xml version=\"1.0\"?><!DOCTYPE a><a/>", {"data [<!DOCTYPE a>]", "start a /"}},
        {"<a/><b/>", {"start a /", "start b /"}},
        {"<a/>trailing text", {"start a /"}},
        {"<a/>\r\n<!-- unterminated", {"start a /", "data [\r\n]"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseStream(c.xml), c.events) << c.xml;
}

TEST(SimpleXMLReaderTest, SplittingTheInputAnywhereChangesNothing) {
    // Collects places where a cut could mislead the reader: the byte order mark, entities, a
    // comment with inner hyphens, a CDATA section whose content "]]" looks like the start of its
    // own end, and a character of two bytes.
    const std::string xml =
        "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n"
        "<FileListing Version=\"1\" Base=\"/\">\r\n"
        "\t<Directory Name=\"a &amp; b\">\r\n"
        "\t\t<File Name=\"x&#233;.txt\" Size=\"12\" TTH=\"ABC\"/>\r\n"
        "\t</Directory>\r\n"
        "<!-- -- -->t&lt;<![CDATA[]]]]>\xC3\xA9</ FileListing >";
    const Events whole = parseStream(xml);
    // Makes sure that the reference itself is complete before the split runs are compared with it.
    // The line break behind the declaration counts as the first event.
    ASSERT_EQ(whole.size(), 12u);

    EXPECT_EQ(parseStream(xml, 1), whole);
    // Both ends are included, so the first and the last round hand in an empty piece. The
    // assertion stops at the first bad split, which its number names.
    for (size_t split = 0; split <= xml.size(); ++split)
        ASSERT_EQ(parseText({xml.substr(0, split), xml.substr(split)}), whole) << split;

    std::vector<std::string> bytes;
    for (char c : xml)
        bytes.emplace_back(1, c);
    // Byte by byte again, this time as separate strings and not through a stream.
    EXPECT_EQ(parseText(bytes), whole);
}

TEST(SimpleXMLReaderTest, MalformedInputFailsWithPositionAndText) {
    // The number is the offset at which the reader could not go on. In <a b c/> it is 5, where c
    // stands instead of the equals sign. A wrong end tag fails at its name: </b> at 5, but </ab>
    // at 6, because the a still matched. Malformed UTF-8 is reported once the text has been taken,
    // so the byte at 3 gives 4. With 33 levels, 32 tags of three bytes are accepted and the next
    // one fails at 96.
    const struct {
        std::string xml;
        std::string error;
    } cases[] = {
        {"x", "0: Expecting XML declaration, element or comment"},
        {"  <!DOCTYPE a><a/>", "2: Expecting XML declaration, element or comment"},
        {"<?pi x?><a/>", "0: Expecting XML declaration, element or comment"},
        {"</a>", "0: Expecting XML declaration, element or comment"},
        {"<?xml encoding='utf-8'?>", "6: Expecting version"},
        {"<?xml version '1.0'?>", "14: Expecting ="},
        {"<?xml version=1.0 ?>", "14: Expecting version number"},
        {"<?xml version='2.0'?>", "14: Expecting version number"},
        {"<?xml version='1.0\"?>", "14: Expecting version number"},
        {"<?xml version='1.0' foo?>", "20: Expecting encoding | standalone | ?>"},
        {"<?xml version='1.0' encoding:'x'?>", "28: Expecting ="},
        {"<?xml version='1.0' encoding=utf-8?>", "29: Expecting encoding name start"},
        {"<?xml version='1.0' encoding='a&b;c'?>", "31: Expecting encoding value"},
        {"<?xml version='1.0' encoding='utf-8' x?>", "37: Expecting standalone | ?>"},
        {"<?xml version='1.0' standalone?>", "30: Expecting ="},
        {"<?xml version='1.0' standalone='no'?>", "31: Expecting standalone=yes"},
        {"<?xml version='1.0' standalone=\"yes'?>", "31: Expecting standalone=yes"},
        {"<?xml version='1.0' standalone='yes' encoding='x'?>", "37: Expecting ?>"},
        {"<a!></a>", "2: Error while parsing element start"},
        {"<a =''/></a>", "3: Expecting attribute | /> | >"},
        {"<a b!/></a>", "4: Expecting attribute name"},
        {"<a b c/></a>", "5: Expecting attribute ="},
        {"<a b=c/></a>", "5: Expecting attribute value start"},
        {"<a b='&x;'></a>", "6: Expecting attribute value"},
        {"<a b='&#;x'></a>", "6: Expecting attribute value"},
        {"<a/ ></a>", "3: Expecting >"},
        {"<a></b>", "5: Expecting element end"},
        {"<a></ab>", "6: Expecting >"},
        {"<a></A>", "5: Expecting element end"},
        {"<a/></a>", "6: Expecting element end"},
        {"<a>&nbsp;</a>", "3: Expecting content, element or comment"},
        {"<a>&AMP;</a>", "3: Expecting content, element or comment"},
        {"<a>&amp</a>", "3: Expecting content, element or comment"},
        {"<a>&#123456;</a>", "3: Expecting content, element or comment"},
        {"<a>&#x12345;</a>", "3: Expecting content, element or comment"},
        {"<a>\xE9</a>", "4: Malformed UTF-8 data"},
        {"<a b='\xE9'/>", "7: Malformed UTF-8 data"},
        {"<a><b>", "6: Unexpected end of stream"},
        {"<a>x", "4: Unexpected end of stream"},
        {"<a", "2: Unexpected end of stream"},
        {"<a b='1'", "8: Unexpected end of stream"},
        {nested(33), "96: Max nesting exceeded"},
        {"<" + std::string(1025, 'n') + "/>", "1025: Buffer overflow"},
        {"<a b" + std::string(1024, 'n') + "=''/>", "1027: Buffer overflow"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(streamError(c.xml), c.error) << c.xml;
}

TEST(SimpleXMLReaderTest, LimitsAreTheLargestAccepted) {
    // 32 start and 32 end events; the test above shows that level 33 is refused.
    EXPECT_EQ(parseStream(nested(32)).size(), 64u);
    EXPECT_EQ(parseStream(manyAttributes(SimpleXMLReader::MAX_ATTRIBUTES)).size(), 1u);
    // Each kept attribute costs many times the five bytes of an empty one.
    EXPECT_EQ(streamError(manyAttributes(SimpleXMLReader::MAX_ATTRIBUTES + 1)),
              std::to_string(3 + 5 * SimpleXMLReader::MAX_ATTRIBUTES) + ": Buffer overflow");
    // The longest name accepted, for elements and attributes alike; 1025 characters overflow in
    // the table above.
    const std::string name(1024, 'n');
    EXPECT_EQ(parseStream("<" + name + " " + name + "=''/>"),
              Events{"start " + name + " " + name + "=[] /"});

    // Plain bytes fill an attribute value up to 0x18000, one entity may still follow.
    const std::string value(0x18000, 'v');
    // The value begins at offset 6 and 0x18000 is 98304, so one more plain byte fails at 6 + 98304
    // = 98310. An entity still fits there, but it takes five bytes of input, and whatever follows
    // it fails at 98315.
    EXPECT_EQ(parseStream("<a b='" + value + "'/>").size(), 1u);
    EXPECT_EQ(parseStream("<a b='" + value + "&amp;'/>").size(), 1u);
    EXPECT_EQ(streamError("<a b='" + value + "v'/>"), "98310: Buffer overflow");
    EXPECT_EQ(streamError("<a b='" + value + "&amp;v'/>"), "98315: Buffer overflow");
    EXPECT_EQ(streamError("<a b='" + value + "&amp;&amp;'/>"), "98315: Buffer overflow");

    // Character data takes one byte past 0x18000.
    EXPECT_EQ(parseStream("<a>" + value + "x</a>").size(), 3u);
    // Text begins at offset 3 and takes 98305 bytes, so the next one fails at 98308. In the CDATA
    // case twelve bytes come before the text, which gives 98317. Unlike in an attribute value, an
    // entity gets no extra room here.
    EXPECT_EQ(streamError("<a>" + value + "xy</a>"), "98308: Buffer overflow");
    EXPECT_EQ(streamError("<a><![CDATA[" + value + "xy]]></a>"), "98317: Buffer overflow");
    EXPECT_EQ(streamError("<a>" + value + "x&amp;</a>"), "98308: Buffer overflow");
}

TEST(SimpleXMLReaderTest, DeclaredEncodingIsConvertedToUtf8) {
    // The byte E9 is an accented e in this encoding and takes the two bytes C3 A9 in UTF-8.
    // Attribute values and text are both converted.
    const std::string latin1 = "<?xml version='1.0' encoding='ISO-8859-1'?><a b='\xE9'>\xE9</a>";
    EXPECT_EQ(parseStream(latin1), (Events{"start a b=[\xC3\xA9]", "data [\xC3\xA9]", "end a"}));
    EXPECT_EQ(parseStream("<?xml version='1.0' encoding='UTF-8'?><a>\xC3\xA9</a>"),
              (Events{"start a", "data [\xC3\xA9]", "end a"}));
    // With the flag, an invalid byte becomes an underscore instead of ending the parse.
    EXPECT_EQ(parseStream("<a b='x\xE9'>\xFFy</a>", 65536, SimpleXMLReader::FLAG_REPLACE_INVALID_UTF8),
              (Events{"start a b=[x_]", "data [_y]", "end a"}));
}

TEST(SimpleXMLReaderTest, Utf8SpelledWithoutHyphenIsValidatedAsUtf8) {
    for (const std::string name : {"utf8", "UTF8", "Utf-8"}) {
        const std::string declaration = "<?xml version='1.0' encoding='" + name + "'?>";
        EXPECT_EQ(parseStream(declaration + "<a b='\xC3\xA9'/>"), (Events{"start a b=[\xC3\xA9] /"})) << name;
        // Behind the declaration come the three bytes of <a> and the bad one, hence 4. In the
        // attribute case below it is six bytes up to the quote and two bad ones, hence 8. C0 AF is
        // an overlong form, which UTF-8 does not allow.
        EXPECT_EQ(streamError(declaration + "<a>\xE9</a>"), std::to_string(declaration.size() + 4) +
                                                               ": Malformed UTF-8 data") << name;
        EXPECT_EQ(streamError(declaration + "<a b='\xC0\xAF'/>"), std::to_string(declaration.size() + 8) +
                                                                       ": Malformed UTF-8 data") << name;
        EXPECT_EQ(parseStream(declaration + "<a>\xE9</a>", 65536, SimpleXMLReader::FLAG_REPLACE_INVALID_UTF8),
                  (Events{"start a", "data [_]", "end a"})) << name;
    }
}

TEST(SimpleXMLReaderTest, UnknownEncodingIsAParseError) {
    // Offset 30 is where the encoding's name begins, just behind its opening quote.
    EXPECT_EQ(streamError("<?xml version='1.0' encoding='x-no-such-charset'?><a b='c'>d</a>"),
              "30: Unsupported encoding");
    // The length is given because the literal contains a zero byte, where a plain conversion would
    // stop: 30 bytes up to the name, 7 for the name, 3 to close the declaration and 4 for <a/>.
    EXPECT_EQ(streamError(std::string("<?xml version='1.0' encoding='\0latin1'?><a/>", 44)), "30: Unsupported encoding");
}

TEST(SimpleXMLReaderTest, TextConvertedThroughAnotherUtf8NameIsValid) {
    // The bytes F4 90 80 80 stand for a value above U+10FFFF. They come out as four underscores
    // although no flag was passed, while the valid C3 A9 is kept.
    EXPECT_EQ(parseStream("<?xml version='1.0' encoding='ISO-10646/UTF8/'?><a b='\xF4\x90\x80\x80'>\xC3\xA9</a>"),
              (Events{"start a b=[____]", "data [\xC3\xA9]", "end a"}));
}

TEST(SimpleXMLReaderTest, StreamSizeLimit) {
    const std::string xml = "<a>text</a>";
    Recorder recorder;
    SimpleXMLReader exact(&recorder);
    ChunkedInputStream whole(xml, 4);
    // The document has 11 bytes, and a limit of exactly 11 is accepted.
    exact.parse(whole, xml.size());
    EXPECT_EQ(recorder.events.size(), 3u);

    SimpleXMLReader over(&recorder);
    ChunkedInputStream larger(xml, 4);
    try {
        // Reads of four bytes bring the total to 4, 8 and then 11, which passes the limit of 10.
        // Position 7 is the opening bracket of the end tag, the last of the first eight bytes.
        over.parse(larger, xml.size() - 1);
        FAIL() << "accepted a stream above the limit";
    } catch (const SimpleXMLException& e) {
        EXPECT_EQ(e.getError(), "7: Greater than maximum allowed size");
    }
}

TEST(SimpleXMLReaderTest, ReceiverExceptionsPassThroughUnchanged) {
    // Start events are still recorded by the base. <b/> causes no endTag call, so the exception
    // comes from </a>, after both starts were noted.
    struct Refusing : Recorder {
        void endTag(const std::string&) override { throw std::runtime_error("refused"); }
    } refusing;
    SimpleXMLReader reader(&refusing);
    try {
        reader.parse("<a><b/></a>");
        FAIL() << "the receiver's exception was lost";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "refused");
    }
    EXPECT_EQ(refusing.events, (Events{"start a", "start b /"}));
}

TEST(SimpleXMLReaderTest, GetAttribLooksFromTheHintAndWrapsAround) {
    const StringPairList attribs = {{"a", "1"}, {"b", "2"}, {"a", "3"}};
    // The hint is an index to start from. From 1, the search for a meets the third pair first;
    // from 2, the search for b wraps round to the second. A hint beyond the end, such as 99,
    // counts as the beginning, and a missing name gives an empty value.
    EXPECT_EQ(SimpleXMLReader::getAttrib(attribs, "a", 0), "1");
    EXPECT_EQ(SimpleXMLReader::getAttrib(attribs, "a", 1), "3");
    EXPECT_EQ(SimpleXMLReader::getAttrib(attribs, "b", 2), "2");
    EXPECT_EQ(SimpleXMLReader::getAttrib(attribs, "a", 99), "1");
    EXPECT_EQ(SimpleXMLReader::getAttrib(attribs, "c", 1), "");
    EXPECT_EQ(SimpleXMLReader::getAttrib(StringPairList(), "a", 0), "");
}

// A loader in the way the share cache uses one: the receiver runs a reader over its own file.
class FileLoader : public SimpleXMLReader::ThreadedCallBack {
public:
    using ThreadedCallBack::ThreadedCallBack;

    void startTag(const std::string& name, StringPairList&, bool) override { names.push_back(name); }

    void load() {
        // The reader lasts for this one call, with the loader itself as receiver; the file comes
        // from the base class.
        SimpleXMLReader reader(this);
        reader.parse(*file);
    }
    int64_t size() const { return fileSize; }

    std::vector<std::string> names;
};

TEST(SimpleXMLReaderTest, ThreadedCallBackReadsItsOwnFile) {
    vesk::test::TempDirectory dir;
    const std::string xml = "<Share>\r\n<Directory Name='a'><File/></Directory></Share>\r\n";
    dir.write("cache.xml", xml);

    FileLoader loader(dir.file("cache.xml"));
    // The size is known before load(), as soon as the constructor has opened the file.
    EXPECT_EQ(loader.size(), static_cast<int64_t>(xml.size()));
    loader.load();
    EXPECT_EQ(loader.names, (std::vector<std::string>{"Share", "Directory", "File"}));

    // A missing file fails in the constructor, so no loader exists without its file.
    EXPECT_THROW(FileLoader(dir.file("missing.xml")), FileException);
}

} // namespace
