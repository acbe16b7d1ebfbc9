#ifndef TORVANE_TESTS_PRIVATECHATENVIRONMENT_H
#define TORVANE_TESTS_PRIVATECHATENVIRONMENT_H

#include <torvane/ChatMessage.h>
#include <torvane/IgnoreManager.h>
#include <torvane/PrivateChatManager.h>

#include "support/HubClientEnvironment.h"
#include "support/HubUserFactory.h"
#include "support/PrivateChatEvents.h"

#include <string>
#include <vector>

namespace vesk::test {

// The private chats with the ignore list over users of a hub that never connects ("me" and "amy"
// to begin with); messages arrive as the hub registry passes them on. The chats' and the hub's
// events are recorded; the chats are closed when it goes.
class PrivateChatEnvironment {
public:
    PrivateChatEnvironment();
    ~PrivateChatEnvironment();
    PrivateChatEnvironment(const PrivateChatEnvironment&) = delete;
    PrivateChatEnvironment& operator=(const PrivateChatEnvironment&) = delete;

    static PrivateChatManager& chats() { return *PrivateChatManager::getInstance(); }
    // A private message as a hub hands it on; replyTo is the sender.
    static ChatMessagePtr receive(const OnlineUserPtr& from, const OnlineUserPtr& to, const std::string& text);
    // The texts of the chat's cached messages and status lines, oldest first.
    static std::vector<std::string> cachedTexts(const PrivateChatPtr& chat);
    HintedUser hinted(const OnlineUserPtr& user) const { return HintedUser(user->getUser(), hub.client()->getHubUrl()); }
    PrivateChatPtr openChat(const OnlineUserPtr& user) { return chats().addChat(hinted(user), false).first; }

    HubClientEnvironment env;
    PrivateChatEvents events;
    HubEvents hubEvents;

private:
    ScopedInstances<PrivateChatManager, IgnoreManager> instances;

public:
    HubUserFactory hub;
    OnlineUserPtr me, amy;
};

} // namespace vesk::test

#endif
