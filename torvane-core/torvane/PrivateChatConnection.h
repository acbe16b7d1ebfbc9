#ifndef TORVANE_PRIVATECHATCONNECTION_H
#define TORVANE_PRIVATECHATCONNECTION_H

#include "HintedUser.h"
#include "OutgoingChatMessage.h"
#include "PrivateChatConnectionListener.h"
#include "Speaker.h"

#include <memory>
#include <string>

namespace vesk {

class AdcCommand;

// What the private chats use of a direct encrypted client connection of the private-message type.
// The connection layer makes it and hands it to PrivateChatManager when it is established, and
// tells the manager when it is removed; chats share its ownership. Its events come on its socket
// thread.
class PrivateChatConnection : public Speaker<PrivateChatConnectionListener> {
public:
    virtual const HintedUser& getHintedUser() const noexcept = 0;
    // Whether the peer announced "CPMI" (presence and typing notices).
    virtual bool supportsPmInfo() const noexcept = 0;
    virtual bool hasSocket() const noexcept = 0;
    // The socket's cipher description, empty without a socket, and whether its certificate is trusted.
    virtual std::string getEncryptionInfo() const = 0;
    virtual bool isTrusted() const noexcept = 0;
    // Runs the outgoing private-message hooks; false with the reason when nothing was sent.
    virtual bool sendPrivateMessageHooked(const OutgoingChatMessage& message, std::string& error) = 0;
    // One command as one line of the connection's protocol.
    virtual void send(const AdcCommand& command) = 0;
    // Graceless drops pending output; otherwise the connection closes once it is written.
    virtual void disconnect(bool graceless) = 0;
};

using PrivateChatConnectionPtr = std::shared_ptr<PrivateChatConnection>;

} // namespace vesk

#endif
