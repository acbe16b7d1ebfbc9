/*
 * Exercises SimpleXML as a tree with a cursor: tags are added or found at the cursor's level,
 * stepIn and stepUp move between levels, and attributes and data belong to the tag last added or
 * found. Text from toXML is put back through fromXML to show that nothing is lost on the way.
 * Failing calls go through errorOf, so a test can compare the exact message, which for syntax
 * errors starts with a position in the input.
 */
#include <torvane/Exception.h>
#include <torvane/SimpleXML.h>

#include <gtest/gtest.h>

#include <string>

using vesk::SimpleXML;
using vesk::SimpleXMLException;
using vesk::SimpleXMLReader;

namespace {

// Other exception types pass through and fail the test. When nothing is thrown the result is a
// text too, so a failed comparison shows both sides readably.
template <typename F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch (const SimpleXMLException& e) {
        return e.getError();
    }
    return "no error";
}

// A settings-like document built through the cursor.
void buildSettings(SimpleXML& xml) {
    // addTag makes the new tag the current child, which is why each addChildAttrib follows its tag
    // directly and stepIn enters the tag just added.
    xml.addTag("Settings");
    xml.addChildAttrib("Version", "2");
    xml.stepIn();
    xml.addTag("Language", "en");
    xml.addChildAttrib("Type", "string");
    xml.addTag("Nick", "a<b & c>'d\"");
    xml.addChildAttrib("Note", "line\r\nbreak & \"quote\" 'apos' <tag>\t");
    xml.addTag("Empty");
    xml.addChildAttrib("Flag", "1");
    xml.addTag("Group");
    xml.stepIn();
    xml.addTag("Item", "\xC3\xA9t\xC3\xA9");
    // Two steps up, out of Group and then out of Settings, leave the cursor at the level it
    // started from.
    xml.stepUp();
    xml.stepUp();
}

TEST(SimpleXMLTest, WritesIndentedTagsWithCrLf) {
    SimpleXML xml;
    xml.addTag("Settings");
    xml.stepIn();
    xml.addTag("Language", "en");
    xml.addChildAttrib("Type", "string");
    xml.addTag("Empty");
    xml.addChildAttrib("Note", "two\nlines & \"more\"");
    xml.addTag("Bare");
    // The cursor is still inside Settings here; toXML writes the whole document from the root
    // regardless.
    EXPECT_EQ(xml.toXML(),
              "<Settings>\r\n"
              "\t<Language Type=\"string\">en</Language>\r\n"
              "\t<Empty Note=\"two\nlines &amp; &quot;more&quot;\"/>\r\n"
              "\t<Bare/>\r\n"
              "</Settings>\r\n");
    EXPECT_EQ(SimpleXML().toXML(), "");
    EXPECT_EQ(SimpleXML::utf8Header.size(), 57u);
}

TEST(SimpleXMLTest, RoundTripKeepsNamesAttributesAndData) {
    SimpleXML built;
    buildSettings(built);
    const std::string text = built.toXML();

    SimpleXML read;
    read.fromXML(SimpleXML::utf8Header + text);
    // toXML leaves the header out, so the comparison is with the bare text and not with what was
    // read.
    EXPECT_EQ(read.toXML(), text);

    // After fromXML the cursor stands above the document element, which has to be found before
    // stepIn can enter it.
    ASSERT_TRUE(read.findChild("Settings"));
    EXPECT_EQ(read.getChildAttrib("Version"), "2");
    read.stepIn();
    ASSERT_TRUE(read.findChild("Nick"));
    EXPECT_EQ(read.getChildData(), "a<b & c>'d\"");
    // A line break in the attribute value comes back unchanged, where the XML standard's
    // normalisation would turn it into a space.
    EXPECT_EQ(read.getChildAttrib("Note"), "line\r\nbreak & \"quote\" 'apos' <tag>\t");
    EXPECT_EQ(read.getChildAttrib("Missing", "default"), "default");
    ASSERT_TRUE(read.findChild("Group"));
    read.stepIn();
    ASSERT_TRUE(read.findChild("Item"));
    EXPECT_EQ(read.getChildData(), "\xC3\xA9t\xC3\xA9");
}

TEST(SimpleXMLTest, FromXmlTakesExactlyOneDocumentElement) {
    SimpleXML xml;
    xml.fromXML("<?xml version='1.0'?><a/>");
    EXPECT_EQ(xml.toXML(), "<a/>\r\n");
    ASSERT_TRUE(xml.findChild("a"));
    EXPECT_EQ(xml.getChildData(), "");

    const std::string multiple = "Invalid XML file, missing or multiple root tags";
    EXPECT_EQ(errorOf([&] { xml.fromXML("<a/><b/>"); }), multiple);
    EXPECT_EQ(errorOf([&] { xml.fromXML("just text"); }), "0: Expecting XML declaration, element or comment");
    // Text after the declaration gets the root tag message, while the same kind of text at the
    // very start is a syntax error with a position.
    EXPECT_EQ(errorOf([&] { xml.fromXML("<?xml version='1.0'?>no element"); }), multiple);
    EXPECT_EQ(errorOf([&] { xml.fromXML(""); }), multiple);
    // Position 5 is the b of the wrong end tag: <a> takes 0 to 2 and </ takes 3 and 4.
    EXPECT_EQ(errorOf([&] { xml.fromXML("<a></b>"); }), "5: Expecting element end");
}

