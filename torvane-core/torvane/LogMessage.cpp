#include "LogMessage.h"

#include <algorithm>

namespace vesk {

namespace {

std::string withoutCarriageReturns(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

} // namespace

LogMessage::LogMessage(const std::string& text, Severity severity, Type type, const std::string& label, bool history)
    : read(history), id(nextMessageId()), text(withoutCarriageReturns(text)), label(label),
      time(history ? 0 : std::time(nullptr)), severity(severity),
      highlights(MessageHighlight::parseHighlights(this->text, std::string(), UserPtr())), type(type) {}

} // namespace vesk
