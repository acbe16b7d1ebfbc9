#ifndef TORVANE_WEBAPI_FAVORITEDIRECTORYAPI_H
#define TORVANE_WEBAPI_FAVORITEDIRECTORYAPI_H

#include "api/SubscribableApiModule.h"

#include <torvane/FavoriteManagerListener.h>

#include <functional>
#include <string>

namespace webserver {

// The section "favorite_directories": local directories with a display name, addressed by the
// Tiger hash of their lower-cased path. The list event comes on the thread that changed it.
class FavoriteDirectoryApi : public SubscribableApiModule, public vesk::FavoriteManagerListener {
public:
    explicit FavoriteDirectoryApi(Session* session);
    ~FavoriteDirectoryApi() override;

    void on(vesk::FavoriteManagerListener::FavoriteDirectoriesUpdated) noexcept override;

    // Runs in every module once an added or renamed directory has passed its checks and before it is
    // stored; lets tests change the same path from elsewhere in between.
    static void setBeforeDirectoryStore(std::function<void()> hook);

private:
    static json serializeDirectory(const std::string& path, const std::string& name);
    static json serializeDirectories();
    // The stored path whose identifier the request names; the first one in path order.
    static std::string getPath(ApiRequest& request);
    // The body's name, or the last directory of the path when it gives none.
    static std::string readName(const std::string& path, const json& body);

    int handleGetGroupedDirectories(ApiRequest& request);
    int handleGetDirectories(ApiRequest& request);
    int handleAddDirectory(ApiRequest& request);
    int handleGetDirectory(ApiRequest& request);
    int handleUpdateDirectory(ApiRequest& request);
    int handleRemoveDirectory(ApiRequest& request);
};

} // namespace webserver

#endif
