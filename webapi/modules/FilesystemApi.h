#ifndef TORVANE_WEBAPI_FILESYSTEMAPI_H
#define TORVANE_WEBAPI_FILESYSTEMAPI_H

#include "api/ApiModule.h"

#include <nlohmann/json.hpp>

#include <string>

namespace webserver {

// The section "filesystem": the local directories of the daemon's machine (to pick directories to
// share or download into), creating directories, and the free and total space of volumes. Keeps no
// state; a listing runs as a posted task, so a slow directory does not hold a request thread.
class FilesystemApi : public ApiModule {
public:
    explicit FilesystemApi(Session* session);

    // Every entry but the hidden ones, in the directory's own order; none for a directory that
    // cannot be opened.
    static nlohmann::json serializeDirectoryContent(const std::string& path, bool directoriesOnly);

private:
    int handleGetDiskInfo(ApiRequest& request);
    int handleListItems(ApiRequest& request);
    int handlePostDirectory(ApiRequest& request);
};

} // namespace webserver

#endif
