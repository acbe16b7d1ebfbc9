#ifndef TORVANED_PROTOCOLREDACTOR_H
#define TORVANED_PROTOCOLREDACTOR_H

#include <string>

namespace torvaned {

// Hides the secrets in hub and client protocol lines before they are printed: the argument of an
// NMDC "$MyPass" command, the parameters of an ADC PAS command (HPAS and the other message types) and
// the private ID (the PD field) of an ADC INF become "<hidden>". Everything else stays as it was,
// end-of-line characters included.
class ProtocolRedactor {
public:
    ProtocolRedactor() = delete;

    static const std::string hidden;

    static std::string redact(const std::string& text);
};

} // namespace torvaned

#endif
