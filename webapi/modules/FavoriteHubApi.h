#ifndef TORVANE_WEBAPI_FAVORITEHUBAPI_H
#define TORVANE_WEBAPI_FAVORITEHUBAPI_H

#include "api/SubscribableApiModule.h"
#include "listview/FavoriteHubProperties.h"
#include "listview/ListViewController.h"

#include <torvane/FavoriteManagerListener.h>
#include <torvane/HubSettings.h>

namespace webserver {

// The section "favorite_hubs": the favourite hubs with their list view "favorite_hub_view". A
// change is read and checked whole on a copy of the entry's fields and only then written, under
// the favourites' lock, so a refused body changes nothing. Favourite events come on the thread
// that changed the favourites.
class FavoriteHubApi : public SubscribableApiModule, public vesk::FavoriteManagerListener {
public:
    explicit FavoriteHubApi(Session* session);
    ~FavoriteHubApi() override;

    void on(vesk::FavoriteManagerListener::FavoriteHubAdded, const vesk::FavoriteHubEntryPtr& entry) noexcept override;
    void on(vesk::FavoriteManagerListener::FavoriteHubRemoved, const vesk::FavoriteHubEntryPtr& entry) noexcept override;
    void on(vesk::FavoriteManagerListener::FavoriteHubUpdated, const vesk::FavoriteHubEntryPtr& entry) noexcept override;

    static json serializeHub(const vesk::FavoriteHubEntryPtr& entry);

    // The stored fields of an entry that a request may change, staged apart from the live entry.
    struct HubFields {
        std::string name;
        std::string hubUrl;
        std::string description;
        std::string password;
        bool autoConnect = true;
        vesk::HubSettings settings;

        static HubFields readFrom(const vesk::FavoriteHubEntry& entry);
        void writeTo(vesk::FavoriteHubEntry& entry) const;
    };

    // Applies the body to the fields in the order of its members; throws a JsonException at the
    // first member it refuses. The token is the entry's own, so its own address counts as unique.
    static void updateProperties(HubFields& fields, const json& body, int token, bool isNew);
    // Reads and checks the whole body on a copy of the entry's fields, then writes them under the
    // favourites' lock; a refused body throws and leaves the entry as it was.
    static void changeEntry(vesk::FavoriteHubEntry& entry, const json& body, bool isNew);

private:
    static void applyMember(HubFields& fields, const std::string& name, const json& value);
    static void applyShareProfile(HubFields& fields, const json& value);
    vesk::FavoriteHubEntryPtr parseEntryParam(ApiRequest& request) const;

    int handleGetHubs(ApiRequest& request);
    int handleAddHub(ApiRequest& request);
    int handleRemoveHub(ApiRequest& request);
    int handleUpdateHub(ApiRequest& request);
    int handleGetHub(ApiRequest& request);

    ListViewController<vesk::FavoriteHubEntryPtr, PROP_FAVORITE_HUB_LAST> view;
};

} // namespace webserver

#endif
