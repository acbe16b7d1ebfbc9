#ifndef TORVANE_WEBAPI_PRIVATECHATINFO_H
#define TORVANE_WEBAPI_PRIVATECHATINFO_H

#include "api/HookApiModule.h"
#include "api/SubApiModule.h"
#include "modules/ChatController.h"

#include <torvane/CID.h>
#include <torvane/PrivateChat.h>
#include <torvane/PrivateChatListener.h>

#include <string>

namespace webserver {

// One private chat of the section "private_chat" (private_chat/<CID>/...): its chat through the
// chat controller, the hub it is carried through, the direct encrypted channel and typing notices,
// and its events with the user's CID.
//
// Threads: the chat's events arrive on the thread that fired them in the chat (hub and client
// connection threads, web server threads for API actions); routes run on web server threads and
// call the chat directly. The chat outlives the module, which holds it.
class PrivateChatInfo : public SubApiModule<vesk::CID, PrivateChatInfo, std::string, HookApiModule>,
                        private vesk::PrivateChatListener {
public:
    static const SubscriptionNames subscriptionList;

    PrivateChatInfo(ParentType* parent, const vesk::PrivateChatPtr& chat);
    ~PrivateChatInfo() override;

    void init() override;
    vesk::CID getId() const override;
    const vesk::PrivateChatPtr& getChat() const noexcept { return chat; }

    static json serializeCCPMState(const vesk::PrivateChat& chat);

private:
    int handleChangeHub(ApiRequest& request);
    int handleConnectCCPM(ApiRequest& request);
    int handleDisconnectCCPM(ApiRequest& request);
    int handleStartTyping(ApiRequest& request);
    int handleEndTyping(ApiRequest& request);

    void sendChatUpdate(const json& data);

    void on(vesk::PrivateChatListener::PrivateMessage, vesk::PrivateChat*,
            const vesk::ChatMessagePtr& message) noexcept override;
    void on(vesk::PrivateChatListener::UserUpdated, vesk::PrivateChat*) noexcept override;
    void on(vesk::PrivateChatListener::StatusMessage, vesk::PrivateChat*, const vesk::LogMessagePtr& message,
            const std::string& owner) noexcept override;
    void on(vesk::PrivateChatListener::CCPMStatusUpdated, vesk::PrivateChat*) noexcept override;
    void on(vesk::PrivateChatListener::MessagesRead, vesk::PrivateChat*) noexcept override;
    void on(vesk::PrivateChatListener::MessagesCleared, vesk::PrivateChat*) noexcept override;
    void on(vesk::PrivateChatListener::ChatCommand, vesk::PrivateChat*,
            const vesk::OutgoingChatMessage& message) noexcept override;

    ChatController chatController;
    const vesk::PrivateChatPtr chat;
};

} // namespace webserver

#endif
