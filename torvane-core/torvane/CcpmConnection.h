#ifndef TORVANE_CCPMCONNECTION_H
#define TORVANE_CCPMCONNECTION_H

#include "HintedUser.h"
#include "PrivateChatConnection.h"

#include <mutex>

namespace vesk {

class BufferedSocket;
class UserConnection;

// The chats' side of a client-to-client connection of the private-message type: sends through it
// and announces what the private chat manager passes on of what it receives.
//
// Lifetime: the private chat manager makes one when the connection manager attaches the connection
// to its chat item and detaches it when that item is removed, which happens before the connection
// deletes itself. A chat may still hold it then, in the middle of a call from another thread: cs
// guards the connection, so a detached one does nothing and its sends fail. It does not listen to
// the connection itself, since it is detached inside the connection's own failure event.
class CcpmConnection : public PrivateChatConnection {
public:
    explicit CcpmConnection(UserConnection& connection);

    // Waits for a call that is using the connection, and forgets it.
    void detach();
    // The user and hub of the hand-over.
    const HintedUser& getHintedUser() const noexcept override { return user; }
    bool supportsPmInfo() const noexcept override;
    bool hasSocket() const noexcept override;
    std::string getEncryptionInfo() const override;
    bool isTrusted() const noexcept override;
    bool sendPrivateMessageHooked(const OutgoingChatMessage& message, std::string& error) override;
    void send(const AdcCommand& command) override;
    void disconnect(bool graceless) override;

    // On the connection's socket thread.
    void receive(const ChatMessagePtr& message);
    void receivePmInfo(const AdcCommand& command);

private:
    // The caller holds cs; null without a connection or a socket.
    const BufferedSocket* getSocket() const noexcept;

    mutable std::mutex cs;
    UserConnection* connection;
    const HintedUser user;
};

} // namespace vesk

#endif
