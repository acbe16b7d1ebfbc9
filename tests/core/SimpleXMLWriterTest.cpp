/*
 * Checks SimpleXMLWriter, which writes XML into a string as it is called, against the SimpleXML
 * tree that later loads such text. Small builder functions each return a Write, a piece of writing
 * that a test runs on a fresh writer. The resulting text is loaded again, and the outcome has to
 * match what the writer says through isReadable and getProblem. Content the loader would not give
 * back is only noted by the writer, whereas calls in an impossible order throw: attributes come
 * before text or children, and an end needs an open element.
 */
#include <torvane/Exception.h>
#include <torvane/SimpleXML.h>
#include <torvane/SimpleXMLReader.h>
#include <torvane/SimpleXMLWriter.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vesk {
namespace {

using Write = std::function<void(SimpleXMLWriter&)>;

// Both limits are the reader's own, so the cases below stay at its edges when a limit changes.
const size_t TEXT = SimpleXMLReader::MAX_TEXT_SIZE;
const size_t ATTRIBUTE = SimpleXMLReader::MAX_ATTRIBUTE_SIZE;

// The writer is given the string at construction and fills it while the write runs; the string is
// declared first so that it outlives the writer.
std::string written(const Write& write) {
    std::string text;
    SimpleXMLWriter writer(text);
    write(writer);
    return text;
}

// What the settings loader makes of the text: it reads it, and the tree it reads writes the same text.
bool readsBackAsWritten(const std::string& text) {
    // Text can fail in two ways: the reader throws, or it loads but the tree writes something
    // different. The second would be a silent change of the saved data, so both count as
    // unreadable.
    SimpleXML read;
    try {
        read.fromXML(SimpleXML::utf8Header + text, SimpleXMLReader::FLAG_REPLACE_INVALID_UTF8);
    } catch (const SimpleXMLException&) {
        return false;
    }
    return read.toXML() == text;
}

// The name is captured by value because the returned function runs later, when the temporary
// string passed in is gone.
Write elementNamed(const std::string& name) {
    return [name](SimpleXMLWriter& xml) {
        xml.startTag("Root");
        xml.startTag(name);
        xml.endTag();
        xml.endTag();
    };
}

Write attributeNamed(const std::string& name) {
    return [name](SimpleXMLWriter& xml) {
        xml.startTag("Root");
        xml.addAttrib(name, "v");
        xml.endTag();
    };
}

Write attributeValued(const std::string& value) {
    return [value](SimpleXMLWriter& xml) {
        xml.startTag("Root");
        xml.addAttrib("Value", value);
        xml.endTag();
    };
}

// The same name is used for each attribute. The reader takes repeated names, so the count is the
// one thing that varies.
Write attributes(size_t count) {
    return [count](SimpleXMLWriter& xml) {
        xml.startTag("Root");
        for (size_t i = 0; i < count; ++i)
            xml.addAttrib("A", "");
        xml.endTag();
    };
}

Write texted(const std::string& data) {
    return [data](SimpleXMLWriter& xml) {
        xml.startTag("Root");
        xml.addTag("Item", data);
        xml.endTag();
    };
}

// The outermost element counts as one level, so nested(1) is a lone document element.
Write nested(size_t depth) {
    return [depth](SimpleXMLWriter& xml) {
        for (size_t i = 0; i < depth; ++i)
            xml.startTag("E");
        for (size_t i = 0; i < depth; ++i)
            xml.endTag();
    };
}

TEST(SimpleXMLWriterTest, WritesTheLayoutOfTheTreeDocuments) {
    // The same document is built twice, once with the tree and once with the writer, and both must
    // give the same bytes.
    SimpleXML tree;
    tree.addTag("Settings");
    tree.addChildAttrib("Version", "2");
    tree.stepIn();
    tree.addTag("Language", "en & <fr>");
    tree.addChildAttrib("Type", "a'b\"c<d>&");
    tree.addTag("Empty");
    tree.addTag("Group");
    tree.stepIn();
    tree.addTag("Item", "x");
    tree.stepUp();
    tree.stepUp();

    const auto text = written([](SimpleXMLWriter& xml) {
        xml.startTag("Settings");
        xml.addAttrib("Version", "2");
        // An element with both an attribute and text is written in three steps, in this order,
        // since addTag takes just a name and data.
        xml.startTag("Language");
        xml.addAttrib("Type", "a'b\"c<d>&");
        xml.addData("en & <fr>");
        xml.endTag();
        // Empty data gives the short form <Empty/>, as the tree does for a tag added without data.
        xml.addTag("Empty", "");
        xml.startTag("Group");
        xml.addTag("Item", "x");
        xml.endTag();
        xml.endTag();
    });
    EXPECT_EQ(text, "<Settings Version=\"2\">\r\n"
                    "\t<Language Type=\"a&apos;b&quot;c&lt;d&gt;&amp;\">en &amp; &lt;fr&gt;</Language>\r\n"
                    "\t<Empty/>\r\n"
                    "\t<Group>\r\n"
                    "\t\t<Item>x</Item>\r\n"
                    "\t</Group>\r\n"
                    "</Settings>\r\n");
    // The literal above pins the layout itself; this comparison alone would miss a change made to
    // both sides.
    EXPECT_EQ(text, tree.toXML());
}

// The writer's verdict must be the loader's: a save it lets through loads as it was written, and
// one it stops would not have.
TEST(SimpleXMLWriterTest, NotesExactlyWhatWouldNotReadBackAsWritten) {
    // Exactly as long as the limit, so that each appended character goes over it by one.
    const std::string plain(ATTRIBUTE, 'a');
    // The table holds no expected verdicts: the loader's behaviour supplies them. Lengths are
    // meant before escaping. For example, plain without its first letter plus "&a" is the limit -
    // 1 + 2, one over, although the ampersand is written as five characters.
    const struct {
        const char* what;
        Write write;
    } cases[] = {
        {"element name of one letter", elementNamed("a")},
        {"element name of every name character", elementNamed("_x-1.2:Z")},
        {"element name of the longest length", elementNamed(std::string(SimpleXMLReader::MAX_NAME_SIZE, 'n'))},
        {"element name one longer", elementNamed(std::string(SimpleXMLReader::MAX_NAME_SIZE + 1, 'n'))},
        {"element name starting with a digit", elementNamed("1a")},
        {"element name with a space", elementNamed("a b")},
        {"element name with a bracket", elementNamed("a<b")},
        {"element name outside ASCII", elementNamed("\xC3\xA9")},
        {"empty element name", elementNamed("")},
        {"attribute name starting with a dot", attributeNamed(".a")},
        {"attribute name with an equals sign", attributeNamed("a=b")},
        {"empty attribute name", attributeNamed("")},
        {"attribute value of the longest plain length", attributeValued(plain)},
        {"attribute value one longer", attributeValued(plain + "a")},
        {"attribute value one longer through an entity", attributeValued(plain + "&")},
        {"attribute value one longer, an entity before the end", attributeValued(plain.substr(1) + "&a")},
        {"attribute value two longer through entities", attributeValued(plain + "&&")},
        {"attributes of the most", attributes(SimpleXMLReader::MAX_ATTRIBUTES)},
        {"one attribute more", attributes(SimpleXMLReader::MAX_ATTRIBUTES + 1)},
        {"text of the longest length", texted(std::string(TEXT, 't'))},
        {"text of the longest length through an entity", texted(std::string(TEXT - 1, 't') + "<")},
        {"text one longer", texted(std::string(TEXT + 1, 't'))},
        {"text one longer through an entity", texted(std::string(TEXT, 't') + "&")},
        {"nesting of the deepest", nested(SimpleXMLReader::MAX_NESTING)},
        {"nesting one deeper", nested(SimpleXMLReader::MAX_NESTING + 1)},
        {"two document elements", [](SimpleXMLWriter& xml) { xml.addTag("A", ""); xml.addTag("B", ""); }},
        {"no document element", [](SimpleXMLWriter&) {}},
        {"an element left open", [](SimpleXMLWriter& xml) { xml.startTag("Root"); xml.addTag("A", "x"); }},
    };
    for (const auto& c : cases) {
        std::string text;
        SimpleXMLWriter writer(text);
        // No element is closed on the write's behalf, so the case that leaves Root open is judged
        // on the unfinished text.
        c.write(writer);
        const bool readable = readsBackAsWritten(text);
        // Both answers of the writer are held to the same result: a problem text must be there
        // exactly when the text is not readable.
        EXPECT_EQ(writer.isReadable(), readable) << c.what;
        EXPECT_EQ(writer.getProblem().empty(), readable) << c.what << ": " << writer.getProblem();
    }
}

// This cannot be a row of the table above: the load succeeds, but the repair replaces the broken
// byte, so the text does not come back as it was written.
TEST(SimpleXMLWriterTest, BrokenUtf8IsLeftToTheLoaderToRepair) {
    std::string text;
    SimpleXMLWriter writer(text);
    texted("caf\xC3")(writer);
    EXPECT_TRUE(writer.isReadable());
    SimpleXML read;
    EXPECT_NO_THROW(read.fromXML(SimpleXML::utf8Header + text, SimpleXMLReader::FLAG_REPLACE_INVALID_UTF8));
}

TEST(SimpleXMLWriterTest, MisuseThrows) {
    // In each entry the last call is the one out of order. addTag closes its own element, so an
    // endTag right after a lone addTag finds nothing open.
    const std::vector<std::pair<const char*, Write>> misuses = {
        {"attribute after a child",
         [](SimpleXMLWriter& xml) { xml.startTag("A"); xml.addTag("B", ""); xml.addAttrib("c", "d"); }},
        {"child inside a text",
         [](SimpleXMLWriter& xml) { xml.startTag("A"); xml.addData("x"); xml.startTag("B"); }},
        {"second text", [](SimpleXMLWriter& xml) { xml.startTag("A"); xml.addData("x"); xml.addData("y"); }},
        {"attribute after the text", [](SimpleXMLWriter& xml) { xml.startTag("A"); xml.addData("x"); xml.addAttrib("c", "d"); }},
        {"end with nothing open", [](SimpleXMLWriter& xml) { xml.addTag("A", ""); xml.endTag(); }},
        {"attribute with nothing open", [](SimpleXMLWriter& xml) { xml.addAttrib("c", "d"); }},
    };
    for (const auto& [what, misuse] : misuses) {
        std::string text;
        // Each misuse gets its own writer, so the state left by one exception cannot affect the
        // next.
        SimpleXMLWriter writer(text);
        EXPECT_THROW(misuse(writer), SimpleXMLException) << what;
    }
}

} // namespace
} // namespace vesk
