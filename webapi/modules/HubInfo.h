#ifndef TORVANE_WEBAPI_HUBINFO_H
#define TORVANE_WEBAPI_HUBINFO_H

#include "api/HookApiModule.h"
#include "api/SubApiModule.h"
#include "listview/HubUserView.h"
#include "modules/ChatController.h"

#include <torvane/ClientListener.h>

#include <cstdint>
#include <memory>
#include <mutex>

namespace webserver {

// One hub of the section "hubs" (hubs/<id>/...): its state, identity, settings and counts, its chat
// through the chat controller, and its events with the hub's id.
//
// Threads: the hub connection's events arrive on its socket thread (a redirect, settings changes
// and posted chat on the thread that made them); the routes run on web server threads. clientMutex
// guards the client pointer, which a redirect replaces while handlers read it; previousCounts and
// countsSocket belong to the counts timer's ticks, which never overlap.
class HubInfo : public SubApiModule<uint32_t, HubInfo, uint32_t, HookApiModule>, private vesk::ClientListener {
public:
    static const SubscriptionNames subscriptionList;

    HubInfo(ParentType* parent, const vesk::ClientPtr& client);
    ~HubInfo() override;

    void init() override;
    uint32_t getId() const override;
    vesk::ClientPtr getClient() const;

    static json serializeIdentity(const vesk::Client& client);
    static json serializeConnectState(const vesk::Client& client);
    static json serializeSettings(const vesk::Client& client);
    static json serializeCounts(const vesk::Client& client);

private:
    int handleUpdateSettings(ApiRequest& request);
    int handleReconnect(ApiRequest& request);
    int handlePassword(ApiRequest& request);
    int handleRedirect(ApiRequest& request);
    int handleFavorite(ApiRequest& request);
    int handleGetCounts(ApiRequest& request);
    int handleGetUsers(ApiRequest& request);
    int handleGetUserByCid(ApiRequest& request);
    int handleGetUserById(ApiRequest& request);

    void sendCountsIfChanged();
    void sendConnectState();
    void switchToClient(const vesk::ClientPtr& newClient);
    void leaveClient();
    void onUserUpdated(const vesk::OnlineUserPtr& user);
    void sendUserEvent(const std::string& name, const vesk::OnlineUserPtr& user);

    void on(vesk::ClientListener::UserConnected, const vesk::Client*, const vesk::OnlineUserPtr& user) noexcept override;
    void on(vesk::ClientListener::UserUpdated, const vesk::Client*, const vesk::OnlineUserPtr& user) noexcept override;
    void on(vesk::ClientListener::UsersUpdated, const vesk::Client*, const vesk::OnlineUserList& users) noexcept override;
    void on(vesk::ClientListener::UserRemoved, const vesk::Client*, const vesk::OnlineUserPtr& user) noexcept override;
    void on(vesk::ClientListener::Redirect, const vesk::Client*, const std::string& url) noexcept override;
    void on(vesk::ClientListener::Failed, const std::string& hubUrl, const std::string& reason) noexcept override;
    void on(vesk::ClientListener::GetPassword, const vesk::Client*) noexcept override;
    void on(vesk::ClientListener::HubUpdated, const vesk::Client*) noexcept override;
    void on(vesk::ClientListener::ConnectStateChanged, const vesk::Client*, uint8_t state) noexcept override;
    void on(vesk::ClientListener::SettingsUpdated, const vesk::Client*) noexcept override;
    void on(vesk::ClientListener::Redirected, const std::string& oldHubUrl,
            const vesk::ClientPtr& newClient) noexcept override;
    void on(vesk::ClientListener::Message, const vesk::Client*, const vesk::ChatMessagePtr& message) noexcept override;
    void on(vesk::ClientListener::StatusMessage, const vesk::Client*, const vesk::LogMessagePtr& message,
            const std::string& owner) noexcept override;
    void on(vesk::ClientListener::MessagesRead, const vesk::Client*) noexcept override;
    void on(vesk::ClientListener::MessagesCleared, const vesk::Client*) noexcept override;
    void on(vesk::ClientListener::ChatCommand, const vesk::Client*,
            const vesk::OutgoingChatMessage& message) noexcept override;

    const uint32_t id;
    json previousCounts;
    // The socket that heard previousCounts: one that takes the session over has heard none.
    std::weak_ptr<WebSocket> countsSocket;
    ChatController chat;
    mutable std::mutex clientMutex;
    vesk::ClientPtr client;
    HubUserView userView;
    TimerPtr countsTimer;
};

} // namespace webserver

#endif
