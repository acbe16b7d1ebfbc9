#ifndef TORVANED_PROTOCOLREDACTOR_H
#define TORVANED_PROTOCOLREDACTOR_H

#include <string>

namespace torvaned {

// Hides the passwords in hub and client protocol lines before they are printed: the argument of an
// NMDC "$MyPass" command and the parameters of an ADC PAS command (HPAS and the other message types)
// become "<hidden>". Everything else stays as it was, end-of-line characters included.
class ProtocolRedactor {
public:
    ProtocolRedactor() = delete;

    static const std::string hidden;

    static std::string redact(const std::string& text);
};

} // namespace torvaned

#endif
