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

// An ADC command of the given name ("PAS ", "INF ") whose type letter is at position, at a line start.
bool isAdcCommand(const std::string& text, size_t position, const std::string& name) {
    return position + 1 + name.size() <= text.size() && adcTypes.find(text[position]) != std::string::npos &&
           text.compare(position + 1, name.size(), name) == 0 && isLineStart(text, position);
}

// Where each ADC command called name begins, its type letter included.
template <typename Handle>
void forEachAdcCommand(const std::string& text, const std::string& name, const Handle& handle) {
    for (auto found = text.find(name); found != std::string::npos; found = text.find(name, found + 1)) {
        if (found > 0 && isAdcCommand(text, found - 1, name)) {
            handle(found - 1);
        }
    }
}

void hideAdcPasswords(std::string& text) {
    forEachAdcCommand(text, "PAS ", [&text](size_t command) {
        const auto start = command + 5;
        text.replace(start, commandEnd(text, start, "\r\n") - start, ProtocolRedactor::hidden);
    });
}

// The parameters before the named ones: the sender's session, the target's or the features, the CID.
size_t positionalParameters(char type) {
    switch (type) {
        case 'B':
        case 'U':
            return 1;
        case 'D':
        case 'E':
        case 'F':
            return 2;
        default:
            return 0;
    }
}

// The PD field of an INF: whoever holds the private ID can log in under the CID made from it.
void hideAdcPrivateIds(std::string& text) {
    forEachAdcCommand(text, "INF ", [&text](size_t command) {
        size_t skip = positionalParameters(text[command]);
        const auto lineEnd = commandEnd(text, command, "\r\n");
        for (auto start = command + 5; start < lineEnd;) {
            const auto end = commandEnd(text, start, " \r\n");
            if (skip > 0) {
                --skip;
            } else if (text.compare(start, 2, "PD") == 0) {
                text.replace(start + 2, end - start - 2, ProtocolRedactor::hidden);
                return;
            }
            start = end + 1;
        }
    });
}

} // namespace

std::string ProtocolRedactor::redact(const std::string& text) {
    if (text.find("PAS ") == std::string::npos && text.find(nmdcPassword) == std::string::npos &&
        text.find("INF ") == std::string::npos) {
        return text;
    }
    auto result = text;
    hideNmdcPasswords(result);
    hideAdcPasswords(result);
    hideAdcPrivateIds(result);
    return result;
}

} // namespace torvaned
