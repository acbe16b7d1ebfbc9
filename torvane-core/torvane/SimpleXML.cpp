/*
 * Keeps an XML document as a tree of tags below an artificial root and moves through it with a
 * cursor. The cursor is made of current (the tag stepped into), currentChild (an index among its
 * children) and found (whether that child was already returned by a search). fromXML fills the
 * tree through TagReader, while addTag builds it by hand; both hang tags below current parents
 * that own them. Writing goes through writeTag and SimpleXMLWriter.
 */
#include "SimpleXML.h"

#include "Exception.h"
#include "MemoryStreams.h"
#include "SimpleXMLWriter.h"

#include <algorithm>

namespace vesk {

namespace {

void writeTag(const SimpleXML::Tag& tag, SimpleXMLWriter& writer) {
    writer.startTag(tag.name);
    for (const auto& [name, value] : tag.attribs)
        writer.addAttrib(name, value);
    // The data of a tag with children is only the layout of the file it was read from.
    if (tag.children.empty())
        writer.addData(tag.data);
    for (const auto& child : tag.children)
        writeTag(*child, writer);
    writer.endTag();
}

} // namespace

const std::string SimpleXML::utf8Header =
    "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n";

SimpleXML::Tag::Tag(const std::string& name, const StringPairList& attribs, Tag* parent,
                    const std::string& data)
    : attribs(attribs), name(name), data(data), parent(parent) {}

std::string SimpleXML::Tag::getAttribute(const std::string& attribName,
                                         const std::string& defaultValue) const {
    // If an attribute occurs twice, the first one wins.
    for (const auto& attrib : attribs) {
        if (attrib.first == attribName)
            return attrib.second;
    }
    return defaultValue;
}

void SimpleXML::Tag::appendAttribString(std::string& out) const {
    for (const auto& [attribName, value] : attribs)
        SimpleXMLWriter::appendAttrib(out, attribName, value);
}

void SimpleXML::Tag::toXML(int indent, OutputStream& f) const {
    // The whole element is built in memory and handed to the stream in a single write.
    std::string text;
    SimpleXMLWriter writer(text, indent);
    writeTag(*this, writer);
    f.write(text.data(), text.size());
}

void SimpleXML::TagReader::startTag(const std::string& name, StringPairList& attribs, bool simple) {
    cur->children.push_back(std::make_unique<Tag>(name, attribs, cur));
    // A simple tag has no content and no end tag to come, so cur stays on the parent. The pointer
    // taken otherwise stays valid while the list grows, since the children are held by unique_ptr.
    if (!simple)
        cur = cur->children.back().get();
}

void SimpleXML::TagReader::data(const std::string& text) {
    // Appended, because text before and after a child element belongs to the same tag.
    cur->data += text;
}

void SimpleXML::TagReader::endTag(const std::string&) {
    // Only the artificial root has no parent, so reaching it here means more end tags than start
    // tags.
    if (!cur->parent)
        throw SimpleXMLException("Invalid end tag");
    cur = cur->parent;
}

SimpleXML::SimpleXML() : root("BOGUSROOT", StringPairList(), nullptr), current(&root) {}

void SimpleXML::addTag(const std::string& name, const std::string& data) {
    if (name.empty())
        throw SimpleXMLException("Empty tag names not allowed");
    if (current == &root && !root.children.empty())
        throw SimpleXMLException("Only one root tag allowed");
    current->children.push_back(std::make_unique<Tag>(name, StringPairList(), current, data));
    // Selects the new tag, so that addChildAttrib and stepIn work on it right after.
    currentChild = current->children.size() - 1;
}

void SimpleXML::addChildAttrib(const std::string& name, const std::string& value) {
    selectedChild().attribs.emplace_back(name, value);
}

void SimpleXML::stepIn() {
    current = &selectedChild();
    currentChild = 0;
    // Nothing has been found at this level yet, so the first findChild must look at child 0 and
    // not skip it.
    found = false;
}

void SimpleXML::stepUp() {
    if (!current->parent)
        throw SimpleXMLException("Already at lowest level");
    const Tag* left = current;
    current = current->parent;
    const auto& siblings = current->children;
    currentChild = 0;
    while (currentChild < siblings.size() && siblings[currentChild].get() != left)
        ++currentChild;
    // The tag just left counts as found, so the next findChild goes on with the sibling behind it.
    // This is what lets a loop step in and out of each hit.
    found = true;
}

bool SimpleXML::findChild(const std::string& name) {
    const auto& children = current->children;
    size_t i = currentChild;
    // Moves past the previous hit. With children A, B, A, searching for A selects index 0, then
    // index 2, then fails.
    if (found && i < children.size())
        ++i;
    for (; i < children.size(); ++i) {
        if (children[i]->name == name) {
            currentChild = i;
            found = true;
            return true;
        }
    }
    // A miss leaves the cursor behind the last child: selectedChild then throws, and further
    // searches at this level fail until resetCurrentChild.
    currentChild = children.size();
    return false;
}

void SimpleXML::resetCurrentChild() {
    currentChild = 0;
    found = false;
}

const std::string& SimpleXML::getChildData() const {
    return selectedChild().data;
}

std::string SimpleXML::getChildAttrib(const std::string& name, const std::string& defaultValue) const {
    return selectedChild().getAttribute(name, defaultValue);
}

void SimpleXML::fromXML(const std::string& xml, int flags) {
    // The cursor may point into the document that is about to go.
    root.children.clear();
    resetCursor();

    TagReader builder(&root);
    SimpleXMLReader reader(&builder, flags);
    // The stream form fails when the text ends inside an element, so a truncated file is
    // never taken for a whole one.
    MemoryInputStream stream(xml);
    reader.parse(stream);

    // The reader puts top-level tags below the artificial root, so exactly one child there means
    // one root tag.
    if (root.children.size() != 1)
        throw SimpleXMLException("Invalid XML file, missing or multiple root tags");
    resetCursor();
}

std::string SimpleXML::toXML() const {
    std::string xml;
    // An empty document gives an empty string. The artificial root is left out, and utf8Header is
    // not added here.
    if (!root.children.empty()) {
        SimpleXMLWriter writer(xml);
        writeTag(*root.children.front(), writer);
    }
    return xml;
}

std::string SimpleXML::escaped(const std::string& text, bool attribute) {
    std::string copy;
    copy.reserve(text.size() + 16);
    SimpleXMLWriter::appendEscaped(copy, text, attribute);
    return copy;
}

bool SimpleXML::needsEscape(const std::string& text, bool attribute) {
    // One pass over the text: find_first_of would search the specials once per character.
    const auto special = [attribute](char c) {
        // Quotes matter only inside attribute values: "it's" needs escaping as an attribute and
        // not as text.
        return c == '<' || c == '&' || c == '>' || (attribute && (c == '\'' || c == '"'));
    };
    return std::any_of(text.begin(), text.end(), special);
}

void SimpleXML::escape(std::string& text, bool attribute) {
    // Text without special characters is left as it is, which saves the copy.
    if (needsEscape(text, attribute))
        text = escaped(text, attribute);
}

SimpleXML::Tag& SimpleXML::selectedChild() const {
    // Catches an empty tag as well as a cursor left behind the last child by a failed search.
    if (currentChild >= current->children.size())
        throw SimpleXMLException("No tag selected");
    return *current->children[currentChild];
}

void SimpleXML::resetCursor() {
    current = &root;
    currentChild = 0;
    found = false;
}

} // namespace vesk
