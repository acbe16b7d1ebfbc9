#include "SimpleXMLWriter.h"

#include "Exception.h"
#include "SimpleXMLReader.h"
#include "Utf8.h"

#include <array>
#include <cstdint>

namespace vesk {

namespace {

enum Special : uint8_t { IN_DATA = 1, IN_ATTRIBUTE = 2 };

constexpr std::array<uint8_t, 256> makeSpecials() {
    std::array<uint8_t, 256> specials{};
    for (const char c : {'<', '&', '>'})
        specials[static_cast<unsigned char>(c)] = IN_DATA | IN_ATTRIBUTE;
    for (const char c : {'\'', '"'})
        specials[static_cast<unsigned char>(c)] = IN_ATTRIBUTE;
    return specials;
}

constexpr std::array<uint8_t, 256> specials = makeSpecials();

bool isEscaped(char c, bool attribute) {
    return (specials[static_cast<unsigned char>(c)] & (attribute ? IN_ATTRIBUTE : IN_DATA)) != 0;
}

std::string_view replacementOf(char c) {
    switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '\'': return "&apos;";
    default: return "&quot;";
    }
}

// The reader counts decoded bytes; an attribute may reach its limit only through an entity.
bool fitsAttribute(std::string_view value) {
    const size_t limit = SimpleXMLReader::MAX_ATTRIBUTE_SIZE;
    return value.size() <= limit || (value.size() == limit + 1 && isEscaped(value.back(), true));
}

} // namespace

void SimpleXMLWriter::appendEscaped(std::string& out, std::string_view text, bool attribute) {
    size_t copied = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (!isEscaped(text[i], attribute))
            continue;
        out.append(text, copied, i - copied);
        out += replacementOf(text[i]);
        copied = i + 1;
    }
    out.append(text, copied, std::string_view::npos);
}

std::string SimpleXMLWriter::cutToAttribute(const std::string& text) {
    return Utf8::cutAtCharacterBoundary(text, SimpleXMLReader::MAX_ATTRIBUTE_SIZE);
}

void SimpleXMLWriter::appendAttrib(std::string& out, std::string_view name, std::string_view value) {
    out += ' ';
    out += name;
    out += "=\"";
    appendEscaped(out, value, true);
    out += '"';
}

void SimpleXMLWriter::startTag(std::string_view name) {
    if (dataWritten)
        throw SimpleXMLException("An element with a text takes no children");
    checkName(name);
    if (openNames.empty() && ++documentElements == 2)
        note("Invalid XML file, missing or multiple root tags");
    if (openNames.size() == SimpleXMLReader::MAX_NESTING)
        note("Max nesting exceeded");

    closeStartTag();
    appendIndent(openNames.size());
    out += '<';
    out += name;
    openNames.emplace_back(name);
    startTagOpen = true;
    attributeCount = 0;
}

void SimpleXMLWriter::addAttrib(std::string_view name, std::string_view value) {
    if (!startTagOpen || dataWritten)
        throw SimpleXMLException("No start tag to take the attribute");
    checkName(name);
    if (!fitsAttribute(value))
        note("The value of " + std::string(name) + " is too long");
    if (++attributeCount == SimpleXMLReader::MAX_ATTRIBUTES + 1)
        note("The element " + openNames.back() + " has too many attributes");
    appendAttrib(out, name, value);
}

void SimpleXMLWriter::addData(std::string_view text) {
    if (!startTagOpen || dataWritten)
        throw SimpleXMLException("No element to take the text");
    if (text.empty())
        return;
    if (text.size() > SimpleXMLReader::MAX_TEXT_SIZE)
        note("The text of " + openNames.back() + " is too long");
    out += '>';
    appendEscaped(out, text, false);
    dataWritten = true;
}

void SimpleXMLWriter::endTag() {
    if (openNames.empty())
        throw SimpleXMLException("No element to end");
    if (startTagOpen && !dataWritten) {
        out += "/>\r\n";
    } else {
        if (!startTagOpen)
            appendIndent(openNames.size() - 1);
        out += "</";
        out += openNames.back();
        out += ">\r\n";
    }
    openNames.pop_back();
    startTagOpen = false;
    dataWritten = false;
}

void SimpleXMLWriter::addTag(std::string_view name, std::string_view data) {
    startTag(name);
    addData(data);
    endTag();
}

std::string SimpleXMLWriter::getProblem() const {
    if (!problem.empty())
        return problem;
    if (documentElements != 1)
        return "Invalid XML file, missing or multiple root tags";
    if (!openNames.empty())
        return "The element " + openNames.front() + " is not closed";
    return std::string();
}

void SimpleXMLWriter::closeStartTag() {
    if (!startTagOpen)
        return;
    out += ">\r\n";
    startTagOpen = false;
}

void SimpleXMLWriter::appendIndent(size_t depth) {
    out.append(static_cast<size_t>(indent) + depth, '\t');
}

void SimpleXMLWriter::checkName(std::string_view name) {
    if (!SimpleXMLReader::isName(name))
        note("Not a valid name: " + std::string(name.substr(0, 64)));
}

void SimpleXMLWriter::note(std::string text) {
    if (problem.empty())
        problem = std::move(text);
}

} // namespace vesk
