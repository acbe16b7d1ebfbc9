/*
 * Wires the event recorders to the chat manager and the hub client, joins two users, and undoes
 * this in the reverse direction at the end.
 */
#include "support/PrivateChatEnvironment.h"

namespace vesk::test {

PrivateChatEnvironment::PrivateChatEnvironment() {
    // Both recorders listen before the users join, so whatever the joins fire is not missed.
    chats().addListener(&events);
    hub.client()->addListener(&hubEvents);
    me = hub.joinSelf("me");
    amy = hub.join("amy");
}

PrivateChatEnvironment::~PrivateChatEnvironment() {
    hub.client()->removeListener(&hubEvents);
    // Closed while events still listens to the manager, because it takes itself off a chat in
    // ChatRemoved.
    chats().closeAll(false);
    chats().removeListener(&events);
}

ChatMessagePtr PrivateChatEnvironment::receive(const OnlineUserPtr& from, const OnlineUserPtr& to,
                                               const std::string& text) {
    auto message = std::make_shared<ChatMessage>(text, from, to, from);
    ClientManager::getInstance()->fire(ClientManagerListener::PrivateMessage(), message);
    return message;
}

std::vector<std::string> PrivateChatEnvironment::cachedTexts(const PrivateChatPtr& chat) {
    std::vector<std::string> texts;
    for (const auto& message : chat->getCache().getMessages())
        texts.push_back(message.type == MessageCache::Message::TYPE_CHAT ? message.chatMessage->getText()
                                                                         : message.logMessage->getText());
    return texts;
}

} // namespace vesk::test
