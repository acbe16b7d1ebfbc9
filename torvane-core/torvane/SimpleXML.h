#ifndef TORVANE_SIMPLEXML_H
#define TORVANE_SIMPLEXML_H

#include "SimpleXMLReader.h"

#include <memory>
#include <string>
#include <vector>

namespace vesk {

class OutputStream;

// A small XML document held in memory, walked and built through a cursor: a current tag
// and, below it, a selected child. Configuration-type files are read and written with it.
class SimpleXML {
public:
    static const std::string utf8Header;

    class Tag {
    public:
        typedef std::vector<std::unique_ptr<Tag>> List;

        Tag(const std::string& name, const StringPairList& attribs, Tag* parent,
            const std::string& data = std::string());

        Tag(const Tag&) = delete;
        Tag& operator=(const Tag&) = delete;

        std::string getAttribute(const std::string& name,
                                 const std::string& defaultValue = std::string()) const;
        void toXML(int indent, OutputStream& f) const;
        void appendAttribString(std::string& out) const;

        List children;
        StringPairList attribs;
        std::string name;
        std::string data;
        Tag* parent;
    };

    // Builds a tree below the tag it is given from the reader's events.
    class TagReader : public SimpleXMLReader::CallBack {
    public:
        explicit TagReader(Tag* root) : cur(root) {}

        void startTag(const std::string& name, StringPairList& attribs, bool simple) override;
        void data(const std::string& text) override;
        void endTag(const std::string& name) override;

    private:
        Tag* cur;
    };

    SimpleXML();

    SimpleXML(const SimpleXML&) = delete;
    SimpleXML& operator=(const SimpleXML&) = delete;

    void addTag(const std::string& name, const std::string& data = std::string());
    void addChildAttrib(const std::string& name, const std::string& value);
    void stepIn();
    void stepUp();

    bool findChild(const std::string& name);
    void resetCurrentChild();
    const std::string& getChildData() const;
    std::string getChildAttrib(const std::string& name,
                               const std::string& defaultValue = std::string()) const;

    // Replaces the document; fails on malformed or truncated text.
    void fromXML(const std::string& xml, int flags = 0);
    // The document without the XML header, indented by tabs, lines ended by CR LF.
    std::string toXML() const;

    static void escape(std::string& text, bool attribute);
    static bool needsEscape(const std::string& text, bool attribute);
    // The escaped copy; the text itself when nothing needs escaping.
    static std::string escaped(const std::string& text, bool attribute);

private:
    Tag& selectedChild() const;
    void resetCursor();

    Tag root;
    Tag* current;
    size_t currentChild = 0; // index into current->children
    bool found = false;
};

} // namespace vesk

#endif
