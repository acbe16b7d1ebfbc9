/*
 * Presents one file list to clients: its state, its location and the items of the directory it
 * stands in. A copy of those items is kept with its path and completeness under viewItemsLock, so
 * requests need not walk the tree. Listing events and init() lead to updateItems, which clears the
 * copy, rebuilds it under the tree lock, resets the view and notifies subscribers. Requests to
 * change directory, hub or profile only queue tasks on the listing, and their effect returns
 * through events. The listener is registered in init(), not in the constructor, so init() must run
 * before the module can follow its list.
 */
#include "modules/FilelistInfo.h"

#include "api/JsonFields.h"
#include "api/RequestDecoder.h"
#include "api/RequestException.h"
#include "api/Serializer.h"

#include <torvane/Client.h>
#include <torvane/CoreUtil.h>

#include <chrono>
#include <thread>
#include <utility>

namespace webserver {

using vesk::DirectoryListing;
using Directory = vesk::DirectoryListing::Directory;

namespace {

// Together these bound the wait in ensureCurrentDirectoryLoaded: 100 polls of 20 ms make about 2
// seconds.
constexpr int ITEMS_WAIT_POLLS = 100;
constexpr auto ITEMS_WAIT_STEP = std::chrono::milliseconds(20);

// Used both when the wait runs out and when the view moves on after it; the 503 tells the client
// that the same request can succeed later.
RequestException notFinishedLoading(const std::string& adcPath) {
    return RequestException(503, "Content of directory " + adcPath + " has not finished loading yet");
}

// Walks the live directory, so the caller must hold the tree lock. Directories come before files
// in the result, and an empty directory gives an empty list.
FilelistItemInfo::List buildItems(const Directory& directory, const std::optional<int>& profile) {
    FilelistItemInfo::List items;
    items.reserve(directory.getDirectories().size() + directory.getFiles().size());
    for (const auto& [name, child] : directory.getDirectories()) {
        items.push_back(std::make_shared<FilelistItemInfo>(child, profile));
    }
    // Worked out once and given to each file item, which takes its directory's path as a separate
    // argument; directory items do not need it.
    const auto path = directory.getAdcPath();
    for (const auto& file : directory.getFiles()) {
        items.push_back(std::make_shared<FilelistItemInfo>(file, profile, path));
    }
    return items;
}

} // namespace

const FilelistInfo::SubscriptionNames FilelistInfo::subscriptionList = {"filelist_updated"};

// Only stores the list and sets up routes and view. The number of segments after "items" picks the
// route: items/0/50 is a range from position 0 with at most 50 entries, items/7 is the single item
// with id 7.
FilelistInfo::FilelistInfo(ParentType* parent, const DirectoryListing::Ptr& listing)
    : SubApiModule(parent, listing->getUser()->getCID().toBase32(), subscriptionList), directoryListing(listing),
      directoryView("filelist_view", this, filelistItemHandler, [this] { return getCurrentViewItems(); },
                    VIEW_UPDATE_INTERVAL_MILLIS) {
    const auto digits = "^\\d+$";
    addHandler(Access::FILELISTS_VIEW, ApiRequest::METHOD_PATCH, {}, &FilelistInfo::handleUpdateList);
    addHandler(Access::FILELISTS_VIEW, ApiRequest::METHOD_POST, {literal("directory")},
               &FilelistInfo::handleChangeDirectory);
    addHandler(Access::FILELISTS_VIEW, ApiRequest::METHOD_POST, {literal("read")}, &FilelistInfo::handleSetRead);
    addHandler(Access::FILELISTS_VIEW, ApiRequest::METHOD_GET,
               {literal("items"), param("start_pos_param", digits), param("max_count_param", digits)},
               &FilelistInfo::handleGetItems);
    addHandler(Access::FILELISTS_VIEW, ApiRequest::METHOD_GET, {literal("items"), param("id_param", digits)},
               &FilelistInfo::handleGetItem);
}

FilelistInfo::~FilelistInfo() {
    directoryListing->removeListener(this);
}

void FilelistInfo::init() {
    // Added before the loaded check: a load that ends in between is then reported by an event,
    // where the reverse order could miss it.
    directoryListing->addListener(this);
    if (!directoryListing->isLoaded()) {
        return;
    }
    // The list was loaded before this module came, so no further load event may follow. The first
    // build runs as a task of the listing and not in the caller.
    directoryListing->addAsyncTask(getAsyncWrapper([this] {
        const auto path = currentPath();
        if (!path.empty()) {
            updateItems(path);
        }
    }));
}

vesk::CID FilelistInfo::getId() const {
    return directoryListing->getUser()->getCID();
}

// Returns a copy of the list taken under the lock, so the view can sort or filter it while
// updateItems replaces the original. The items themselves are shared.
FilelistItemInfo::List FilelistInfo::getCurrentViewItems() const {
    std::shared_lock<std::shared_mutex> l(viewItemsLock);
    return currentViewItems;
}

// ---- Serialisers ----

json FilelistInfo::serializeState(const DirectoryListing& listing) {
    // Until the list is downloaded, the download's own state is reported. After that it is
    // "loading" while there is no current directory or that directory is still being loaded, and
    // "loaded" otherwise.
    if (listing.getDownloadState() != vesk::TrackableDownloadItem::STATE_DOWNLOADED) {
        return Serializer::downloadStateToJson(listing);
    }
    const bool loading = listing.readCurrentLocation([](const DirectoryListing::LocationInfo& location) {
        return !location.directory || location.directory->getLoading() != vesk::LOAD_NONE;
    });
    return loading ? json{{"id", "loading"}, {"str", "Parsing data"}} : json{{"id", "loaded"}, {"str", "Loaded"}};
}

json FilelistInfo::serializeLocation(const DirectoryListing& listing) {
    const auto profile = listing.getShareProfile();
    return listing.readCurrentLocation([&profile](const DirectoryListing::LocationInfo& location) {
        // No location yet, for instance before the list is first parsed; clients get null.
        if (!location.directory) {
            return json(nullptr);
        }
        auto result =
            Serializer::serializeItem(std::make_shared<FilelistItemInfo>(location.directory, profile), filelistItemHandler);
        // Replaces the size that the item serializer wrote with the total kept for the location.
        result["size"] = location.totalSize;
        return result;
    });
}

// ---- Items ----

void FilelistInfo::updateItems(const std::string& adcPath) {
    {
        // Cleared before the rebuild so that the previous directory's items are not served for the
        // new one. In the meantime showsItemsOf is false and range requests wait.
        std::unique_lock<std::shared_mutex> l(viewItemsLock);
        currentViewItems.clear();
        currentViewPath.clear();
        currentViewComplete = false;
        currentViewItemsInitialized = false;
    }
    const auto profile = directoryListing->getShareProfile();
    // Stays empty when the directory is not found, which keeps that case apart from a directory
    // that exists but has no items.
    std::optional<FilelistItemInfo::List> items;
    std::string path;
    bool complete = false;
    {
        // The items are built under the tree lock and stored later under viewItemsLock. The two
        // locks are never held together here, so they need no fixed order, and readers of the view
        // wait only for the short swap.
        vesk::RLock l(directoryListing->getTreeLock());
        if (const auto directory = directoryListing->findDirectory(adcPath)) {
            items = buildItems(*directory, profile);
            // Taken from the directory itself, so that it compares equal to the path that
            // currentPath() reads from the same tree.
            path = directory->getAdcPath();
            complete = directory->isComplete();
        }
    }
    // The directory is gone: the view remains cleared and uninitialized, and no update is sent.
    if (!items) {
        return;
    }
    {
        std::unique_lock<std::shared_mutex> l(viewItemsLock);
        currentViewItems = std::move(*items);
        currentViewPath = std::move(path);
        currentViewComplete = complete;
        currentViewItemsInitialized = true;
    }
    // Runs after the lock is released, because the view fetches its items through
    // getCurrentViewItems, which locks viewItemsLock itself.
    directoryView.resetItems();
    sendIfSubscribed("filelist_updated", [this] {
        return json{{"location", serializeLocation(*directoryListing)}, {"read", directoryListing->isRead()}};
    });
}

// Returns the current directory's path once the view shows its complete items, and throws a 503
// otherwise. It sleeps in the calling thread, so it must not be called with viewItemsLock held:
// updateItems could then never finish.
std::string FilelistInfo::ensureCurrentDirectoryLoaded() const {
    std::string path;
    const auto directory = directoryListing->readCurrentLocation([&path](const DirectoryListing::LocationInfo& location) {
        if (location.directory) {
            path = location.directory->getAdcPath();
            // A null directory with a path set means that the location is known but its content is
            // not, which gets its own message below. An empty path means there is no location at
            // all.
            if (!location.directory->isComplete()) {
                return Directory::Ptr();
            }
        }
        return location.directory;
    });
    if (path.empty()) {
        throw RequestException(503, "Filelist has not finished loading yet");
    }
    if (!directory) {
        throw RequestException(503, "Content of directory " + path + " is not yet available");
    }
    for (int i = 0; i < ITEMS_WAIT_POLLS && !showsItemsOf(path, true); ++i) {
        std::this_thread::sleep_for(ITEMS_WAIT_STEP);
    }
    // Checked once more, since the view may have caught up during the last sleep.
    if (!showsItemsOf(path, true)) {
        throw notFinishedLoading(path);
    }
    return path;
}

// An empty string stands for a list without a current directory; callers test for it before using
// the path.
std::string FilelistInfo::currentPath() const {
    return directoryListing->readCurrentLocation([](const DirectoryListing::LocationInfo& location) {
        return location.directory ? location.directory->getAdcPath() : std::string();
    });
}

// With builtFromContent the items must come from a complete directory; without it, items of the
// right directory are enough. A view built from an incomplete "/Music/" therefore passes for that
// path with false and fails with true.
bool FilelistInfo::showsItemsOf(const std::string& adcPath, bool builtFromContent) const {
    if (!currentViewItemsInitialized) {
        return false;
    }
    std::shared_lock<std::shared_mutex> l(viewItemsLock);
    return currentViewPath == adcPath && (currentViewComplete || !builtFromContent);
}

// ---- Routes ----

int FilelistInfo::handleUpdateList(ApiRequest& request) {
    const auto& body = request.getRequestBody();
    // An own list can change only its share profile, another user's list only its hub. The field
    // that does not fit the kind of list is not read, and a body without the fitting one still
    // gives a 204.
    if (directoryListing->getIsOwnList()) {
        if (const auto profile = RequestDecoder::readOptionalShareProfile(body)) {
            directoryListing->addShareProfileChangeTask(*profile);
        }
    } else if (const auto hub = RequestDecoder::readHub(body, true)) {
        directoryListing->addHubUrlChangeTask(hub->getHubUrl());
    }
    return 204;
}

int FilelistInfo::handleChangeDirectory(ApiRequest& request) {
    const auto& body = request.getRequestBody();
    const auto path =
        RequestDecoder::checkListDirectoryPath(
            JsonFields::parseString("list_path", JsonFields::lookupField("list_path", body, true), false));
    const auto reload = JsonFields::readOptionalBool("reload", body, false).value_or(false);
    // Only queued: the 204 does not mean that the directory has changed. "reload" left out counts
    // as false and gives LOAD_CHANGE.
    directoryListing->addDirectoryChangeTask(path, reload ? vesk::LOAD_RELOAD : vesk::LOAD_CHANGE);
    return 204;
}

int FilelistInfo::handleSetRead(ApiRequest&) {
    directoryListing->setRead();
    return 204;
}

int FilelistInfo::handleGetItems(ApiRequest& request) {
    const auto start = request.intParam("start_pos_param");
    const auto count = request.intParam("max_count_param");
    const auto path = ensureCurrentDirectoryLoaded();
    json items;
    {
        // Check and serialization share one lock, so the items in the reply belong to the path
        // sent with them even if updateItems runs right after.
        std::shared_lock<std::shared_mutex> l(viewItemsLock);
        // Moved on again since the wait.
        if (currentViewPath != path || !currentViewComplete) {
            throw notFinishedLoading(path);
        }
        items = Serializer::serializeItemRange(start, count, currentViewItems, filelistItemHandler);
    }
    request.setResponseData({{"list_path", path}, {"items", std::move(items)}});
    return 200;
}

int FilelistInfo::handleGetItem(ApiRequest& request) {
    const auto id = request.idParam("id_param");
    FilelistItemInfo::Ptr found;
    {
        std::shared_lock<std::shared_mutex> l(viewItemsLock);
        // The shown items are searched first; the current directory itself is not among them and
        // is tried next. Unlike handleGetItems, this does not wait for the view.
        const auto i = std::find_if(currentViewItems.begin(), currentViewItems.end(),
                                    [id](const FilelistItemInfo::Ptr& item) { return item->getToken() == id; });
        if (i != currentViewItems.end()) {
            found = *i;
        }
    }
    const auto profile = directoryListing->getShareProfile();
    const bool located = directoryListing->readCurrentLocation([&](const DirectoryListing::LocationInfo& location) {
        // The directory is matched through the token computed from its name, so that a client can
        // also look up the directory it stands in.
        if (location.directory && !found && FilelistItemInfo::nameToken(location.directory->getName()) == id) {
            found = std::make_shared<FilelistItemInfo>(location.directory, profile);
        }
        return location.directory != nullptr;
    });
    // Tested before the 404: while the list has no location, a missing item says nothing about
    // whether it exists.
    if (!located) {
        throw RequestException(503, "Filelist has not finished loading yet");
    }
    if (!found) {
        throw RequestException(404, "Item " + std::to_string(id) + " was not found");
    }
    request.setResponseData(Serializer::serializeItem(found, filelistItemHandler));
    return 200;
}

// ---- Listing events ----

void FilelistInfo::sendUpdate(const char* member, const DataFunction& value) {
    // Sends only the member that changed, such as {"read": true}; updateItems sends location and
    // read state together.
    sendIfSubscribed("filelist_updated", [&] { return json{{member, value()}}; });
}

// Whatever the load's type, the items are those of where the client stands: a directory asked for
// and then left still ends its load with the type it was asked with.
void FilelistInfo::on(vesk::DirectoryListingListener::LoadingFinished, int64_t, const std::string& adcPath,
                      vesk::DirectoryLoadType) noexcept {
    const auto current = currentPath();
    // A load of the current directory or of a parent replaces what is shown. With the client in
    // "/Music/Live/", a finished load of "/Music/" rebuilds the items and one of "/Video/" does
    // not.
    if (!current.empty() && vesk::CoreUtil::isParentOrExactPath(adcPath, current, '/')) {
        updateItems(current);
    }
}

void FilelistInfo::on(vesk::DirectoryListingListener::DirectoryChanged, const std::string& adcPath,
                      vesk::DirectoryLoadType) noexcept {
    updateItems(adcPath);
}

void FilelistInfo::on(vesk::DirectoryListingListener::UserUpdated) noexcept {
    sendUpdate("user", [this] { return Serializer::hintedUserToJson(directoryListing->getHintedUser()); });
}

// A load whose list left the queue unfetched ends with its state alone: a module that came while
// it ran, and so built no items, builds them now.
void FilelistInfo::on(vesk::DirectoryListingListener::StateChanged) noexcept {
    // Sent for every change of state, also those before the list is loaded; only the building of
    // items below needs a loaded list.
    sendUpdate("state", [this] { return serializeState(*directoryListing); });
    if (!directoryListing->isLoaded()) {
        return;
    }
    const auto current = currentPath();
    // Asks with false, so items of an incomplete directory count as present. With true, each state
    // change would rebuild such a directory again.
    if (!current.empty() && !showsItemsOf(current, false)) {
        updateItems(current);
    }
}

void FilelistInfo::on(vesk::DirectoryListingListener::Read) noexcept {
    sendUpdate("read", [this] { return json(directoryListing->isRead()); });
}

void FilelistInfo::on(vesk::DirectoryListingListener::ShareProfileChanged) noexcept {
    sendUpdate("share_profile", [this] {
        const auto profile = directoryListing->getShareProfile();
        return profile ? Serializer::shareProfileInfoToJson(*profile) : json(nullptr);
    });
}

} // namespace webserver
