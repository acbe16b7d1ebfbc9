/*
 * Checks a text payload and gives its message a finished header, so that the library need not
 * process it again. prepare validates first and changes the message only when nothing can refuse
 * it any more.
 */
#include "server/PreparedTextFrame.h"

#include <websocketpp/frame.hpp>
#include <websocketpp/utf8_validator.hpp>

#include <cstdint>
#include <cstring>

namespace webserver {

bool PreparedTextFrame::isValidUtf8(std::string_view text) {
    constexpr uint64_t highBits = 0x8080808080808080ULL;
    size_t plain = 0;
    for (uint64_t word = 0; plain + sizeof(word) <= text.size(); plain += sizeof(word)) {
        std::memcpy(&word, text.data() + plain, sizeof(word));
        if ((word & highBits) != 0) {
            break;
        }
    }
    // Goes on to the first byte above 0x7F, or through the last 0 to 7 bytes; ASCII bytes are
    // whole characters, so the validator can start right there.
    while (plain < text.size() && static_cast<unsigned char>(text[plain]) < 0x80) {
        ++plain;
    }
    websocketpp::utf8_validator::validator validator;
    return validator.decode(text.begin() + plain, text.end()) && validator.complete();
}

bool PreparedTextFrame::prepare(Message& message) {
    namespace frame = websocketpp::frame;
    const auto& payload = message.get_raw_payload();
    if (message.get_opcode() != frame::opcode::text || !isValidUtf8(payload)) {
        return false;
    }
    const frame::basic_header header(frame::opcode::text, payload.size(), message.get_fin(), false, false);
    message.set_header(frame::prepare_header(header, frame::extended_header(payload.size())));
    message.set_prepared(true);
    return true;
}

} // namespace webserver
