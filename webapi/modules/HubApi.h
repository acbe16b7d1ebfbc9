#ifndef TORVANE_WEBAPI_HUBAPI_H
#define TORVANE_WEBAPI_HUBAPI_H

#include "api/HookApiModule.h"
#include "api/ParentApiModule.h"
#include "modules/HubInfo.h"

#include <torvane/ClientManager.h>
#include <torvane/ClientManagerListener.h>
#include <torvane/MessageHighlight.h>
#include <torvane/OutgoingChatMessage.h>

#include <cstdint>
#include <string>
#include <vector>

namespace webserver {

// The section "hubs": one HubInfo per hub connection of the registry, keyed by the connection's
// id; connecting, finding and closing hubs, statistics over all hubs, chat and status messages to
// several hubs, and the two hub chat hooks.
//
// Threads: the registry's created and removed events arrive on the thread that made the change and
// only post ordered tasks, so the submodule map changes (and "hub_created"/"hub_removed" go out) in
// the order the registry made them. The hook callbacks run on the thread that handles the message.
class HubApi : public ParentApiModule<uint32_t, HubInfo, HookApiModule>, private vesk::ClientManagerListener {
public:
    explicit HubApi(Session* session);
    ~HubApi() override;

    static json serializeClient(const vesk::ClientPtr& client);

    vesk::ActionHookResult<vesk::MessageHighlightList> incomingMessageHook(
        const vesk::ChatMessagePtr& message, const vesk::ActionHookDataGetter<vesk::MessageHighlightList>& getter);
    vesk::ActionHookResult<std::nullptr_t> outgoingMessageHook(const vesk::OutgoingChatMessage& message,
                                                               const vesk::Client& client,
                                                               const vesk::ActionHookDataGetter<std::nullptr_t>& getter);

private:
    int deleteSubmodule(ApiRequest& request, HubInfo& hub) override;

    int handleConnect(ApiRequest& request);
    int handleGetStats(ApiRequest& request);
    int handleFindByUrl(ApiRequest& request);
    int handlePostMessage(ApiRequest& request);
    int handlePostStatus(ApiRequest& request);

    // The client the hub is shown by: the registry's under the announced one's id, else the announced.
    vesk::ClientPtr addHub(const vesk::ClientPtr& announced);
    static json serializeStatistics(const vesk::ClientManager::HubStats& statistics);
    // The hub clients that the URLs name, each once, in the order of the list.
    static std::vector<vesk::ClientPtr> findListedHubs(const std::vector<std::string>& hubUrls);

    void on(vesk::ClientManagerListener::ClientCreated, const vesk::ClientPtr& client) noexcept override;
    void on(vesk::ClientManagerListener::ClientRemoved, const vesk::ClientPtr& client) noexcept override;
};

} // namespace webserver

#endif
