/*
 * Serves the open file lists to API clients: it opens, closes and matches lists, handles directory
 * downloads, and turns the manager's events into subscription messages. DirectoryListingManager
 * holds the actual state; this module keeps one submodule per open list, added and removed as the
 * manager announces them. Work on other users' lists is read from the request first, then deferred
 * and finished in a posted task, while the remaining routes answer at once. The constructor's scan
 * and ListingCreated both go through addList, and ListingClosed undoes it; since these can
 * overlap, modules are matched by the list object and not by CID alone.
 */
#include "modules/FilelistApi.h"

#include "api/DeferredAnswer.h"
#include "api/JsonFields.h"
#include "api/RequestDecoder.h"
#include "api/RequestException.h"
#include "api/Serializer.h"
#include "api/Session.h"

#include <torvane/DirectoryDownload.h>
#include <torvane/DirectoryListing.h>
#include <torvane/DirectoryListingManager.h>
#include <torvane/FilelistAddData.h>
#include <torvane/QueueItem.h>
#include <torvane/QueueManager.h>

#include <utility>

namespace webserver {

using vesk::DirectoryListingManager;
using vesk::QueueItem;

namespace {

// Partial lists opened for browsing.
constexpr auto OPEN_LIST_FLAGS = QueueItem::FLAG_PARTIAL_LIST | QueueItem::FLAG_CLIENT_VIEW;

// "user" and "directory" of a request that fetches a user's list.
vesk::FilelistAddData readListRequest(ApiRequest& request) {
    const auto& body = request.getRequestBody();
    auto user = RequestDecoder::readRequiredHintedUser(body, false);
    // Without "directory" the request means the root "/", which handleMatchQueue treats
    // differently from any deeper path.
    auto directory = RequestDecoder::checkListDirectoryPath(JsonFields::readStringWithDefault("directory", body, "/"));
    return {std::move(user), request.getSession().get(), std::move(directory)};
}

// Gives the download named by the id in the path, never null: an unknown id ends the request with
// a 404, so callers use the result unchecked.
vesk::DirectoryDownloadPtr requireDirectoryDownload(const ApiRequest& request) {
    const auto id = request.idParam();
    if (auto download = DirectoryListingManager::getInstance()->getDirectoryDownload(id)) {
        return download;
    }
    throw RequestException(404, "Directory download " + std::to_string(id) + " was not found");
}

} // namespace

FilelistApi::FilelistApi(Session* session)
    : ParentApiModule(param("cid_param", "^[0-9A-Z]{39}$"), Access::FILELISTS_VIEW, Access::FILELISTS_VIEW, session,
                      {"filelist_created", "filelist_removed", "filelist_directory_download_added",
                       "filelist_directory_download_removed", "filelist_directory_download_processed",
                       "filelist_directory_download_failed"},
                      FilelistInfo::subscriptionList, RequestDecoder::cidFromText,
                      [](const FilelistInfo& list) { return serializeList(*list.getListing()); }) {
    auto* manager = DirectoryListingManager::getInstance();
    // Registered before the scan of open lists below. The other way round, a list opened between
    // scan and registration would get no module.
    manager->addListener(this);

    addHandler(Access::FILELISTS_EDIT, ApiRequest::METHOD_POST, {}, &FilelistApi::handlePostList);
    addHandler(Access::FILELISTS_EDIT, ApiRequest::METHOD_POST, {literal("self")}, &FilelistApi::handleOwnList);
    addHandler(Access::DOWNLOAD, ApiRequest::METHOD_GET, {literal("directory_downloads")},
               &FilelistApi::handleGetDirectoryDownloads);
    addHandler(Access::DOWNLOAD, ApiRequest::METHOD_POST, {literal("directory_downloads")},
               &FilelistApi::handlePostDirectoryDownload);
    addHandler(Access::DOWNLOAD, ApiRequest::METHOD_GET, {literal("directory_downloads"), idParam()},
               &FilelistApi::handleGetDirectoryDownload);
    addHandler(Access::DOWNLOAD, ApiRequest::METHOD_DELETE, {literal("directory_downloads"), idParam()},
               &FilelistApi::handleDeleteDirectoryDownload);
    addHandler(Access::QUEUE_EDIT, ApiRequest::METHOD_POST, {literal("match_queue")}, &FilelistApi::handleMatchQueue);

    // A list opened since the listener was added may come twice; the second stays out.
    for (const auto& [user, listing] : manager->getLists()) {
        // The result is ignored and no "filelist_created" is sent, as these lists were open before
        // this module existed.
        addList(listing);
    }
}

// The listener goes first, so that no ListingCreated adds a module while the existing ones are
// being released.
FilelistApi::~FilelistApi() {
    DirectoryListingManager::getInstance()->removeListener(this);
    // The lists' events arrive on their own threads until their modules have left them.
    releaseSubModules();
}

json FilelistApi::serializeList(const vesk::DirectoryListing& listing) {
    int64_t totalSize = -1;
    size_t totalFiles = 0;
    // The totals start at -1 and 0 and are handed over as variables for the listing to fill in.
    listing.getShareInfo(totalSize, totalFiles);
    const auto profile = listing.getShareProfile();
    return {
        {"id", listing.getUser()->getCID().toBase32()},
        {"user", Serializer::hintedUserToJson(listing.getHintedUser())},
        {"state", FilelistInfo::serializeState(listing)},
        {"location", FilelistInfo::serializeLocation(listing)},
        {"partial_list", listing.getPartial()},
        {"total_files", totalFiles},
        {"total_size", totalSize},
        {"read", listing.isRead()},
        {"share_profile", profile ? Serializer::shareProfileInfoToJson(*profile) : json(nullptr)},
    };
}

// A list of the user opened while the previous one was closing may be announced before the
// previous one's closing: the module of the list that the manager no longer holds makes room.
// A list may also close before its module is in place, and its closing then finds nothing to
// remove: the module is taken out again. False when the module is not kept.
bool FilelistApi::addList(const vesk::DirectoryListing::Ptr& listing) {
    const auto* manager = DirectoryListingManager::getInstance();
    // Compares the list object, not just the user: after a close and reopen the manager holds
    // another list for the same user, and the old one must count as closed.
    const auto isOpen = [&] { return manager->findList(listing->getUser()) == listing; };
    const auto cid = listing->getUser()->getCID();
    // Refused when the CID already has a module, either for this same list or for an earlier list
    // of the user.
    if (!addSubModule(cid, std::make_shared<FilelistInfo>(this, listing))) {
        // A list that the manager no longer holds must not push out the module of its successor.
        if (!isOpen()) {
            return false;
        }
        // Only a module with the same CID but another list is removed. If this very list was added
        // before, nothing matches, the second insertion is refused as well, and the method still
        // ends with true because the list is open.
        removeSubModulesIf([&](const FilelistInfo& list) { return list.getId() == cid && list.getListing() != listing; });
        addSubModule(cid, std::make_shared<FilelistInfo>(this, listing));
    }
    // Looked up after the insertion: a closing that comes later finds the module itself.
    if (isOpen()) {
        return true;
    }
    // Matched by list, so a module that meanwhile belongs to a newer list of the same user stays
    // in place.
    removeSubModulesIf([&](const FilelistInfo& list) { return list.getListing() == listing; });
    return false;
}

// Only tells the manager to close the list. The submodule is not touched here; it is taken out in
// the ListingClosed handler.
int FilelistApi::deleteSubmodule(ApiRequest&, FilelistInfo& list) {
    DirectoryListingManager::getInstance()->removeList(list.getListing()->getUser());
    return 204;
}

// ---- Lists ----

int FilelistApi::handlePostList(ApiRequest& request) {
    // Read before the response is deferred, so a bad body is refused directly on the request's own
    // path and no task is posted for it.
    auto data = readListRequest(request);
    const DeferredAnswer answer(request.deferResponse());
    // The task owns its data and a copy of the answer, and calls only the static serializeList, so
    // it uses no member of this module.
    postTask([data = std::move(data), answer] {
        answer.answerFailures([&] {
            const auto listing = DirectoryListingManager::getInstance()->openRemoteFileList(data, OPEN_LIST_FLAGS);
            // No list in return is taken to mean that the user's list is open already. This return
            // leaves only the lambda; the 409 goes out through the deferred answer.
            if (!listing) {
                answer(409, nullptr, ApiRequest::makeErrorJson("Filelist from this user is open already"));
                return;
            }
            answer(200, serializeList(*listing));
        });
    });
    // Only marks the request as deferred. The client's real status, 200 or 409 here, comes from
    // the task.
    return 303;
}

// Unlike handlePostList this opens the list within the request and answers straight away, with no
// task and no deferred response.
int FilelistApi::handleOwnList(ApiRequest& request) {
    const auto profile = RequestDecoder::readShareProfileToken(request.getRequestBody());
    const auto listing = DirectoryListingManager::getInstance()->openOwnList(profile, "/");
    if (!listing) {
        request.setErrorMessage("Own filelist is open already");
        return 409;
    }
    request.setResponseData(serializeList(*listing));
    return 200;
}

int FilelistApi::handleMatchQueue(ApiRequest& request) {
    auto data = readListRequest(request);
    const DeferredAnswer answer(request.deferResponse());
    postTask([data = std::move(data), answer] {
        answer.answerFailures([&] {
            // The root asks for the whole list with FLAG_MATCH_QUEUE alone. A deeper path such as
            // "/Music/" adds the partial and recursive flags, so that the list covers that
            // directory and what lies below it.
            const auto flags = data.listPath == "/"
                                   ? QueueItem::FLAG_MATCH_QUEUE
                                   : QueueItem::FLAG_MATCH_QUEUE | QueueItem::FLAG_PARTIAL_LIST |
                                         QueueItem::FLAG_RECURSIVE_LIST;
            vesk::QueueManager::getInstance()->addList(data, flags, nullptr);
            // Sent as soon as addList returns; the answer carries no result of the matching.
            answer(204);
        });
    });
    return 303;
}

// ---- Directory downloads ----

int FilelistApi::handleGetDirectoryDownloads(ApiRequest& request) {
    // Starts as an array so that a client gets [] and not null when there are no downloads.
    auto list = json::array();
    for (const auto& download : DirectoryListingManager::getInstance()->getDirectoryDownloads()) {
        list.push_back(Serializer::directoryDownloadToJson(download));
    }
    request.setResponseData(std::move(list));
    return 200;
}

int FilelistApi::handlePostDirectoryDownload(ApiRequest& request) {
    const auto& body = request.getRequestBody();
    auto listPath = RequestDecoder::checkListDirectoryPath(
        JsonFields::parseString("list_path", JsonFields::lookupField("list_path", body, true), false));
    std::string targetDirectory;
    // The list path's last directory is the preset target name, as DEFAULT is the preset priority;
    // both are passed to readDownloadOptions along with the target directory. This has to come
    // before listPath is moved into the task's data below.
    auto targetName = vesk::Util::getLastDir(listPath, '/');
    auto priority = vesk::Priority::DEFAULT;
    RequestDecoder::readDownloadOptions(body, *request.getSession(), targetDirectory, targetName, priority);
    auto user = RequestDecoder::readRequiredHintedUser(body, false);
    // Left out, the option counts as true: bundle errors are logged unless the client turns that
    // off with false.
    const auto logErrors = JsonFields::readOptionalBool("log_bundle_errors", body, false).value_or(true);

    // Deferred only after the last field has been read, so every refusal of the body happens
    // before a task exists.
    const DeferredAnswer answer(request.deferResponse());
    vesk::FilelistAddData data{std::move(user), request.getSession().get(), std::move(listPath)};
    postTask([data = std::move(data), targetDirectory = std::move(targetDirectory), targetName = std::move(targetName),
              priority, logErrors, answer] {
        answer.answerFailures([&] {
            const auto download = DirectoryListingManager::getInstance()->addDirectoryDownloadHookedThrow(
                data, targetName, targetDirectory, priority,
                logErrors ? vesk::DirectoryDownload::ERROR_LOG : vesk::DirectoryDownload::ERROR_NONE);
            answer(200, Serializer::directoryDownloadToJson(download));
        });
    });
    return 303;
}

int FilelistApi::handleGetDirectoryDownload(ApiRequest& request) {
    request.setResponseData(Serializer::directoryDownloadToJson(requireDirectoryDownload(request)));
    return 200;
}

int FilelistApi::handleDeleteDirectoryDownload(ApiRequest& request) {
    // The lookup comes first so that an unknown id gives a 404 and not a 204 for a cancel that hit
    // nothing.
    DirectoryListingManager::getInstance()->cancelDirectoryDownload(requireDirectoryDownload(request)->getId());
    return 204;
}

// ---- Manager events ----

void FilelistApi::on(vesk::DirectoryListingManagerListener::ListingCreated, const ListingPtr& listing) noexcept {
    // Announced only when the module was kept, so clients are not told of a list that closed again
    // before its module was in place.
    if (addList(listing)) {
        sendIfSubscribed("filelist_created", [&listing] { return serializeList(*listing); });
    }
}

void FilelistApi::on(vesk::DirectoryListingManagerListener::ListingClosed, const ListingPtr& listing) noexcept {
    const auto cid = listing->getUser()->getCID();
    bool held = false;
    // The predicate also records whether it met the closed list. If the user's list was reopened
    // first, the module under this CID holds the new list, nothing matches, and held stays false.
    removeSubModulesIf([&listing, &held](const FilelistInfo& list) {
        const bool closed = list.getListing() == listing;
        held = held || closed;
        return closed;
    });
    // A list of the user opened meanwhile took the closed one's place and was announced: the id is
    // still open.
    if (!held) {
        return;
    }
    sendIfSubscribed("filelist_removed", [&cid] { return json{{"id", cid.toBase32()}}; });
}

void FilelistApi::on(vesk::DirectoryListingManagerListener::DirectoryDownloadAdded,
                     const DownloadPtr& download) noexcept {
    // The callback captures the download by reference, as the other event handlers do with their
    // arguments, so it must run before sendIfSubscribed returns and must not be stored.
    sendIfSubscribed("filelist_directory_download_added",
                     [&download] { return Serializer::directoryDownloadToJson(download); });
}

void FilelistApi::on(vesk::DirectoryListingManagerListener::DirectoryDownloadRemoved,
                     const DownloadPtr& download) noexcept {
    sendIfSubscribed("filelist_directory_download_removed",
                     [&download] { return Serializer::directoryDownloadToJson(download); });
}

void FilelistApi::on(vesk::DirectoryListingManagerListener::DirectoryDownloadProcessed, const DownloadPtr& download,
                     const vesk::DirectoryAddOutcome& result, const std::string& error) noexcept {
    // Result and error text are merged into one "result" object, next to the download they belong
    // to; a failed download reports its plain "error" text instead.
    sendIfSubscribed("filelist_directory_download_processed", [&] {
        return json{{"directory_download", Serializer::directoryDownloadToJson(download)},
                    {"result", Serializer::bundleAddResultToJson(result, error)}};
    });
}

void FilelistApi::on(vesk::DirectoryListingManagerListener::DirectoryDownloadFailed, const DownloadPtr& download,
                     const std::string& error) noexcept {
    sendIfSubscribed("filelist_directory_download_failed", [&] {
        return json{{"directory_download", Serializer::directoryDownloadToJson(download)}, {"error", error}};
    });
}

} // namespace webserver
