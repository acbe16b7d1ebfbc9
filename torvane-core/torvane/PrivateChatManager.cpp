#include "PrivateChatManager.h"

#include "ActivityManager.h"
#include "AdcCommand.h"
#include "CcpmConnection.h"
#include "Client.h"
#include "ClientManager.h"
#include "ConnectionManager.h"
#include "ConnectionQueueItem.h"
#include "OnlineUser.h"
#include "PrivateChatConnection.h"
#include "ResourceManager.h"
#include "SettingsManager.h"
#include "UserConnection.h"

#include <vector>

namespace vesk {

PrivateChatManager::PrivateChatManager() {
    ClientManager::getInstance()->addListener(this);
    if (auto* connections = ConnectionManager::getInstance())
        connections->addListener(this);
}

PrivateChatManager::~PrivateChatManager() {
    ClientManager::getInstance()->removeListener(this);
    auto* connections = ConnectionManager::getInstance();
    if (connections)
        connections->removeListener(this);
    std::unordered_map<UserConnection*, std::shared_ptr<CcpmConnection>> heard;
    {
        WLock l(cs);
        chats.clear();
        // The connection layer owns them and may be tearing them down: they are only forgotten here.
        pendingConnections.clear();
        heard.swap(ccpmConnections);
    }
    // Outside cs: a socket thread that is handing a message to the manager holds the connection's
    // listeners and waits for cs. The channels stay until it is done with them.
    for (const auto& [connection, channel] : heard)
        connection->removeListener(this);
    if (connections)
        connections->stopListening();
}

PrivateChatPtr PrivateChatManager::getChat(const UserPtr& user) const {
    RLock l(cs);
    const auto found = chats.find(user);
    return found == chats.end() ? nullptr : found->second;
}

std::unordered_map<UserPtr, PrivateChatPtr> PrivateChatManager::getChats() const {
    RLock l(cs);
    return chats;
}

std::pair<PrivateChatPtr, bool> PrivateChatManager::addChat(const HintedUser& user, bool receivedMessage) {
    const auto hinted = ClientManager::getInstance()->correctHubHint(user);
    PrivateChatPtr chat;
    {
        Lock announcing(announceCs);
        {
            WLock l(cs);
            const auto existing = chats.find(hinted.user);
            if (existing != chats.end())
                return {existing->second, false};
            chat = std::make_shared<PrivateChat>(hinted, takePendingConnection(hinted.user));
            chats.emplace(hinted.user, chat);
        }
        fire(PrivateChatManagerListener::ChatCreated(), chat, receivedMessage);
    }
    // Outside announceCs: a hub thread that holds the registry's listeners may be waiting for it.
    chat->listenToHubs();
    return {chat, true};
}

bool PrivateChatManager::removeChat(const UserPtr& user) {
    PrivateChatPtr chat;
    PrivateChatConnectionPtr kept;
    {
        Lock announcing(announceCs);
        {
            WLock l(cs);
            const auto found = chats.find(user);
            if (found == chats.end())
                return false;
            chat = found->second;
            chat->close();
            // A connection the peer keeps open outlives the chat: a later chat takes it over.
            kept = chat->releaseConnection();
            if (kept)
                keepPendingConnection(user, kept);
            chats.erase(found);
        }
        fire(PrivateChatManagerListener::ChatRemoved(), chat);
    }
    // Heard already, unless the chat heard it itself; outside both locks, like every change of a
    // connection's listeners.
    if (kept)
        kept->addListener(this);
    // Outside both locks too: leaving the timer waits for a tick under way, whose listeners may need
    // them. The chat may still be held elsewhere, by a hub thread that is handing it a message.
    chat->stopDelayedChecks();
    return true;
}

void PrivateChatManager::closeAll(bool offlineOnly) {
    std::vector<UserPtr> users;
    {
        RLock l(cs);
        for (const auto& [user, chat] : chats) {
            if (!offlineOnly || !user->isSet(User::ONLINE))
                users.push_back(user);
        }
    }
    for (const auto& user : users)
        removeChat(user);
}

PrivateChatConnectionPtr PrivateChatManager::takePendingConnection(const UserPtr& user) {
    const auto found = pendingConnections.find(user);
    if (found == pendingConnections.end())
        return nullptr;
    auto connection = found->second;
    pendingConnections.erase(found);
    return connection;
}

void PrivateChatManager::keepPendingConnection(const UserPtr& user, const PrivateChatConnectionPtr& connection) {
    // One it replaces is still heard, and no longer passed on.
    pendingConnections[user] = connection;
}

void PrivateChatManager::ccpmConnected(const PrivateChatConnectionPtr& connection) {
    const auto& user = connection->getHintedUser().user;
    connection->addListener(this);
    WLock l(cs);
    const auto found = chats.find(user);
    if (found != chats.end()) {
        found->second->CCPMConnected(connection, false);
    } else {
        keepPendingConnection(user, connection);
    }
}

void PrivateChatManager::ccpmRemoved(const UserPtr& user) {
    std::vector<PrivateChatConnectionPtr> gone;
    {
        WLock l(cs);
        const auto found = chats.find(user);
        if (found != chats.end()) {
            if (auto connection = found->second->getConnection())
                gone.push_back(std::move(connection));
            found->second->CCPMDisconnected();
        }
        if (auto connection = takePendingConnection(user))
            gone.push_back(std::move(connection));
    }
    for (const auto& connection : gone)
        connection->removeListener(this);
}

bool PrivateChatManager::passesOn(const PrivateChatConnection* connection) const {
    const auto& user = connection->getHintedUser().user;
    RLock l(cs);
    const auto pending = pendingConnections.find(user);
    if (pending != pendingConnections.end())
        return pending->second.get() == connection;
    const auto chat = chats.find(user);
    return chat != chats.end() && chat->second->getConnection().get() == connection;
}

void PrivateChatManager::on(ConnectionManagerListener::Connected, const ConnectionQueueItem* item,
                            UserConnection* connection) noexcept {
    if (item->getConnType() != ConnectionQueueItem::CONNECTION_TYPE_PM)
        return;
    const auto channel = std::make_shared<CcpmConnection>(*connection);
    {
        WLock l(cs);
        ccpmConnections[connection] = channel;
    }
    connection->addListener(this);
    ccpmConnected(channel);
}

void PrivateChatManager::on(ConnectionManagerListener::Removed, const ConnectionQueueItem* item) noexcept {
    if (item->getConnType() != ConnectionQueueItem::CONNECTION_TYPE_PM)
        return;
    UserConnection* connection = nullptr;
    std::shared_ptr<CcpmConnection> removed;
    {
        RLock l(cs);
        for (const auto& [candidate, channel] : ccpmConnections) {
            if (channel->getHintedUser().user == item->getUser()) {
                connection = candidate;
                removed = channel;
            }
        }
    }
    if (!connection)
        return;
    connection->removeListener(this);
    ccpmRemoved(item->getUser());
    // A chat's call that took it before may still run; the connection deletes itself after this.
    removed->detach();
    WLock l(cs);
    ccpmConnections.erase(connection);
}

CcpmConnection* PrivateChatManager::findCcpmConnection(UserConnection* connection) const {
    RLock l(cs);
    const auto found = ccpmConnections.find(connection);
    return found == ccpmConnections.end() ? nullptr : found->second.get();
}

// Removal runs on the same socket thread as these, so the channel outlives the call.
void PrivateChatManager::on(UserConnectionListener::PrivateMessage, UserConnection* connection,
                            const ChatMessagePtr& message) noexcept {
    if (auto* channel = findCcpmConnection(connection))
        channel->receive(message);
}

void PrivateChatManager::on(UserConnectionListener::AdcPmi, UserConnection* connection,
                            const AdcCommand& command) noexcept {
    if (auto* channel = findCcpmConnection(connection))
        channel->receivePmInfo(command);
}

void PrivateChatManager::on(PrivateChatConnectionListener::AdcPmi, PrivateChatConnection* connection,
                            const AdcCommand& command) noexcept {
    const auto& user = connection->getHintedUser().user;
    PrivateChatPtr owner;
    {
        RLock l(cs);
        const auto pending = pendingConnections.find(user);
        if (pending != pendingConnections.end()) {
            if (pending->second.get() == connection && command.hasFlag("QU", 0))
                connection->disconnect(true);
            return;
        }
        const auto chat = chats.find(user);
        if (chat != chats.end() && chat->second->getConnection().get() == connection)
            owner = chat->second;
    }
    if (owner)
        owner->handlePmInfo(command);
}

void PrivateChatManager::on(ClientManagerListener::PrivateMessage, const ChatMessagePtr& message) noexcept {
    onPrivateMessage(message);
}

void PrivateChatManager::on(PrivateChatConnectionListener::PrivateMessage, PrivateChatConnection* connection,
                            const ChatMessagePtr& message) noexcept {
    if (passesOn(connection))
        onPrivateMessage(message);
}

void PrivateChatManager::onPrivateMessage(const ChatMessagePtr& message) {
    const auto& replyTo = message->getReplyTo();
    const auto& from = message->getFrom();
    if (!replyTo || !from)
        return;
    const auto& ownUser = ClientManager::getInstance()->getOwnUser();
    // An own message that the hub echoes belongs to the chat with its addressee. Any writer can name
    // us as the user to answer, which makes no echo of the message: it stays with its writer.
    auto partner = replyTo->getUser();
    if (partner == ownUser && from->getUser() != ownUser) {
        partner = from->getUser();
    } else if (partner == ownUser) {
        // Nothing we send is addressed to ourselves: such an "echo" is forged, and we are nobody's partner.
        if (!message->getTo() || message->getTo()->getUser() == ownUser)
            return;
        partner = message->getTo()->getUser();
    }

    size_t openChats;
    {
        WLock l(cs);
        openChats = chats.size();
        const auto found = chats.find(partner);
        if (found != chats.end()) {
            found->second->handleMessage(message);
            return;
        }
    }
    if (openChats > maxChats) {
        disconnectCcpm(partner);
        return;
    }
    if (showAsHubStatus(message))
        return;

    const auto chat = addChat(HintedUser(partner, from->getHubUrl()), true).first;
    chat->handleMessage(message);
    // The echo of a message we sent opens the addressee's chat but is no message to answer. The
    // reply waits for the outgoing hooks, so it goes from the hub's own thread after this delivery,
    // which holds every other hub's events of the registry for as long as it lasts.
    if (replyTo->getUser() != ownUser)
        from->getClient()->callAsync([chat, message, partner] { sendAwayReply(chat, message, partner); });
}

bool PrivateChatManager::showAsHubStatus(const ChatMessagePtr& message) {
    const auto& identity = message->getReplyTo()->getIdentity();
    const auto& settings = *SettingsManager::getInstance();
    const bool hiddenBot = identity.isBot() && !settings.getBool(SettingsManager::PopupBotPms);
    const bool hiddenHub = identity.isHub() && !settings.getBool(SettingsManager::PopupHubPms);
    if (!hiddenBot && !hiddenHub)
        return false;
    message->getFrom()->getClient()->statusMessage(ResourceManager::getString(ResourceManager::PrivateMessageFrom) +
                                                       " " + identity.getNick() + ": " + message->getText(),
                                                   LogMessage::SEV_INFO, LogMessage::TYPE_SERVER);
    return true;
}

void PrivateChatManager::sendAwayReply(const PrivateChatPtr& chat, const ChatMessagePtr& message,
                                       const UserPtr& partner) {
    const auto* activity = ActivityManager::getInstance();
    if (!activity || !activity->isAwayActive())
        return;
    if (SettingsManager::getInstance()->getBool(SettingsManager::NoAwayMsgToBots) && partner->isSet(User::BOT))
        return;
    const auto& from = message->getFrom();
    ParameterMap params;
    from->getIdentity().getParams(params, "user", false);
    const auto reply = activity->formatAwayMessage(from->getClient()->getStr(HubSettings::AwayMessage), params);
    std::string ignoredError;
    chat->sendMessageHooked(OutgoingChatMessage(reply, nullptr, "", false), ignoredError);
}

void PrivateChatManager::disconnectCcpm(const UserPtr& user) {
    {
        RLock l(cs);
        const auto found = chats.find(user);
        if (found != chats.end()) {
            found->second->closeCC(true, true);
            return;
        }
    }
    WLock l(cs);
    if (const auto connection = takePendingConnection(user))
        connection->disconnect(true);
}

} // namespace vesk
