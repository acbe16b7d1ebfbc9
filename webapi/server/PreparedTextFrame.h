#ifndef TORVANE_WEBAPI_PREPAREDTEXTFRAME_H
#define TORVANE_WEBAPI_PREPAREDTEXTFRAME_H

#include <websocketpp/config/core.hpp>

#include <string_view>

namespace webserver {

// Server text frames made here instead of by the library's processor: the same bytes (one final
// frame, no mask, no compression, which the endpoints never negotiate), but without the
// processor's copy of the payload and its byte-by-byte UTF-8 check, which cost as much as the rest
// of a send for a large event. A message the library finds prepared is written as it stands.
// Any thread; the message must not be shared yet.
class PreparedTextFrame {
public:
    using Message = websocketpp::config::core::message_type;

    // Makes the message, a text message whose payload is set, ready to write. False, with the
    // message left as it was, when the payload is not valid UTF-8: the library's own send then
    // refuses it, as it always has.
    static bool prepare(Message& message);

    // Plain ASCII, which nearly all of the API's text is, is checked a word at a time; from the
    // first other byte on, the library's validator decides.
    static bool isValidUtf8(std::string_view text);
};

} // namespace webserver

#endif
