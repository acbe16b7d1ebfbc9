/*
 * Exposes the download queue to API clients: routes read and change bundles, files and sources,
 * queue events are passed on to subscribers and to two live views, and five hooks let clients
 * judge completions and additions. A handler that names a bundle or file finds it by token, with a
 * 404 when there is none, and calls the queue manager, which holds the state. Adding a bundle is
 * different: the work moves to a task and the answer follows later. Events go through shared
 * report helpers that update the view and send JSON. Hook methods wait for the clients' verdict
 * under a configured timeout.
 */
#include "modules/QueueApi.h"

#include "api/DeferredAnswer.h"
#include "api/JsonException.h"
#include "api/JsonFields.h"
#include "api/RequestDecoder.h"
#include "api/RequestException.h"
#include "api/Serializer.h"
#include "api/Session.h"
#include "server/WebServerManager.h"

#include <torvane/Bundle.h>
#include <torvane/DownloadManager.h>
#include <torvane/QueueManager.h>
#include <torvane/SearchManager.h>
#include <torvane/TimerManager.h>
#include <torvane/User.h>

#include <ctime>
#include <stdexcept>

namespace webserver {

using vesk::BundlePtr;
using vesk::QueueItemPtr;
using vesk::QueueManager;

namespace {

// Each hook name is used twice, when the constructor registers the hook and when the callback
// awaits its action. Both places must use the same constant, or the callback would wait on a hook
// that was not registered.
const std::string fileFinishedHookName = "queue_file_finished_hook";
const std::string bundleFinishedHookName = "queue_bundle_finished_hook";
const std::string addBundleHookName = "queue_add_bundle_hook";
const std::string addBundleFileHookName = "queue_add_bundle_file_hook";
const std::string addSourceHookName = "queue_add_source_hook";

// Both views are built with this same interval, so bundles and files refresh at the same pace.
constexpr int64_t VIEW_UPDATE_INTERVAL_MILLIS = 200;

// These sets name what may have changed with each kind of event. They are used twice by
// reportItemUpdate: the view is told which properties to refresh, and the summary event carries
// just these plus the id. A priority change of bundle 12, for example, sends the whole bundle as
// queue_bundle_priority, but only its id, status and priority as queue_bundle_updated. A property
// left out here stays stale in an open view until another event covers it.
const QueueApi::PropertyIdSet bundleSourceProperties = {BUNDLE_PROP_SOURCES};
const QueueApi::PropertyIdSet bundleContentProperties = {BUNDLE_PROP_TYPE, BUNDLE_PROP_SIZE};
const QueueApi::PropertyIdSet bundlePriorityProperties = {BUNDLE_PROP_STATUS, BUNDLE_PROP_PRIORITY};
// A status change can finish the bundle, so the finish time goes with it; the tick set below has
// the running figures instead.
const QueueApi::PropertyIdSet bundleStatusProperties = {BUNDLE_PROP_STATUS, BUNDLE_PROP_TIME_FINISHED};
const QueueApi::PropertyIdSet bundleTickProperties = {BUNDLE_PROP_STATUS, BUNDLE_PROP_BYTES_DOWNLOADED,
                                                      BUNDLE_PROP_SPEED, BUNDLE_PROP_SECONDS_LEFT};
const QueueApi::PropertyIdSet fileSourceProperties = {FILE_PROP_SOURCES};
// The file's set is wider than the bundle's: a new status also refreshes the bytes, speed and
// remaining time.
const QueueApi::PropertyIdSet fileStatusProperties = {FILE_PROP_STATUS, FILE_PROP_BYTES_DOWNLOADED,
                                                      FILE_PROP_TIME_FINISHED, FILE_PROP_SPEED,
                                                      FILE_PROP_SECONDS_LEFT};
// The same as the status set without the finish time, which a tick doesn't report.
const QueueApi::PropertyIdSet fileTickProperties = {FILE_PROP_STATUS, FILE_PROP_BYTES_DOWNLOADED, FILE_PROP_SPEED,
                                                    FILE_PROP_SECONDS_LEFT};
const QueueApi::PropertyIdSet filePriorityProperties = {FILE_PROP_STATUS, FILE_PROP_PRIORITY};


// A null lookup means that the client gave no time, and the current time in seconds is used. An
// explicit 0 is not null, so it is parsed as a value and kept apart from the default.
int64_t readTime(const nlohmann::json& body) {
    const auto& value = JsonFields::lookupField("time", body, false);
    return value.is_null() ? static_cast<int64_t>(std::time(nullptr))
                           : JsonFields::parseNonNegativeInt64("time", value, false);
}

// Unlike the time, the size has no default: the lookup is made with the field marked as required.
int64_t readSize(const nlohmann::json& body) {
    return JsonFields::parseNonNegativeInt64("size", JsonFields::lookupField("size", body, true), false);
}

// A missing flag counts as false, so the stronger variants of an action, such as removing finished
// files too, have to be asked for.
bool readFlag(const nlohmann::json& body, const std::string& field) {
    return JsonFields::readOptionalBool(field, body, false).value_or(false);
}

// The part of a source's JSON that bundles and files share; the bundle route adds its own fields
// to the result.
nlohmann::json sourceToJson(const vesk::HintedUser& user) {
    return {{"user", Serializer::hintedUserToJson(user)}, {"last_speed", user.user->getSpeed()}};
}

// Sends the item's full JSON for the specific event, then its changed properties for the summary
// event; the view queues the change only while a client has it open.
template <class View, class ItemT>
void reportItemUpdate(SubscribableApiModule& module, View& view, const ItemT& item,
                      const PropertyItemHandler<ItemT>& handler, const typename View::PropertyIdSet& properties,
                      const std::string& event, const std::string& summaryEvent) {
    if (view.isActive()) {
        view.onItemUpdated(item, properties);
    }
    // The JSON is built in a callback, so an event without subscribers doesn't pay for serialising
    // the item. The callback captures by reference and relies on being run before this call
    // returns.
    module.sendIfSubscribed(event, [&] { return Serializer::serializeItem(item, handler); });
    module.sendIfSubscribed(summaryEvent, [&] {
        auto changed = Serializer::serializeItemProperties(item, handler, properties);
        // The changed properties alone don't tell which item they belong to, so the id is added
        // for the client to match them.
        changed["id"] = itemIdOf(item);
        return changed;
    });
}

// Serves removals as well as additions. The flag picks just the view call; the event name comes
// separately, so the caller has to pass a pair that agrees. The full item is sent in both cases,
// without a summary event.
template <class View, class ItemT>
void reportItemAdded(SubscribableApiModule& module, View& view, const ItemT& item,
                     const PropertyItemHandler<ItemT>& handler, const std::string& event, bool added) {
    if (view.isActive()) {
        added ? view.onItemAdded(item) : view.onItemRemoved(item);
    }
    module.sendIfSubscribed(event, [&] { return Serializer::serializeItem(item, handler); });
}

} // namespace

// The list holds the event names that the listener methods below send. A new event needs its name
// added here as well as in its method, and both spellings must match. The views get the static
// list getters, from which they read their items.
QueueApi::QueueApi(Session* session)
    : HookApiModule(session, Access::QUEUE_VIEW,
                    {"queue_bundle_added", "queue_bundle_removed", "queue_bundle_updated", "queue_bundle_tick",
                     "queue_bundle_content", "queue_bundle_priority", "queue_bundle_status", "queue_bundle_sources",
                     "queue_file_added", "queue_file_removed", "queue_file_updated", "queue_file_priority",
                     "queue_file_status", "queue_file_sources", "queue_file_tick"},
                    Access::QUEUE_EDIT),
      bundleView("queue_bundle_view", this, bundlePropertyHandler, getBundleList, VIEW_UPDATE_INTERVAL_MILLIS),
      fileView("queue_file_view", this, queueFilePropertyHandler, getFileList, VIEW_UPDATE_INTERVAL_MILLIS) {
    auto* queue = QueueManager::getInstance();
    // Ties each hook of the queue to the method that answers it. From here on the queue may call
    // into this object, and closeHooks() in the destructor is the counterpart.
    registerCoreHook(fileFinishedHookName, queue->fileCompletedHook, this, &QueueApi::fileCompletionHook);
    registerCoreHook(bundleFinishedHookName, queue->bundleCompletedHook, this, &QueueApi::bundleCompletionHook);
    registerCoreHook(addBundleHookName, queue->bundleValidationHook, this, &QueueApi::bundleAddHook);
    registerCoreHook(addBundleFileHookName, queue->bundleFileValidationHook, this, &QueueApi::bundleFileAddHook);
    registerCoreHook(addSourceHookName, queue->sourceValidationHook, this, &QueueApi::sourceAddHook);

    // Digits only, so "42" matches while "-1" and "sources" don't. The same parameter stands for a
    // bundle's token under "bundles" and a file's token under "files".
    const auto bundleId = [] { return param("id_param", "^\\d+$"); };
    const auto range = [] { return RouteParams{param("start_pos_param", "^\\d+$"), param("max_count_param", "^\\d+$")}; };
    // Checks just the shape, 39 digits or capital letters. Finding the user is left to
    // getSourceUser.
    const auto cid = [] { return param("cid_param", "^[0-9A-Z]{39}$"); };
    const auto bundles = literal("bundles");
    const auto files = literal("files");
    const auto get = ApiRequest::METHOD_GET;
    const auto post = ApiRequest::METHOD_POST;
    const auto del = ApiRequest::METHOD_DELETE;

    // The range is made without a prefix and the literal is put in front: GET bundles/0/50 asks
    // for at most 50 bundles from position 0.
    auto bundleRange = range();
    bundleRange.insert(bundleRange.begin(), bundles);
    addHandler(Access::QUEUE_VIEW, get, bundleRange, &QueueApi::handleGetBundles);
    addHandler(Access::QUEUE_EDIT, post, {bundles, literal("remove_completed")}, &QueueApi::handleRemoveCompletedBundles);
    // Without an id this sets the priority of all bundles; bundles/12/priority further down sets
    // it for one. The number of path parts keeps the two apart.
    addHandler(Access::QUEUE_EDIT, post, {bundles, literal("priority")}, &QueueApi::handleAllBundlesPriority);
    // Adding bundles asks for the download permission, not the edit permission that changes to
    // existing items need.
    addHandler(Access::DOWNLOAD, post, {bundles, literal("file")}, &QueueApi::handleAddFileBundle);
    addHandler(Access::DOWNLOAD, post, {bundles, literal("directory")}, &QueueApi::handleAddDirectoryBundle);
    auto fileRange = range();
    // The prefix has three parts here, giving bundles/7/files/0/50 for the first files of bundle
    // 7. "files" doesn't match the digit pattern, so this can't be taken for the bundle range.
    fileRange.insert(fileRange.begin(), {bundles, bundleId(), files});
    addHandler(Access::QUEUE_VIEW, get, fileRange, &QueueApi::handleGetBundleFiles);
    addHandler(Access::QUEUE_VIEW, get, {bundles, bundleId(), literal("sources")}, &QueueApi::handleGetBundleSources);
    addHandler(Access::QUEUE_EDIT, del, {bundles, bundleId(), literal("sources"), cid()}, &QueueApi::handleRemoveBundleSource);
    addHandler(Access::QUEUE_VIEW, get, {bundles, bundleId()}, &QueueApi::handleGetBundle);
    addHandler(Access::QUEUE_EDIT, post, {bundles, bundleId(), literal("remove")}, &QueueApi::handleRemoveBundle);
    addHandler(Access::QUEUE_EDIT, post, {bundles, bundleId(), literal("priority")}, &QueueApi::handleBundlePriority);
    addHandler(Access::QUEUE_EDIT, post, {bundles, bundleId(), literal("search")}, &QueueApi::handleSearchBundle);
    addHandler(Access::QUEUE_EDIT, post, {bundles, bundleId(), literal("share")}, &QueueApi::handleShareBundle);

    addHandler(Access::QUEUE_VIEW, get, {files, bundleId()}, &QueueApi::handleGetFile);
    addHandler(Access::QUEUE_EDIT, post, {files, bundleId(), literal("search")}, &QueueApi::handleSearchFile);
    addHandler(Access::QUEUE_EDIT, post, {files, bundleId(), literal("priority")}, &QueueApi::handleFilePriority);
    addHandler(Access::QUEUE_EDIT, post, {files, bundleId(), literal("remove")}, &QueueApi::handleRemoveFile);
    addHandler(Access::QUEUE_VIEW, get, {files, bundleId(), literal("sources")}, &QueueApi::handleGetFileSources);
    addHandler(Access::QUEUE_EDIT, del, {files, bundleId(), literal("sources"), cid()}, &QueueApi::handleRemoveFileSource);
    addHandler(Access::QUEUE_VIEW, get, {files, bundleId(), literal("segments")}, &QueueApi::handleGetFileSegments);
    addHandler(Access::QUEUE_EDIT, del, {literal("sources"), cid()}, &QueueApi::handleRemoveSource);
    addHandler(Access::ANY, post, {literal("find_dupe_paths")}, &QueueApi::handleFindDupePaths);
    addHandler(Access::ANY, post, {literal("check_path_queued")}, &QueueApi::handleIsPathQueued);

    // Added last, because events may arrive on other threads from this moment and they use the
    // views and the subscriptions. Two managers are needed: file ticks come from the queue, bundle
    // ticks and waiting bundles from the download manager.
    queue->addListener(this);
    vesk::DownloadManager::getInstance()->addListener(this);
}

QueueApi::~QueueApi() {
    // Both ways into the object, hooks and listeners, are closed in the body. The views are
    // members and are destroyed after it, so an event that comes before its listener is removed
    // still finds them whole.
    closeHooks();
    QueueManager::getInstance()->removeListener(this);
    vesk::DownloadManager::getInstance()->removeListener(this);
}

std::vector<BundlePtr> QueueApi::getBundleList() {
    return QueueManager::getInstance()->getBundles();
}

vesk::QueueItemList QueueApi::getFileList() {
    return QueueManager::getInstance()->getQueuedFiles();
}

// Joins queued and finished files under one lock, so a file that finishes meanwhile is neither
// missed nor listed twice. The list is returned by value and may be used after the lock is
// released: 3 queued and 2 finished files give 5 entries, the queued ones first.
vesk::QueueItemList QueueApi::getBundleFiles(const BundlePtr& bundle) {
    return QueueManager::getInstance()->readLocked([&bundle] {
        auto files = bundle->getQueuedFiles();
        const auto& finished = bundle->getFinishedFiles();
        files.insert(files.end(), finished.begin(), finished.end());
        return files;
    });
}

// Read each time a hook runs, so a changed setting applies from the next call.
int QueueApi::timeoutOf(WebServerSettings::Setting setting) const {
    return session->getServer().settingNumber(setting);
}

// ---- Lookups ----

BundlePtr QueueApi::getBundle(ApiRequest& request) {
    // Either returns a bundle or throws the 404, which is why the handlers use the result without
    // a null check. The pointer keeps the bundle alive, but not in the queue: another thread may
    // remove it before the handler acts.
    const auto token = request.idParam();
    auto bundle = QueueManager::getInstance()->findBundle(token);
    if (!bundle) {
        throw RequestException(404, "Bundle " + std::to_string(token) + " was not found");
    }
    return bundle;
}

QueueItemPtr QueueApi::getFile(ApiRequest& request, bool bundleFilesOnly) {
    auto* queue = QueueManager::getInstance();
    // File lookups follow the same rule as bundles: an unknown token ends the request with 404.
    // With bundleFilesOnly set, a file that exists but has no bundle is refused with 400.
    auto file = queue->findFileByToken(request.idParam());
    if (!file) {
        throw RequestException(404, "File not found");
    }
    // The link to the bundle is read under the queue's lock, as other threads may be working on
    // the item.
    if (bundleFilesOnly && !queue->readLocked([&file] { return file->getBundle() != nullptr; })) {
        throw RequestException(400, "This method may only be used for bundle files");
    }
    return file;
}

vesk::UserPtr QueueApi::getSourceUser(ApiRequest& request) {
    return RequestDecoder::userByCID(request.cidParam(), false);
}

// ---- Bundles ----

int QueueApi::handleGetBundles(ApiRequest& request) {
    // The list is fetched anew for each request, so positions may shift between two pages when
    // bundles come or go.
    request.setResponseData(Serializer::serializeItemRange(request.intParam("start_pos_param"),
                                                           request.intParam("max_count_param"), getBundleList(),
                                                           bundlePropertyHandler));
    return 200;
}

int QueueApi::handleRemoveCompletedBundles(ApiRequest& request) {
    request.setResponseData({{"count", QueueManager::getInstance()->removeCompletedBundles()}});
    return 200;
}

int QueueApi::handleAllBundlesPriority(ApiRequest& request) {
    QueueManager::getInstance()->setAllBundlesPriority(RequestDecoder::readPriority(request.getRequestBody(), true));
    return 204;
}

int QueueApi::handleAddFileBundle(ApiRequest& request) {
    // The body is read in full on the request's thread, before the response is deferred, so a bad
    // field still fails as an ordinary request error.
    const auto& body = request.getRequestBody();
    std::string directory;
    std::string name;
    auto priority = vesk::Priority::DEFAULT;
    RequestDecoder::readDownloadOptions(body, *request.getSession(), directory, name, priority);
    const auto size = readSize(body);
    const auto tth = RequestDecoder::readTTH(body);
    auto user = RequestDecoder::readOptionalHintedUser(body, false, true);
    vesk::BundleFileAddData file(std::move(name), tth, size, priority, readTime(body));

    // From here the client gets its reply through this object. The task holds a copy of it, so it
    // outlasts this method.
    const DeferredAnswer answer(request.deferResponse());
    vesk::BundleAddContext context{std::move(directory), std::move(user), request.getSession().get()};
    postTask([context = std::move(context), file = std::move(file), answer]() mutable {
        // This handler has returned by the time the task fails, so an exception can't travel back
        // through it; the work runs inside answerFailures for that reason.
        answer.answerFailures([&] {
            const auto added = QueueManager::getInstance()->createFileBundleHooked(context, file);
            answer(200, Serializer::bundleAddInfoToJson(added));
        });
    });
    // Returned while the bundle is still to be created; the final status and data come from the
    // task.
    return 303;
}

int QueueApi::handleAddDirectoryBundle(ApiRequest& request) {
    const auto& body = request.getRequestBody();
    std::string directory;
    std::string name;
    auto priority = vesk::Priority::DEFAULT;
    RequestDecoder::readDownloadOptions(body, *request.getSession(), directory, name, priority);
    auto user = RequestDecoder::readOptionalHintedUser(body, false, true);
    const auto time = readTime(body);
    const auto& files = JsonFields::lookupField("files", body, true);
    // Just the outline of the list is checked here. The elements are parsed in the task, so an
    // error in one of them reaches the client through the deferred answer.
    if (!files.is_array()) {
        JsonFields::raiseFieldError("files", INVALID, "Field must be an array");
    }
    if (files.empty()) {
        JsonFields::raiseFieldError("files", INVALID, "Array can't be empty");
    }

    const DeferredAnswer answer(request.deferResponse());
    vesk::BundleAddContext context{std::move(directory), std::move(user), request.getSession().get()};
    vesk::BundleAddData bundle(std::move(name), priority, time);
    // "files" is a reference into the request body, but capturing it by name copies the JSON, so
    // the task doesn't depend on the request's body staying around.
    postTask([context = std::move(context), bundle = std::move(bundle), files, answer]() mutable {
        answer.answerFailures([&] {
            // Parsed before anything is created: one bad element throws and the whole bundle is
            // given up.
            auto fileList = readBundleFiles(files);
            std::string error;
            const auto result =
                QueueManager::getInstance()->createDirectoryBundleHooked(context, bundle, fileList, error);
            // No result means that nothing could be added, and the error text becomes a 400. A
            // result may still come with error text, which is then passed on inside the 200
            // answer.
            if (!result) {
                answer(400, nullptr, ApiRequest::makeErrorJson(error));
                return;
            }
            answer(200, Serializer::bundleAddResultToJson(*result, error));
        });
    });
    return 303;
}

// Takes the same size, TTH, priority and time fields as a single file bundle, but for one element.
// An element without a time gets the current time, not the time given for the bundle.
vesk::BundleFileAddData QueueApi::readBundleFile(const json& element) {
    const auto time = readTime(element);
    const auto priority = RequestDecoder::readPriority(element, true);
    const auto size = readSize(element);
    const auto tth = RequestDecoder::readTTH(element);
    auto name = JsonFields::parseString("name", JsonFields::lookupField("name", element, true), true);
    return vesk::BundleFileAddData(std::move(name), tth, size, priority, time);
}

// Keeps the client's order and doesn't filter: two equal elements are both passed to the queue.
vesk::BundleFileAddDataList QueueApi::readBundleFiles(const json& files) {
    vesk::BundleFileAddDataList list;
    for (const auto& element : files) {
        list.push_back(readBundleFile(element));
    }
    return list;
}

int QueueApi::handleGetBundleFiles(ApiRequest& request) {
    const auto bundle = getBundle(request);
    // The list is copied under the lock and serialised after its release, so a long page doesn't
    // hold up the queue.
    const auto files = QueueManager::getInstance()->readLocked([&bundle] { return bundle->getQueuedFiles(); });
    request.setResponseData(Serializer::serializeItemRange(request.intParam("start_pos_param"),
                                                           request.intParam("max_count_param"), files,
                                                           queueFilePropertyHandler));
    return 200;
}

int QueueApi::handleGetBundleSources(ApiRequest& request) {
    auto list = json::array();
    for (const auto& source : QueueManager::getInstance()->getBundleSources(getBundle(request))) {
        // Starts with the user and last speed, then adds the files and size counted for this user
        // within the bundle.
        auto entry = sourceToJson(source.getUser());
        entry["files"] = source.files;
        entry["size"] = source.size.get();
        list.push_back(std::move(entry));
    }
    request.setResponseData(std::move(list));
    return 200;
}

int QueueApi::handleRemoveBundleSource(ApiRequest& request) {
    // Both lookups come before the removal, so an unknown bundle or user ends the request with
    // nothing changed.
    const auto bundle = getBundle(request);
    const auto user = getSourceUser(request);
    const auto removed =
        QueueManager::getInstance()->removeBundleSource(bundle, user, vesk::QueueItem::Source::FLAG_REMOVED);
    request.setResponseData({{"count", static_cast<unsigned>(removed)}});
    return 200;
}

int QueueApi::handleGetBundle(ApiRequest& request) {
    request.setResponseData(Serializer::serializeItem(getBundle(request), bundlePropertyHandler));
    return 200;
}

int QueueApi::handleRemoveBundle(ApiRequest& request) {
    // Unless the client sets remove_finished, the queue is told to leave finished files alone.
    const auto removeFinished = readFlag(request.getRequestBody(), "remove_finished");
    QueueManager::getInstance()->removeBundle(getBundle(request), removeFinished);
    return 204;
}

int QueueApi::handleBundlePriority(ApiRequest& request) {
    const auto bundle = getBundle(request);
    QueueManager::getInstance()->setBundlePriority(bundle, RequestDecoder::readPriority(request.getRequestBody(), true),
                                                   false, 0);
    return 204;
}

int QueueApi::handleSearchBundle(ApiRequest& request) {
    const auto sent = QueueManager::getInstance()->searchBundleAlternates(getBundle(request), vesk::TimerManager::getTick());
    // Zero searches sent is reported as an error, so a client that gets 200 knows that "sent" is
    // at least 1.
    if (sent == 0) {
        request.setErrorMessage("No files to search for");
        return 400;
    }
    request.setResponseData({{"sent", sent}});
    return 200;
}

int QueueApi::handleShareBundle(ApiRequest& request) {
    const auto bundle = getBundle(request);
    // A bundle in another state is turned away with 412, the HTTP status for a failed
    // precondition, and the queue isn't called.
    if (bundle->getStatus() != vesk::Bundle::STATUS_VALIDATION_ERROR) {
        request.setErrorMessage("This action can only be performed for bundles that have failed content validation");
        return 412;
    }
    // Checked again when the queue's turn comes: a request made meanwhile may have shared it.
    QueueManager::getInstance()->shareBundle(bundle, readFlag(request.getRequestBody(), "skip_validation"), true);
    return 204;
}

// ---- Queued files, sources and paths ----

int QueueApi::handleGetFile(ApiRequest& request) {
    // False lets the lookup accept files outside bundles too.
    request.setResponseData(Serializer::serializeItem(getFile(request, false), queueFilePropertyHandler));
    return 200;
}

int QueueApi::handleSearchFile(ApiRequest& request) {
    const auto file = getFile(request, false);
    // A file list has no TTH: its search would ask the hubs for the zero hash.
    if (file->isFileList()) {
        request.setErrorMessage("File lists can't be searched for");
        return 400;
    }
    QueueManager::getInstance()->searchFileTTH(file);
    return 204;
}

int QueueApi::handleFilePriority(ApiRequest& request) {
    // The one file route that insists on a bundle: for other files the priority can't be set here
    // and the answer is 400.
    const auto file = getFile(request, true);
    QueueManager::getInstance()->setFilePriority(file, RequestDecoder::readPriority(request.getRequestBody(), true),
                                                 false);
    return 204;
}

// The item is looked up twice, by token and then by target. Comparing the two pointers matters
// because the target may by now belong to a newer item, which must not be removed in its place. If
// they differ nothing is done, and the answer is still 204, since the requested file is gone
// either way.
int QueueApi::handleRemoveFile(ApiRequest& request) {
    const auto removeFinished = readFlag(request.getRequestBody(), "remove_finished");
    const auto file = getFile(request, false);
    auto* queue = QueueManager::getInstance();
    // The file may have left the queue since it was found.
    if (queue->findFile(file->getTarget()) == file) {
        queue->removeFile(file, removeFinished);
    }
    return 204;
}

int QueueApi::handleGetFileSources(ApiRequest& request) {
    const auto file = getFile(request, false);
    // The lambda returns a copy, so the loop below can run without the lock while sources come and
    // go.
    const auto sources = QueueManager::getInstance()->readLocked([&file] { return file->getSources(); });
    auto list = json::array();
    for (const auto& source : sources) {
        list.push_back(sourceToJson(source.getUser()));
    }
    request.setResponseData(std::move(list));
    return 200;
}

int QueueApi::handleRemoveFileSource(ApiRequest& request) {
    const auto file = getFile(request, false);
    const auto user = getSourceUser(request);
    QueueManager::getInstance()->removeItemSource(file, user, vesk::QueueItem::Source::FLAG_REMOVED, true);
    return 204;
}

// Segments are given by length, not by end: start 100 and size 50 cover the bytes 100 to 149.
json QueueApi::serializeSegment(const vesk::Segment& segment) {
    return {{"start", segment.getStart()}, {"size", segment.getSize()}};
}

int QueueApi::handleGetFileSegments(ApiRequest& request) {
    const auto file = getFile(request, false);
    std::vector<vesk::Segment> running;
    std::vector<vesk::Segment> progress;
    std::vector<vesk::Segment> done;
    // All three lists are filled in one locked call and so describe the same moment. They leave
    // through the captured vectors; the returned true carries no meaning.
    QueueManager::getInstance()->readLocked([&] {
        file->getSegmentMap(running, progress, done);
        return true;
    });
    const auto toJson = [](const std::vector<vesk::Segment>& segments) {
        // Starting from an array makes an empty list come out as [] and not as null.
        auto list = json::array();
        for (const auto& segment : segments) {
            list.push_back(serializeSegment(segment));
        }
        return list;
    };
    request.setResponseData({{"block_size", file->getBlockSize()},
                             {"running", toJson(running)},
                             {"running_progress", toJson(progress)},
                             {"done", toJson(done)}});
    return 200;
}

// The widest of the three source removals: the user is dropped from the whole queue, where the
// other two routes take the user from one bundle or one file. No item is looked up, so just the
// user can be unknown.
int QueueApi::handleRemoveSource(ApiRequest& request) {
    const auto removed = QueueManager::getInstance()->removeSourceFromQueue(getSourceUser(request),
                                                                            vesk::QueueItem::Source::FLAG_REMOVED);
    request.setResponseData({{"count", removed}});
    return 200;
}

int QueueApi::handleFindDupePaths(ApiRequest& request) {
    const auto& body = request.getRequestBody();
    auto* queue = QueueManager::getInstance();
    // A path takes precedence: when the body has both a path and a TTH, the TTH isn't read.
    if (const auto path = JsonFields::readOptionalString("path", body, false)) {
        request.setResponseData(queue->findQueuedDirectoryPaths(*path));
    } else {
        request.setResponseData(queue->getTargets(RequestDecoder::readTTH(body)));
    }
    return 200;
}

int QueueApi::handleIsPathQueued(ApiRequest& request) {
    const auto path = JsonFields::parseString("path", JsonFields::lookupField("path", request.getRequestBody(), true), true);
    const auto bundle = QueueManager::getInstance()->findBundleByPath(path);
    // A path without a bundle is a normal answer, {"bundle": null}, not a 404. For a finished
    // bundle 12 it is {"bundle": {"id": 12, "completed": true}}. The explicit json(nullptr) gives
    // both branches of the choice the same type.
    request.setResponseData(
        {{"bundle", bundle ? json{{"id", bundle->getToken()}, {"completed", bundle->isCompleted()}} : json(nullptr)}});
    return 200;
}

// ---- Events ----

void QueueApi::onBundleUpdated(const BundlePtr& bundle, const PropertyIdSet& properties, const std::string& event) {
    // The bundle events that report a change pass through here, so a client may follow one kind of
    // change by its own event or all of them by queue_bundle_updated.
    reportItemUpdate(*this, bundleView, bundle, bundlePropertyHandler, properties, event, "queue_bundle_updated");
}

void QueueApi::onFileUpdated(const QueueItemPtr& file, const PropertyIdSet& properties, const std::string& event) {
    reportItemUpdate(*this, fileView, file, queueFilePropertyHandler, properties, event, "queue_file_updated");
}

void QueueApi::on(vesk::QueueManagerListener::ItemAdded, const QueueItemPtr& file) noexcept {
    reportItemAdded(*this, fileView, file, queueFilePropertyHandler, "queue_file_added", true);
}

// The flag sent with the removal isn't passed on: clients get the same event whatever its value.
void QueueApi::on(vesk::QueueManagerListener::ItemRemoved, const QueueItemPtr& file, bool) noexcept {
    reportItemAdded(*this, fileView, file, queueFilePropertyHandler, "queue_file_removed", false);
}

void QueueApi::on(vesk::QueueManagerListener::ItemSources, const QueueItemPtr& file) noexcept {
    onFileUpdated(file, fileSourceProperties, "queue_file_sources");
}

void QueueApi::on(vesk::QueueManagerListener::ItemStatus, const QueueItemPtr& file) noexcept {
    onFileUpdated(file, fileStatusProperties, "queue_file_status");
}

// Shares its event path with the other file changes, and the narrower property set keeps the
// frequent summary small.
void QueueApi::on(vesk::QueueManagerListener::ItemTick, const QueueItemPtr& file) noexcept {
    onFileUpdated(file, fileTickProperties, "queue_file_tick");
}

void QueueApi::on(vesk::QueueManagerListener::ItemPriority, const QueueItemPtr& file) noexcept {
    onFileUpdated(file, filePriorityProperties, "queue_file_priority");
}

void QueueApi::on(vesk::QueueManagerListener::BundleSources, const BundlePtr& bundle) noexcept {
    onBundleUpdated(bundle, bundleSourceProperties, "queue_bundle_sources");
}

// The queue announces a new or removed bundle, not each of its files: they join and leave the file
// view with it.
void QueueApi::reportBundleFiles(const BundlePtr& bundle, bool added) {
    // Checked first, so that a closed view costs neither the lock nor the copied lists. Just the
    // view is updated here: subscribers get no queue_file_added or queue_file_removed for these
    // files.
    if (!fileView.isActive()) {
        return;
    }
    // Finished files are included, so those shown in the view leave it together with their bundle.
    for (const auto& file : getBundleFiles(bundle)) {
        added ? fileView.onItemAdded(file) : fileView.onItemRemoved(file);
    }
}

void QueueApi::on(vesk::QueueManagerListener::BundleRemoved, const BundlePtr& bundle) noexcept {
    reportItemAdded(*this, bundleView, bundle, bundlePropertyHandler, "queue_bundle_removed", false);
    reportBundleFiles(bundle, false);
}

void QueueApi::on(vesk::QueueManagerListener::BundleContent, const BundlePtr& bundle) noexcept {
    onBundleUpdated(bundle, bundleContentProperties, "queue_bundle_content");
}

void QueueApi::on(vesk::QueueManagerListener::BundlePriority, const BundlePtr& bundle) noexcept {
    onBundleUpdated(bundle, bundlePriorityProperties, "queue_bundle_priority");
}

void QueueApi::on(vesk::QueueManagerListener::BundleAdded, const BundlePtr& bundle) noexcept {
    // The bundle itself is announced before its files enter the file view.
    reportItemAdded(*this, bundleView, bundle, bundlePropertyHandler, "queue_bundle_added", true);
    reportBundleFiles(bundle, true);
}

void QueueApi::on(vesk::QueueManagerListener::BundleStatus, const BundlePtr& bundle) noexcept {
    onBundleUpdated(bundle, bundleStatusProperties, "queue_bundle_status");
}

void QueueApi::on(vesk::DownloadManagerListener::BundleWaiting, const BundlePtr& bundle) noexcept {
    // A waiting bundle is reported with the same event and properties as a running one, so clients
    // need no separate case for it.
    onBundleUpdated(bundle, bundleTickProperties, "queue_bundle_tick");
}

void QueueApi::on(vesk::DownloadManagerListener::BundleTick, const std::vector<BundlePtr>& bundles,
                  uint64_t) noexcept {
    // The download manager reports bundles in a batch, and clients get one event for each. An
    // empty batch sends nothing.
    for (const auto& bundle : bundles) {
        onBundleUpdated(bundle, bundleTickProperties, "queue_bundle_tick");
    }
}

// ---- Hooks ----

json QueueApi::serializeBundleAddHookData(const std::string& target, const vesk::BundleAddData& data, bool isFile) {
    // The type of a file bundle is worked out from its name. A directory's type can't be, and the
    // data passed to the hook says nothing here about the files to come.
    return {
        {"target_directory", target},
        {"bundle_data",
         {{"name", data.name},
          {"time", data.date},
          {"priority", Serializer::intOrNullToJson(static_cast<int>(data.priority))},
          {"type", isFile ? Serializer::fileTypeToJson(data.name) : Serializer::folderTypeToJson({-1, -1})}}},
    };
}

// Describes the file alone with its target directory; the TTH is sent as base32 text, the form in
// which clients see it.
json QueueApi::serializeBundleFileAddHookData(const std::string& target, const vesk::BundleFileAddData& data) {
    return {
        {"target_directory", target},
        {"file_data",
         {{"name", data.name},
          {"size", data.size},
          {"tth", data.tth.toBase32()},
          {"priority", Serializer::intOrNullToJson(static_cast<int>(data.priority))},
          {"time", data.date}}},
    };
}

HookApiModule::HookCompletionData::Reader<vesk::BundleAddHookResult> QueueApi::getBundleAddHookDeserializer(
    const Session* session) {
    // Turns a client's answer into changes to the bundle about to be added. A client that accepts
    // without data leaves the result as it was built, with no field set here. When there is data,
    // both the target and the priority are read from it, and the session is needed for reading the
    // target.
    return [session](const json& data, const vesk::ActionHookDataGetter<vesk::BundleAddHookResult>&) {
        vesk::BundleAddHookResult result;
        if (!data.is_null()) {
            result.target = RequestDecoder::readTargetDirectory(data, *session, std::string());
            result.priority = RequestDecoder::readPriority(data, true);
        }
        return result;
    };
}

HookApiModule::HookCompletionData::Reader<vesk::BundleFileAddHookResult> QueueApi::getBundleFileAddHookDeserializer() {
    // A single file can be given another priority but no other target, so this reader does without
    // the session.
    return [](const json& data, const vesk::ActionHookDataGetter<vesk::BundleFileAddHookResult>&) {
        vesk::BundleFileAddHookResult result;
        if (!data.is_null()) {
            result.priority = RequestDecoder::readPriority(data, true);
        }
        return result;
    };
}

vesk::ActionHookResult<std::nullptr_t> QueueApi::fileCompletionHook(
    const QueueItemPtr& file, const vesk::ActionHookDataGetter<std::nullptr_t>& getter) {
    // The calling thread waits here for the subscribed clients, up to the timeout. The item's JSON
    // is supplied by a callback, and toResult turns the outcome into what the queue expects. With
    // nullptr_t as the data type a client can accept or reject, but has nothing to hand back.
    const auto completion =
        awaitHookAction(fileFinishedHookName, timeoutOf(WebServerSettings::QUEUE_FILE_FINISHED_HOOK_TIMEOUT),
                        [&file] { return Serializer::serializeItem(file, queueFilePropertyHandler); });
    return HookCompletionData::toResult<std::nullptr_t>(completion, getter);
}

vesk::ActionHookResult<std::nullptr_t> QueueApi::bundleCompletionHook(
    const BundlePtr& bundle, const vesk::ActionHookDataGetter<std::nullptr_t>& getter) {
    // Works like the file hook, with its own timeout and the whole bundle as data.
    const auto completion =
        awaitHookAction(bundleFinishedHookName, timeoutOf(WebServerSettings::QUEUE_BUNDLE_FINISHED_HOOK_TIMEOUT),
                        [&bundle] { return Serializer::serializeItem(bundle, bundlePropertyHandler); });
    return HookCompletionData::toResult<std::nullptr_t>(completion, getter);
}

vesk::ActionHookResult<vesk::BundleAddHookResult> QueueApi::bundleAddHook(
    const std::string& target, const vesk::BundleAddData& data, const vesk::HintedUser&, bool isFile,
    const vesk::ActionHookDataGetter<vesk::BundleAddHookResult>& getter) {
    // The user the bundle comes from is ignored, so clients decide by target, name, time, priority
    // and type. Their answer may carry data, hence the extra reader given to toResult.
    const auto completion =
        awaitHookAction(addBundleHookName, timeoutOf(WebServerSettings::QUEUE_ADD_BUNDLE_HOOK_TIMEOUT),
                        [&] { return serializeBundleAddHookData(target, data, isFile); });
    return HookCompletionData::toResult<vesk::BundleAddHookResult>(completion, getter,
                                                                   getBundleAddHookDeserializer(session));
}

vesk::ActionHookResult<vesk::BundleFileAddHookResult> QueueApi::bundleFileAddHook(
    const std::string& target, const vesk::BundleFileAddData& data,
    const vesk::ActionHookDataGetter<vesk::BundleFileAddHookResult>& getter) {
    // The reader created here limits what an answer can change to the file's priority.
    const auto completion =
        awaitHookAction(addBundleFileHookName, timeoutOf(WebServerSettings::QUEUE_ADD_BUNDLE_FILE_HOOK_TIMEOUT),
                        [&] { return serializeBundleFileAddHookData(target, data); });
    return HookCompletionData::toResult<vesk::BundleFileAddHookResult>(completion, getter,
                                                                       getBundleFileAddHookDeserializer());
}

vesk::ActionHookResult<std::nullptr_t> QueueApi::sourceAddHook(const vesk::HintedUser& user,
                                                               const vesk::ActionHookDataGetter<std::nullptr_t>& getter) {
    // Clients learn who the new source is, but not for which file, as the queue passes just the
    // user to this hook.
    const auto completion =
        awaitHookAction(addSourceHookName, timeoutOf(WebServerSettings::QUEUE_ADD_SOURCE_HOOK_TIMEOUT),
                        [&user] { return json{{"user", Serializer::hintedUserToJson(user)}}; });
    return HookCompletionData::toResult<std::nullptr_t>(completion, getter);
}

} // namespace webserver
