#ifndef TORVANE_WEBAPI_PRIVATECHATAPI_H
#define TORVANE_WEBAPI_PRIVATECHATAPI_H

#include "api/HookApiModule.h"
#include "api/ParentApiModule.h"
#include "modules/PrivateChatInfo.h"

#include <torvane/CID.h>
#include <torvane/HintedUser.h>
#include <torvane/MessageHighlight.h>
#include <torvane/OutgoingChatMessage.h>
#include <torvane/PrivateChatManagerListener.h>

namespace webserver {

// The section "private_chat": one PrivateChatInfo per private chat of the registry, keyed by the
// user's CID; opening and closing chats, private messages to a user without a chat, and the two
// private message hooks.
//
// Threads: the registry's created and removed events are handled at once on the thread that fired
// them (a request thread, a hub's or a client connection's thread), so a chat opened by a request
// has its module when the request is answered. The hook callbacks run on the thread that handles
// the message.
class PrivateChatApi : public ParentApiModule<vesk::CID, PrivateChatInfo, HookApiModule>,
                       private vesk::PrivateChatManagerListener {
public:
    explicit PrivateChatApi(Session* session);
    ~PrivateChatApi() override;

    static json serializeChat(const vesk::PrivateChatPtr& chat);

    vesk::ActionHookResult<vesk::MessageHighlightList> incomingMessageHook(
        const vesk::ChatMessagePtr& message, const vesk::ActionHookDataGetter<vesk::MessageHighlightList>& getter);
    vesk::ActionHookResult<std::nullptr_t> outgoingMessageHook(const vesk::OutgoingChatMessage& message,
                                                               const vesk::HintedUser& user, bool echo,
                                                               const vesk::ActionHookDataGetter<std::nullptr_t>& getter);

private:
    int deleteSubmodule(ApiRequest& request, PrivateChatInfo& chat) override;

    int handlePostChat(ApiRequest& request);
    int handlePostMessage(ApiRequest& request);

    void addChat(const vesk::PrivateChatPtr& chat);
    void addListedChat(vesk::PrivateChatPtr chat);

    void on(vesk::PrivateChatManagerListener::ChatCreated, const vesk::PrivateChatPtr& chat,
            bool receivedMessage) noexcept override;
    void on(vesk::PrivateChatManagerListener::ChatRemoved, const vesk::PrivateChatPtr& chat) noexcept override;
};

} // namespace webserver

#endif
