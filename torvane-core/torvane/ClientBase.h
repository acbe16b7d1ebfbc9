#ifndef TORVANE_CLIENTBASE_H
#define TORVANE_CLIENTBASE_H

#include "ClientListener.h"

#include <string>

namespace vesk {

// What the registry and the connection code ask of any hub connection, whatever its protocol.
// Called from any thread.
class ClientBase {
public:
    // The codes of connect besides 0 (requested).
    enum ConnectError {
        CONNECT_OK = 0,
        // Active, but no port takes the connection the request would announce.
        CONNECT_NOT_LISTENING = 1,
        // The hub said we may not send the request (CTM or RCM).
        CONNECT_REFUSED_BY_HUB = 2,
        CONNECT_NO_COMMON_ADDRESS = 40,
        CONNECT_PROTOCOL_UNSUPPORTED = 41,
        CONNECT_NOT_LOGGED_IN = 44,
        CONNECT_BOTH_PASSIVE = 45,
        CONNECT_TLS_REQUIRED = 62,
    };

    virtual ~ClientBase() = default;

    virtual const std::string& getHubUrl() const noexcept = 0;
    // The hub's own name, else its URL.
    virtual std::string getHubName() const noexcept = 0;
    virtual bool isOp() const noexcept = 0;

    // Asks the hub to set up a client-to-client connection with the token; 0, or one of the codes
    // above, with the protocol that is missing in lastError for CONNECT_PROTOCOL_UNSUPPORTED.
    virtual int connect(const OnlineUserPtr& user, const std::string& token, std::string& lastError) = 0;
    virtual bool privateMessage(const OnlineUserPtr& user, const std::string& message, std::string& error,
                                bool thirdPerson, bool echo) = 0;
    // Searches the share of one user; false with the reason in error where the protocol cannot.
    virtual bool directSearch(const OnlineUserPtr& user, const SearchPtr& search, std::string& error) = 0;
};

} // namespace vesk

#endif
