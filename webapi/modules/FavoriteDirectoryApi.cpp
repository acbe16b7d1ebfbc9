#include "modules/FavoriteDirectoryApi.h"

#include "api/JsonFields.h"
#include "api/RequestException.h"
#include "api/Serializer.h"

#include <torvane/CoreUtil.h>
#include <torvane/FavoriteManager.h>
#include <torvane/Util.h>

#include <mutex>

namespace webserver {

using vesk::FavoriteManager;

namespace {

FavoriteManager& favorites() {
    return *FavoriteManager::getInstance();
}

std::mutex beforeDirectoryStoreMutex;
std::function<void()> beforeDirectoryStore;

RequestException directoryNotFound(const std::string& id) {
    return RequestException(404, "Favorite directory " + id + " was not found");
}

std::function<void()> takeBeforeDirectoryStore() {
    std::lock_guard<std::mutex> l(beforeDirectoryStoreMutex);
    return beforeDirectoryStore;
}

} // namespace

FavoriteDirectoryApi::FavoriteDirectoryApi(Session* session)
    : SubscribableApiModule(session, Access::ANY, {"favorite_directories_updated"}) {
    const auto pathId = [] { return RouteParams{param("tth_param", "^[0-9A-Z]{39}$")}; };
    addHandler(Access::ANY, ApiRequest::METHOD_GET, {literal("grouped_paths")},
               &FavoriteDirectoryApi::handleGetGroupedDirectories);
    addHandler(Access::ANY, ApiRequest::METHOD_GET, {}, &FavoriteDirectoryApi::handleGetDirectories);
    addHandler(Access::SETTINGS_EDIT, ApiRequest::METHOD_POST, {}, &FavoriteDirectoryApi::handleAddDirectory);
    addHandler(Access::ANY, ApiRequest::METHOD_GET, pathId(), &FavoriteDirectoryApi::handleGetDirectory);
    addHandler(Access::SETTINGS_EDIT, ApiRequest::METHOD_PATCH, pathId(), &FavoriteDirectoryApi::handleUpdateDirectory);
    addHandler(Access::SETTINGS_EDIT, ApiRequest::METHOD_DELETE, pathId(), &FavoriteDirectoryApi::handleRemoveDirectory);
    favorites().addListener(this);
}

FavoriteDirectoryApi::~FavoriteDirectoryApi() {
    favorites().removeListener(this);
}

void FavoriteDirectoryApi::setBeforeDirectoryStore(std::function<void()> hook) {
    std::lock_guard<std::mutex> l(beforeDirectoryStoreMutex);
    beforeDirectoryStore = std::move(hook);
}

json FavoriteDirectoryApi::serializeDirectory(const std::string& path, const std::string& name) {
    return {{"id", vesk::CoreUtil::getPathId(path).toBase32()}, {"name", name}, {"path", path}};
}

json FavoriteDirectoryApi::serializeDirectories() {
    auto list = json::array();
    for (const auto& [path, name] : favorites().getFavoriteDirectories()) {
        list.push_back(serializeDirectory(path, name));
    }
    return list;
}

std::string FavoriteDirectoryApi::getPath(ApiRequest& request) {
    const auto id = request.tthParam();
    for (const auto& directory : favorites().getFavoriteDirectories()) {
        if (vesk::CoreUtil::getPathId(directory.first) == id) {
            return directory.first;
        }
    }
    throw directoryNotFound(id.toBase32());
}

std::string FavoriteDirectoryApi::readName(const std::string& path, const json& body) {
    auto name = JsonFields::readOptionalString("name", body, false).value_or(std::string());
    // The favourites file keeps the name as an attribute and the path as a text.
    JsonFields::checkStoredAttribute("name", name);
    if (name.empty()) {
        name = vesk::Util::getLastDir(path, '/');
    }
    return name;
}

int FavoriteDirectoryApi::handleGetGroupedDirectories(ApiRequest& request) {
    request.setResponseData(Serializer::groupedPathsToJson(favorites().getGroupedFavoriteDirs()));
    return 200;
}

int FavoriteDirectoryApi::handleGetDirectories(ApiRequest& request) {
    request.setResponseData(serializeDirectories());
    return 200;
}

int FavoriteDirectoryApi::handleAddDirectory(ApiRequest& request) {
    const auto& body = request.getRequestBody();
    const auto requested = JsonFields::parseString("path", JsonFields::lookupField("path", body, true), false);
    const auto path = vesk::Util::validatePath(requested, true);
    JsonFields::checkStoredText("path", path);
    const auto refuseTakenPath = [] { JsonFields::raiseFieldError("path", ALREADY_EXISTS, "Path exists already"); };
    if (favorites().hasFavoriteDir(path)) {
        refuseTakenPath();
    }
    const auto name = readName(path, body);
    if (const auto hook = takeBeforeDirectoryStore()) {
        hook();
    }
    // Another request may have added the path since the check; its name stays.
    if (!favorites().addFavoriteDir(path, name)) {
        refuseTakenPath();
    }
    request.setResponseData(serializeDirectory(path, name));
    return 204;
}

int FavoriteDirectoryApi::handleGetDirectory(ApiRequest& request) {
    const auto [path, name] = favorites().getFavoriteDir(getPath(request));
    request.setResponseData(serializeDirectory(path, name));
    return 200;
}

int FavoriteDirectoryApi::handleUpdateDirectory(ApiRequest& request) {
    const auto path = getPath(request);
    const auto name = readName(path, request.getRequestBody());
    if (const auto hook = takeBeforeDirectoryStore()) {
        hook();
    }
    // Another request may have removed the directory since it was looked up; a rename must not
    // bring it back.
    if (!favorites().renameFavoriteDir(path, name)) {
        throw directoryNotFound(request.tthParam().toBase32());
    }
    request.setResponseData(serializeDirectory(path, name));
    return 200;
}

int FavoriteDirectoryApi::handleRemoveDirectory(ApiRequest& request) {
    favorites().removeFavoriteDir(getPath(request));
    return 204;
}

void FavoriteDirectoryApi::on(vesk::FavoriteManagerListener::FavoriteDirectoriesUpdated) noexcept {
    sendIfSubscribed("favorite_directories_updated", [] { return serializeDirectories(); });
}

} // namespace webserver
