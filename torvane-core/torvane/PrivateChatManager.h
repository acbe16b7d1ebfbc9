#ifndef TORVANE_PRIVATECHATMANAGER_H
#define TORVANE_PRIVATECHATMANAGER_H

#include "ClientManagerListener.h"
#include "ConnectionManagerListener.h"
#include "CriticalSection.h"
#include "HintedUser.h"
#include "PrivateChat.h"
#include "PrivateChatConnectionListener.h"
#include "PrivateChatManagerListener.h"
#include "Singleton.h"
#include "Speaker.h"
#include "User.h"
#include "UserConnectionListener.h"

#include <memory>
#include <unordered_map>
#include <utility>

namespace vesk {

class CcpmConnection;
class PrivateChatConnection;

// The private chats, one per user: routes every incoming private message (from a hub or a direct
// connection) to its chat or opens one, shows bot and hub messages on their hub instead, and sends
// the away reply. Direct connections that come up for a user without a chat wait in
// pendingConnections until a chat takes them over. The manager takes each private-message
// connection that the connection manager attaches and passes on what arrives on it.
//
// The manager stays a listener of every direct connection it is given, and passes on the events
// of those it keeps or its chats hold: a connection's socket thread holds its listener list while
// it delivers, and the delivery may need cs, so no hand-over under cs may change that list.
//
// Threads: hub and connection socket threads, API threads. cs guards both maps; it is held while a
// chat takes a message or closes, so nothing a chat does there may call back into the manager. It
// also guards ccpmConnections, which the connection manager's events change under its own lock.
// Events fire after cs is released, under announceCs. Lifetime: made after the hub registry and
// the connection manager, deleted before them.
class PrivateChatManager : public Speaker<PrivateChatManagerListener>,
                           public Singleton<PrivateChatManager>,
                           private PrivateChatConnectionListener,
                           private ClientManagerListener,
                           private ConnectionManagerListener,
                           private UserConnectionListener {
public:
    // Up to this many chats a new partner still gets one.
    static constexpr size_t maxChats = 200;

    PrivateChatManager();
    ~PrivateChatManager() override;

    PrivateChatPtr getChat(const UserPtr& user) const;
    std::unordered_map<UserPtr, PrivateChatPtr> getChats() const;
    // The chat and whether this call made it.
    std::pair<PrivateChatPtr, bool> addChat(const HintedUser& user, bool receivedMessage);
    bool removeChat(const UserPtr& user);
    void closeAll(bool offlineOnly);

    // A direct chat connection is established, or its user's is removed.
    void ccpmConnected(const PrivateChatConnectionPtr& connection);
    void ccpmRemoved(const UserPtr& user);

private:
    void onPrivateMessage(const ChatMessagePtr& message);
    // Shows a bot's or hub's message on its hub instead of opening a chat, when the settings say so.
    static bool showAsHubStatus(const ChatMessagePtr& message);
    static void sendAwayReply(const PrivateChatPtr& chat, const ChatMessagePtr& message, const UserPtr& partner);
    void disconnectCcpm(const UserPtr& user);
    // Whether the connection is the one kept for its user or the one its user's chat holds.
    bool passesOn(const PrivateChatConnection* connection) const;
    // Under cs exclusive.
    PrivateChatConnectionPtr takePendingConnection(const UserPtr& user);
    void keepPendingConnection(const UserPtr& user, const PrivateChatConnectionPtr& connection);

    CcpmConnection* findCcpmConnection(UserConnection* connection) const;

    void on(ClientManagerListener::PrivateMessage, const ChatMessagePtr& message) noexcept override;
    // The connection manager's private-message items.
    void on(ConnectionManagerListener::Connected, const ConnectionQueueItem* item,
            UserConnection* connection) noexcept override;
    void on(ConnectionManagerListener::Removed, const ConnectionQueueItem* item) noexcept override;
    // What arrives on those connections, on their socket threads.
    void on(UserConnectionListener::PrivateMessage, UserConnection* connection,
            const ChatMessagePtr& message) noexcept override;
    void on(UserConnectionListener::AdcPmi, UserConnection* connection, const AdcCommand& command) noexcept override;
    void on(PrivateChatConnectionListener::PrivateMessage, PrivateChatConnection* connection,
            const ChatMessagePtr& message) noexcept override;
    void on(PrivateChatConnectionListener::AdcPmi, PrivateChatConnection* connection,
            const AdcCommand& command) noexcept override;

    std::unordered_map<UserPtr, PrivateChatPtr> chats;
    std::unordered_map<UserPtr, PrivateChatConnectionPtr> pendingConnections;
    std::unordered_map<UserConnection*, std::shared_ptr<CcpmConnection>> ccpmConnections;
    mutable SharedMutex cs;
    // Taken before cs by addChat and removeChat and held until their event has fired, so that the
    // events reach the listeners in the order the chats came and went.
    CriticalSection announceCs;
};

} // namespace vesk

#endif
