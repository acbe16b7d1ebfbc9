#ifndef TORVANE_WEBAPI_SEARCHAPI_H
#define TORVANE_WEBAPI_SEARCHAPI_H

#include "api/ParentApiModule.h"
#include "api/SubscribableApiModule.h"
#include "modules/SearchEntity.h"

#include <torvane/SearchInstance.h>
#include <torvane/SearchManagerListener.h>
#include <torvane/SearchType.h>

#include <cstdint>
#include <string>

namespace webserver {

// The section "search": one SearchEntity per search instance of the search manager, whoever owns
// it, and the search types. The instances of the session (by owner name) go with the session,
// except those of basic authentication, which only expire or are deleted.
//
// Threads: the manager's instance events arrive on the thread that made the change (a request
// thread of any session, the thread ending a session, or the timer thread for expirations) and
// change the entity map at once, so a creator hears of its instance before its answer.
class SearchApi : public ParentApiModule<uint32_t, SearchEntity, SubscribableApiModule>,
                  private vesk::SearchManagerListener {
public:
    explicit SearchApi(Session* session);
    ~SearchApi() override;

    // "session:<id>", "basic_auth" or "extension:<user>", and ":" with the suffix when one is given.
    static std::string getOwnerId(const Session& session, const std::string& suffix = std::string());
    static json serializeSearchInstance(const vesk::SearchInstance& instance);
    static json serializeSearchType(const vesk::SearchTypePtr& type);
    // A built-in type's name gives its id; anything else is taken as an id.
    static std::string parseSearchTypeParam(const ApiRequest& request);

private:
    int deleteSubmodule(ApiRequest& request, SearchEntity& entity) override;

    int handleCreateInstance(ApiRequest& request);
    int handleGetTypes(ApiRequest& request);
    int handleGetType(ApiRequest& request);
    int handlePostType(ApiRequest& request);
    int handleUpdateType(ApiRequest& request);
    int handleRemoveType(ApiRequest& request);

    void addInstance(const vesk::SearchInstancePtr& instance);
    void removeOwnInstances();

    void on(vesk::SearchManagerListener::SearchTypesChanged) noexcept override;
    void on(vesk::SearchManagerListener::SearchInstanceCreated,
            const vesk::SearchInstancePtr& instance) noexcept override;
    void on(vesk::SearchManagerListener::SearchInstanceRemoved,
            const vesk::SearchInstancePtr& instance) noexcept override;
};

} // namespace webserver

#endif
