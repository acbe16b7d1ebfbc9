#include "ProtocolRedactor.h"

namespace torvaned {

const std::string ProtocolRedactor::hidden = "<hidden>";

namespace {

const std::string nmdcPassword = "$MyPass ";
const std::string adcTypes = "BCDEFHIU";

bool isLineStart(const std::string& text, size_t position) {
    return position == 0 || text[position - 1] == '\n' || text[position - 1] == '|';
}

// From position up to the end of the command: "|" ends an NMDC command, a line break an ADC one.
size_t commandEnd(const std::string& text, size_t position, const char* terminators) {
    const auto end = text.find_first_of(terminators, position);
    return end == std::string::npos ? text.size() : end;
}

void hideNmdcPasswords(std::string& text) {
    for (auto found = text.find(nmdcPassword); found != std::string::npos;
         found = text.find(nmdcPassword, found + 1)) {
        const auto start = found + nmdcPassword.size();
        text.replace(start, commandEnd(text, start, "|\r\n") - start, ProtocolRedactor::hidden);
    }
}

bool isAdcPasswordCommand(const std::string& text, size_t position) {
    return position + 5 <= text.size() && adcTypes.find(text[position]) != std::string::npos &&
           text.compare(position + 1, 4, "PAS ") == 0 && isLineStart(text, position);
}

void hideAdcPasswords(std::string& text) {
    for (auto found = text.find("PAS "); found != std::string::npos; found = text.find("PAS ", found + 1)) {
        if (found == 0 || !isAdcPasswordCommand(text, found - 1)) {
            continue;
        }
        const auto start = found + 4;
        text.replace(start, commandEnd(text, start, "\r\n") - start, ProtocolRedactor::hidden);
    }
}

} // namespace

std::string ProtocolRedactor::redact(const std::string& text) {
    if (text.find("PAS ") == std::string::npos && text.find(nmdcPassword) == std::string::npos) {
        return text;
    }
    auto result = text;
    hideNmdcPasswords(result);
    hideAdcPasswords(result);
    return result;
}

} // namespace torvaned
