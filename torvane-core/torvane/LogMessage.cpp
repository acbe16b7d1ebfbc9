#include "LogMessage.h"

#include "Utf8.h"

#include <algorithm>

namespace vesk {

// A status line may name a file whose name is no UTF-8, a history cut from the end of a log may
// begin inside a character, and a peer may tunnel a message past the check of its lines. The JSON
// writer would replace such bytes with longer characters, moving the text under the highlights'
// byte positions; the same number of bytes in their place keeps them.
std::string LogMessage::cleanText(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return Utf8::isValid(text) ? text : Utf8::sanitize(text);
}

LogMessage::LogMessage(const std::string& text, Severity severity, Type type, const std::string& label, bool history)
    : read(history), id(nextMessageId()), text(cleanText(text)), label(label),
      time(history ? 0 : std::time(nullptr)), severity(severity),
      highlights(MessageHighlight::parseHighlights(this->text, std::string(), UserPtr())), type(type) {}

} // namespace vesk
