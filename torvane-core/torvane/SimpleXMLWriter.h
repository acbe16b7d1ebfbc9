#ifndef TORVANE_SIMPLEXMLWRITER_H
#define TORVANE_SIMPLEXMLWRITER_H

#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// Writes XML text in the layout of SimpleXML's documents (a tab per level, CR LF after every
// line, values and texts escaped) straight into the caller's string, so that a large file is
// built in one buffer without a tree in between. The string must outlive the writer.
//
// As it writes, it notes the first thing SimpleXMLReader would not read back as written: a name
// outside the reader's grammar, a value, text or count of attributes beyond its limits, deeper
// nesting than it takes, a second document element. Checking while writing spares a settings save
// a read of its text.
class SimpleXMLWriter {
public:
    // indent is the depth, in tabs, of the first element.
    explicit SimpleXMLWriter(std::string& out, int indent = 0) : out(out), indent(indent) {}

    // Opens an element inside the open one. Attributes and a text may follow until a child opens.
    // Misuse (a child inside a text, an attribute after a child, an end with nothing open) throws
    // SimpleXMLException.
    void startTag(std::string_view name);
    void addAttrib(std::string_view name, std::string_view value);
    // The text of the element just opened; an element with a text takes no children.
    void addData(std::string_view text);
    void endTag();
    // An element holding only a text.
    void addTag(std::string_view name, std::string_view data);

    // One document element was written whole and nothing was noted, so the text reads back as written.
    bool isReadable() const noexcept { return problem.empty() && documentElements == 1 && openNames.empty(); }
    // Why the text would not read back; empty when it would.
    std::string getProblem() const;

    static void appendEscaped(std::string& out, std::string_view text, bool attribute);
    // name="value", after a space.
    static void appendAttrib(std::string& out, std::string_view name, std::string_view value);
    // The text cut, between characters, to what an attribute reads back: for texts that hubs and
    // peers choose, which would otherwise fail every save of the file that holds them.
    static std::string cutToAttribute(const std::string& text);

private:
    void closeStartTag();
    void appendIndent(size_t depth);
    void checkName(std::string_view name);
    void note(std::string text);

    std::string& out;
    int indent;
    std::vector<std::string> openNames; // innermost last
    bool startTagOpen = false;          // the innermost start tag still takes attributes
    bool dataWritten = false;           // the innermost element holds a text
    size_t attributeCount = 0;          // of the innermost start tag
    size_t documentElements = 0;
    std::string problem;
};

} // namespace vesk

#endif