TEST(SimpleXMLTest, TruncatedDocumentIsRejected) {
    SimpleXML built;
    buildSettings(built);
    const std::string text = SimpleXML::utf8Header + built.toXML();
    // Counts up to and including the last bracket. The CRLF behind it is not needed for a complete
    // document, so cutting it off must not fail.
    const size_t complete = text.rfind('>') + 1;

    EXPECT_EQ(errorOf([] { SimpleXML().fromXML("<a><b>"); }), "6: Unexpected end of stream");
    // Each shorter prefix lacks at least the final bracket of the document element, including
    // length 0 and cuts inside the header.
    for (size_t length = 0; length < complete; ++length) {
        SimpleXML xml;
        EXPECT_THROW(xml.fromXML(text.substr(0, length)), SimpleXMLException) << length;
    }
    SimpleXML xml;
    EXPECT_NO_THROW(xml.fromXML(text.substr(0, complete)));
}

TEST(SimpleXMLTest, FailedParseLeavesAUsableCursor) {
    SimpleXML xml;
    xml.fromXML("<a><b><c/></b></a>");
    ASSERT_TRUE(xml.findChild("a"));
    xml.stepIn();
    ASSERT_TRUE(xml.findChild("b"));
    xml.stepIn();

    // The cursor stands two levels down when its tree is replaced. Had it stayed there, c might
    // still be found and stepUp would succeed; both checks below show it back at the top.
    EXPECT_THROW(xml.fromXML("<a><b>"), SimpleXMLException);
    EXPECT_FALSE(xml.findChild("c"));
    EXPECT_EQ(errorOf([&] { xml.stepUp(); }), "Already at lowest level");
}

TEST(SimpleXMLTest, InvalidUtf8IsRepairedOnlyWithTheFlag) {
    SimpleXML xml;
    EXPECT_EQ(errorOf([&] { xml.fromXML("<a>\xFF</a>"); }), "4: Malformed UTF-8 data");
    // Each bad byte becomes one underscore, in attribute values as well as in data.
    xml.fromXML("<a b='\xFF'>x\xFF</a>", SimpleXMLReader::FLAG_REPLACE_INVALID_UTF8);
    ASSERT_TRUE(xml.findChild("a"));
    EXPECT_EQ(xml.getChildData(), "x_");
    EXPECT_EQ(xml.getChildAttrib("b"), "_");
}

TEST(SimpleXMLTest, BuildingRules) {
    SimpleXML xml;
    EXPECT_EQ(errorOf([&] { xml.addTag(""); }), "Empty tag names not allowed");
    EXPECT_EQ(errorOf([&] { xml.stepUp(); }), "Already at lowest level");
    xml.addTag("a");
    EXPECT_EQ(errorOf([&] { xml.addTag("b"); }), "Only one root tag allowed");
    // The refused b has left a as the current child, so this enters a.
    xml.stepIn();
    xml.addTag("b");
    xml.addChildAttrib("k", "1");
    // A repeated attribute name is kept, not overwritten: both are written out, and a lookup gives
    // the first.
    xml.addChildAttrib("k", "2");
    EXPECT_EQ(xml.getChildAttrib("k"), "1");
    EXPECT_EQ(xml.toXML(), "<a>\r\n\t<b k=\"1\" k=\"2\"/>\r\n</a>\r\n");
}

TEST(SimpleXMLTest, FindChildWalksForwardUntilReset) {
    SimpleXML xml;
    xml.fromXML("<r><x n='1'/><y/><x n='2'><z/></x><x n='3'/></r>");
    ASSERT_TRUE(xml.findChild("r"));
    xml.stepIn();

    ASSERT_TRUE(xml.findChild("x"));
    EXPECT_EQ(xml.getChildAttrib("n"), "1");
    ASSERT_TRUE(xml.findChild("x"));
    EXPECT_EQ(xml.getChildAttrib("n"), "2");

    // Visiting the children of the second x must not disturb the search on the outer level, which
    // goes on to the third x after stepUp.
    xml.stepIn();
    ASSERT_TRUE(xml.findChild("z"));
    xml.stepUp();
    ASSERT_TRUE(xml.findChild("x"));
    EXPECT_EQ(xml.getChildAttrib("n"), "3");

    // y stands before the cursor; once a search failed, every search fails until a reset.
    EXPECT_FALSE(xml.findChild("y"));
    EXPECT_FALSE(xml.findChild("x"));
    xml.resetCurrentChild();
    EXPECT_TRUE(xml.findChild("y"));
}

TEST(SimpleXMLTest, ReaderDataOfParentsIsNotWrittenBack) {
    SimpleXML xml;
    xml.fromXML("<a>\r\n  text <b>x</b> more\r\n</a>");
    // Because a has a child, its own text and white space are dropped and the indentation is made
    // anew.
    EXPECT_EQ(xml.toXML(), "<a>\r\n\t<b>x</b>\r\n</a>\r\n");
}

TEST(SimpleXMLTest, EscapeReplacesOnlyItsSet) {
    // Quotes and apostrophes are replaced in attributes only. An ampersand is replaced even where
    // it starts an entity, so escaping a text twice changes it twice.
    const struct {
        std::string text;
        bool attribute;
        std::string escaped;
    } cases[] = {
        {"<a & 'b'>", false, "&lt;a &amp; 'b'&gt;"},
        {"<a & 'b'>", true, "&lt;a &amp; &apos;b&apos;&gt;"},
        {"\"q\"", false, "\"q\""},
        {"\"q\"", true, "&quot;q&quot;"},
        {"&amp;", false, "&amp;amp;"},
        {"plain \r\n\t\x01\xC3\xA9", true, "plain \r\n\t\x01\xC3\xA9"},
        {"", true, ""},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        SimpleXML::escape(text, c.attribute);
        EXPECT_EQ(text, c.escaped) << c.text;
        // needsEscape has to be true exactly when escape would change the text.
        EXPECT_EQ(SimpleXML::needsEscape(c.text, c.attribute), c.text != c.escaped) << c.text;
    }
}

} // namespace
