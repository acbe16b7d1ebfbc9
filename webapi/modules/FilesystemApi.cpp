#include "modules/FilesystemApi.h"

#include "api/DeferredAnswer.h"
#include "api/JsonFields.h"
#include "api/RequestException.h"
#include "api/Serializer.h"
#include "api/Session.h"
#include "api/WebUser.h"

#include <torvane/Exception.h>
#include <torvane/File.h>
#include <torvane/Util.h>

#include <cstdlib>
#include <memory>
#include <utility>

namespace webserver {

using vesk::File;

namespace {

std::string readPath(const ApiRequest& request) {
    return JsonFields::parseString("path", JsonFields::lookupField("path", request.getRequestBody(), true), false);
}

// Links and ".." names lead to other volumes than the text shows, so a path that exists is
// matched as the system resolves it; one that does not is matched as it is written.
std::string resolvedPath(const std::string& path) {
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : path;
}

// Any session may ask for disk space, but only one that may browse the disk may learn from the
// answer which paths exist.
bool mayResolvePaths(const Session& session) {
    return session.getUser()->isAllowed(Access::FILESYSTEM_VIEW);
}

} // namespace

FilesystemApi::FilesystemApi(Session* session) : ApiModule(session) {
    addHandler(Access::ANY, ApiRequest::METHOD_POST, {literal("disk_info")}, &FilesystemApi::handleGetDiskInfo);
    addHandler(Access::FILESYSTEM_VIEW, ApiRequest::METHOD_POST, {literal("list_items")},
               &FilesystemApi::handleListItems);
    addHandler(Access::FILESYSTEM_EDIT, ApiRequest::METHOD_POST, {literal("directory")},
               &FilesystemApi::handlePostDirectory);
}

int FilesystemApi::handleGetDiskInfo(ApiRequest& request) {
    const auto paths =
        JsonFields::parseStringList("paths", JsonFields::lookupField("paths", request.getRequestBody(), true), false);
    const auto volumes = File::getVolumes();
    const bool resolve = mayResolvePaths(*session);
    auto answer = nlohmann::json::array();
    for (const auto& path : paths) {
        // A mount point named without its separator must still match its own volume.
        const auto info =
            File::getDiskInfo(vesk::Util::ensureTrailingSlash(resolve ? resolvedPath(path) : path, '/'), volumes);
        answer.push_back({{"path", path}, {"free_space", info.freeSpace}, {"total_space", info.totalSpace}});
    }
    request.setResponseData(std::move(answer));
    return 200;
}

nlohmann::json FilesystemApi::serializeDirectoryContent(const std::string& path, bool directoriesOnly) {
    auto items = nlohmann::json::array();
    File::forEachFile(path, "*", [&](const vesk::FilesystemItem& item) {
        if (!directoriesOnly || item.isDirectory) {
            items.push_back(Serializer::fileSystemItemToJson(item));
        }
    });
    return items;
}

int FilesystemApi::handleListItems(ApiRequest& request) {
    auto path = readPath(request);
    const auto directoriesOnly =
        JsonFields::readOptionalBool("directories_only", request.getRequestBody(), false).value_or(false);
    const DeferredAnswer answer(request.deferResponse());
    postTask([path = std::move(path), directoriesOnly, answer] {
        if (!File::isDirectory(path)) {
            answer(400, nullptr, ApiRequest::makeErrorJson("Directory " + path + " doesn't exist"));
            return;
        }
        try {
            answer(200, serializeDirectoryContent(path, directoriesOnly));
        } catch (const vesk::FileException& e) {
            answer(500, nullptr, ApiRequest::makeErrorJson("Failed to get directory content: " + e.getError()));
        }
    });
    return 303;
}

int FilesystemApi::handlePostDirectory(ApiRequest& request) {
    // The core makes only names that a separator follows; the last name is the one asked for too.
    const auto path = vesk::Util::ensureTrailingSlash(readPath(request), '/');
    try {
        if (!File::createDirectory(path)) {
            throw RequestException(400, "Directory exists");
        }
    } catch (const vesk::FileException& e) {
        throw RequestException(500, "Failed to create directory: " + e.getError());
    }
    return 204;
}

} // namespace webserver
