/*
 * Serves the share over the web API: refreshes, path validation, searches, excludes and temporary
 * shares. The constructor binds the routes to handlers, attaches four validation hooks to the
 * share's validator and then listens to the share; the destructor undoes the last two. A handler
 * reads the body, calls the ShareManager and serializes what it returns. Work on given paths that
 * may take long is posted as a task: the handler parses first, defers the response, and the task
 * sends the answer later. In the other direction, the share calls the hooks, which wait for a
 * verdict from the API's side, and the listener methods, which turn its events into messages for
 * subscribers.
 */
#include "modules/ShareApi.h"

#include "api/JsonFields.h"
#include "api/RequestDecoder.h"
#include "api/SettingsSaving.h"
#include "api/SearchQueryParser.h"
#include "api/Serializer.h"
#include "api/Session.h"
#include "server/WebServerManager.h"

#include <torvane/Client.h>
#include <torvane/Exception.h>
#include <torvane/File.h>
#include <torvane/HashManager.h>
#include <torvane/MagnetLink.h>
#include <torvane/SearchQuery.h>
#include <torvane/SearchResult.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/ShareValidator.h>
#include <torvane/StringTokenizer.h>
#include <torvane/Util.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

namespace webserver {

using vesk::RefreshQueueResult;
using vesk::ShareManager;
using vesk::ShareRefreshTask;
using vesk::TempShareInfo;

namespace {

// Each name is used twice, when the hook is registered and when awaitValidation runs it. The two
// uses have to agree, so both go through these constants.
const std::string fileValidationHookName = "share_file_validation_hook";
const std::string directoryValidationHookName = "share_directory_validation_hook";
const std::string newDirectoryValidationHookName = "new_share_directory_validation_hook";
const std::string newFileValidationHookName = "new_share_file_validation_hook";

// Looks the singleton up on each call and dereferences it unchecked, so the ShareManager has to
// exist for as long as a ShareApi does, its destructor included.
ShareManager& share() {
    return *ShareManager::getInstance();
}

// A required member that may be empty; null reads as the empty text.
std::string readPathAllowEmpty(const json& body) {
    return JsonFields::parseString("path", JsonFields::lookupField("path", body, true), true);
}

// The strict counterpart of readPathAllowEmpty: here an empty path is refused as well as a missing
// one.
std::string readPath(const json& body) {
    return JsonFields::parseString("path", JsonFields::lookupField("path", body, true), false);
}

// Whether the test holds for the path, or for the directory of that name when the path lacks the
// trailing separator that the share gives directories.
template <class Test>
bool holdsForPathOrDirectory(const std::string& path, const Test& test) {
    // "/data/music" is tested as given and then as "/data/music/"; "/data/music/" is tested once.
    // The second test runs only when the first fails, which matters for tests that change
    // something, as in handleRemoveExclude. The check for empty must come before back(), which is
    // undefined on an empty string.
    return test(path) || (!path.empty() && path.back() != '/' && test(path + '/'));
}

// Whether something other than a directory stands at the path, named with or without a trailing separator.
bool namesFile(std::string path) {
    // Works on its own copy of the path. "/data/a.txt//" becomes "/data/a.txt", since a file
    // looked up with a trailing separator may not be found. Stopping at one character keeps the
    // root "/" from becoming empty.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    // False when nothing stands at the path, so a directory that doesn't exist yet is not taken
    // for a file.
    return vesk::Util::fileExists(path) && !vesk::File::isDirectory(path);
}

// Ids of the share's tokens are unsigned in the API.
uint32_t tokenToJson(int token) {
    // A negative token keeps its bits: -1 is shown as 4294967295. The handlers that take an id
    // cast it back to int before they ask the share.
    return static_cast<uint32_t>(token);
}

} // namespace

// The event names listed here are the ones that the listener methods at the end pass to
// sendIfSubscribed; a new event needs its name in both places.
ShareApi::ShareApi(Session* session)
    : HookApiModule(session, Access::SETTINGS_VIEW,
                    {"share_refresh_queued", "share_refresh_started", "share_refresh_completed",
                     "share_exclude_added", "share_exclude_removed", "share_temp_item_added",
                     "share_temp_item_removed"},
                    Access::SETTINGS_EDIT) {
    // Digits only, so "-1" matches no route; a negative token is addressed by its unsigned form,
    // the one that tokenToJson gives out.
    const auto id = [] { return param("id_param", "^\\d+$"); };
    const auto get = ApiRequest::METHOD_GET;
    const auto post = ApiRequest::METHOD_POST;
    const auto del = ApiRequest::METHOD_DELETE;
    const auto refresh = literal("refresh");
    const auto excludes = literal("excludes");
    const auto tempShares = literal("temp_shares");

    // Whatever changes the share, its excludes or its refresh queue asks for SETTINGS_EDIT, while
    // the statistics, the search and the lists ask for SETTINGS_VIEW. The lookups and the
    // validation of single paths, and the grouped roots, are open to Access::ANY. Where two routes
    // share a path, as with "refresh", the method tells them apart: POST starts, DELETE aborts.
    addHandler(Access::ANY, get, {literal("grouped_root_paths")}, &ShareApi::handleGetGroupedRootPaths);
    addHandler(Access::SETTINGS_VIEW, get, {literal("stats")}, &ShareApi::handleGetStats);
    addHandler(Access::ANY, post, {literal("find_dupe_paths")}, &ShareApi::handleFindDupePaths);
    addHandler(Access::SETTINGS_VIEW, post, {literal("search")}, &ShareApi::handleSearch);
    addHandler(Access::ANY, post, {literal("validate_path")}, &ShareApi::handleValidatePath);
    addHandler(Access::ANY, post, {literal("check_path_shared")}, &ShareApi::handleIsPathShared);
    addHandler(Access::SETTINGS_EDIT, post, {refresh}, &ShareApi::handleRefreshShare);
    addHandler(Access::SETTINGS_EDIT, del, {refresh}, &ShareApi::handleAbortRefreshShare);
    addHandler(Access::SETTINGS_EDIT, post, {refresh, literal("paths")}, &ShareApi::handleRefreshPaths);
    addHandler(Access::SETTINGS_EDIT, post, {refresh, literal("virtual")}, &ShareApi::handleRefreshVirtualPath);
    addHandler(Access::SETTINGS_VIEW, get, {refresh, literal("tasks")}, &ShareApi::handleGetRefreshTasks);
    addHandler(Access::SETTINGS_EDIT, del, {refresh, literal("tasks"), id()}, &ShareApi::handleAbortRefreshTask);
    addHandler(Access::SETTINGS_VIEW, get, {excludes}, &ShareApi::handleGetExcludes);
    addHandler(Access::SETTINGS_EDIT, post, {excludes, literal("add")}, &ShareApi::handleAddExclude);
    addHandler(Access::SETTINGS_EDIT, post, {excludes, literal("remove")}, &ShareApi::handleRemoveExclude);
    addHandler(Access::SETTINGS_VIEW, get, {tempShares}, &ShareApi::handleGetTempShares);
    addHandler(Access::SETTINGS_EDIT, post, {tempShares}, &ShareApi::handleAddTempShare);
    addHandler(Access::SETTINGS_EDIT, del, {tempShares, id()}, &ShareApi::handleRemoveTempShare);

    // The validator calls these methods on this object from now on, so each registration must be
    // taken back before the object goes; closeHooks in the destructor does that.
    auto& validator = share().getValidator();
    registerCoreHook(fileValidationHookName, validator.fileValidationHook, this, &ShareApi::fileValidationHook);
    registerCoreHook(directoryValidationHookName, validator.directoryValidationHook, this,
                     &ShareApi::directoryValidationHook);
    registerCoreHook(newDirectoryValidationHookName, validator.newDirectoryValidationHook, this,
                     &ShareApi::newDirectoryValidationHook);
    registerCoreHook(newFileValidationHookName, validator.newFileValidationHook, this,
                     &ShareApi::newFileValidationHook);

    // Comes last because the share may call the listener methods as soon as it knows this object;
    // by then routes and hooks are in place.
    share().addListener(this);
}

// The validator's hooks and the share's listener list both refer to this object. Both are released
// here, in the body, while the members that the callbacks use still exist.
ShareApi::~ShareApi() {
    closeHooks();
    share().removeListener(this);
}

// ---- Enumerations and JSON ----

std::string ShareApi::refreshTypeToString(uint8_t type) {
    // A startup refresh covers the same ground for a client as a full one, so both read
    // "refresh_all". A type without a case gives an empty text instead of an error.
    switch (type) {
        case vesk::REFRESH_ADD_DIRECTORY:
            return "add_directory";
        case vesk::REFRESH_DIRECTORIES:
            return "refresh_directories";
        case vesk::REFRESH_INCOMING:
            return "refresh_incoming";
        case vesk::REFRESH_ALL:
        case vesk::REFRESH_STARTUP:
            return "refresh_all";
        case vesk::REFRESH_ADD_BUNDLE:
            return "add_bundle";
        default:
            return {};
    }
}

// The three names are those that parseRefreshPriority accepts. The way back is not exact: a
// blocking refresh is shown as "normal", and "normal" parses to PRIORITY_NORMAL.
std::string ShareApi::refreshPriorityToString(uint8_t priority) {
    switch (priority) {
        case vesk::PRIORITY_MANUAL:
            return "manual";
        case vesk::PRIORITY_SCHEDULED:
            return "scheduled";
        case vesk::PRIORITY_NORMAL:
        case vesk::PRIORITY_BLOCKING:
            return "normal";
        default:
            return {};
    }
}

// NOTHING_TO_DO is reported as "exists"; it is a regular result that goes out with status 200, not
// an error.
std::string ShareApi::refreshQueueResultToString(uint8_t result) {
    switch (result) {
        case RefreshQueueResult::STARTED:
            return "started";
        case RefreshQueueResult::QUEUED:
            return "queued";
        case RefreshQueueResult::NOTHING_TO_DO:
            return "exists";
        default:
            return {};
    }
}

// The canceled and running flags can change while the task is being serialized. Each is loaded
// once, so the JSON is a snapshot and the two need not stem from the same instant.
json ShareApi::serializeRefreshTask(const ShareRefreshTask& task) {
    return {
        {"id", tokenToJson(task.token)},
        {"real_paths", task.dirs},
        {"type", refreshTypeToString(task.type)},
        {"canceled", task.canceled.load()},
        {"running", task.running.load()},
        {"priority_type", refreshPriorityToString(task.priority)},
    };
}

// What counts is whether a token is present, not its value: a token of 0 still gives a task
// object, and only a missing one gives null.
json ShareApi::serializeRefreshQueueResult(const RefreshQueueResult& result) {
    return {
        {"task", result.token ? json{{"id", tokenToJson(*result.token)}} : json()},
        {"result", refreshQueueResultToString(result.result)},
    };
}

// The paths and the type appear inside "task" and again at the top level, the same layout that the
// share_refresh_queued event uses.
json ShareApi::serializeRefreshCompleted(const ShareRefreshTask& task, const vesk::ShareRefreshStats& stats) {
    const auto counts = [](int32_t skipped, int32_t existing, int32_t added) {
        // Three arguments of the same type, so the compiler won't notice a swap. The order is
        // skipped, existing, new: counts(2, 10, 1) gives 2 skipped, 10 existing and 1 new.
        return json{{"skipped", static_cast<uint32_t>(skipped)},
                    {"existing", static_cast<uint32_t>(existing)},
                    {"new", static_cast<uint32_t>(added)}};
    };
    return {
        {"task", serializeRefreshTask(task)},
        {"results",
         {{"directory_counts",
           counts(stats.skippedDirectoryCount, stats.existingDirectoryCount, stats.newDirectoryCount)},
          {"file_counts", counts(stats.skippedFileCount, stats.existingFileCount, stats.newFileCount)},
          {"hash_bytes_queued", stats.hashSize}}},
        {"real_paths", task.dirs},
        {"type", refreshTypeToString(task.type)},
    };
}

// The file type is derived from the name and not from the path, because the path of an item added
// through the API is that of an uploaded temporary file. Without a user the member is null, not
// left out.
json ShareApi::serializeTempShare(const TempShareInfo& item) {
    return {
        {"id", tokenToJson(item.id)},
        {"name", item.name},
        {"path", item.path},
        {"size", item.size},
        {"tth", item.tth.toBase32()},
        {"time_added", item.timeAdded},
        {"type", Serializer::fileTypeToJson(item.name)},
        {"user", item.user ? Serializer::userToJson(item.user) : json()},
    };
}

// The real paths are looked up when the result is serialized, after the search has ended, so the
// share may have changed in between. They form a list because one virtual directory can be backed
// by several real ones.
json ShareApi::serializeShareSearchResult(const vesk::SearchResultPtr& result) {
    vesk::ShareManager::StringList realPaths;
    try {
        share().getRealPathsByVirtualPath(result->getPath(), realPaths);
    } catch (const vesk::ShareException&) {
        // A temporary share, or a root removed since the search: no real path behind the result.
    }
    // Decides two members: a directory's type is built from its content, and its "tth" is an empty
    // text, as a directory has no hash of its own.
    const bool directory = result->getType() == vesk::SearchResult::TYPE_DIRECTORY;
    return {
        {"id", result->getId()},
        {"name", result->getFileName()},
        {"virtual_path", result->getPath()},
        {"real_paths", realPaths},
        {"time", result->getDate()},
        {"type", directory ? Serializer::folderTypeToJson(result->getContent())
                           : Serializer::fileTypeToJson(result->getPath())},
        {"size", result->getSize()},
        {"tth", directory ? std::string() : result->getTTH().toBase32()},
    };
}

// A missing member means "normal". The handlers call this before they defer the response or touch
// the share, so an unknown name fails the request with nothing started.
vesk::ShareRefreshPriority ShareApi::parseRefreshPriority(const json& body) {
    const auto text = JsonFields::readOptionalString("priority_type", body, false).value_or("normal");
    if (text == "normal") {
        return vesk::PRIORITY_NORMAL;
    }
    if (text == "scheduled") {
        return vesk::PRIORITY_SCHEDULED;
    }
    if (text == "manual") {
        return vesk::PRIORITY_MANUAL;
    }
    // raiseFieldError doesn't come back, which is why no value is returned after it.
    JsonFields::raiseFieldError("priority_type", INVALID, "Refresh priority " + text + " doesn't exist");
}

// A root is shown by its bare name, anything deeper by its full path: "/Music/" gives "Music",
// while "/Music/Albums/" has two names and is returned unchanged. "/" has none and is returned
// unchanged too.
std::string ShareApi::getVirtualPathDisplayName(const std::string& virtualPath) {
    std::vector<std::string> names;
    const vesk::StringTokenizer pieces(virtualPath, '/');
    for (const auto& piece : pieces.getTokens()) {
        // The separators at both ends produce empty pieces; counted as names, they would make
        // "/Music/" look like more than one level.
        if (!piece.empty()) {
            names.push_back(piece);
        }
    }
    return names.size() == 1 ? names.front() : virtualPath;
}

// Runs the action and turns an exception into an error answer. On false the answer has been sent
// and the caller must not send another; on true nothing has been sent and the caller has to
// answer. This keeps it at one answer for each request.
bool ShareApi::runPathTask(const Action& action, const DeferredAnswer& answer) {
    const auto refuse = [&answer](int status, const std::exception& e) {
        answer(status, nullptr, ApiRequest::makeErrorJson(e.what()));
        return false;
    };
    try {
        action();
        return true;
    } catch (const vesk::QueueException& e) {
        // The kind of exception picks the status: 409 from the queue, 403 from a validator, 417
        // from the share, 404 from the file system. Catch clauses are tried from the top, so
        // std::exception has to stay last or it would take them all as 400.
        return refuse(409, e);
    } catch (const vesk::ShareValidatorException& e) {
        return refuse(403, e);
    } catch (const vesk::ShareException& e) {
        return refuse(417, e);
    } catch (const vesk::FileException& e) {
        return refuse(404, e);
    } catch (const std::exception& e) {
        // A task has no router to map what it throws.
        return refuse(400, e);
    }
}

// ---- Refresh and validation ----

int ShareApi::handleValidatePath(ApiRequest& request) {
    // The body is read completely before the response is deferred. A bad member thus still throws
    // inside the handler, where the router can map it, and the task needs nothing more from the
    // request.
    const auto& body = request.getRequestBody();
    auto path = readPathAllowEmpty(body);
    const auto skipQueueCheck = JsonFields::readOptionalBool("skip_check_queue", body, false).value_or(false);
    const DeferredAnswer answer(request.deferResponse());
    const Session* caller = request.getSession().get();
    // The path is moved into the task because the handler's locals are gone by the time it runs.
    // The inner lambda may capture by reference, as runPathTask calls it before returning.
    postTask([path = std::move(path), skipQueueCheck, answer, caller] {
        if (runPathTask([&] { share().validatePathHooked(path, skipQueueCheck, caller); }, answer)) {
            answer(204);
        }
    });
    // Returned with the response already deferred; the status that tells how the validation went,
    // 204 or one of runPathTask's, goes out through the answer object.
    return 303;
}

// Without "incoming" the whole share is refreshed. The answer is 200 whether the refresh started,
// was queued or had nothing to do; the client has to read "result" to tell these apart.
int ShareApi::handleRefreshShare(ApiRequest& request) {
    const auto& body = request.getRequestBody();
    const auto incoming = JsonFields::readOptionalBool("incoming", body, false).value_or(false);
    const auto priority = parseRefreshPriority(body);
    const auto result = share().refresh(incoming ? vesk::REFRESH_INCOMING : vesk::REFRESH_ALL, priority);
    request.setResponseData(serializeRefreshQueueResult(result));
    return 200;
}

// Called without a token, abortRefresh is not aimed at a single task, unlike in
// handleAbortRefreshTask. The answer is 204 even if no refresh was there to abort.
int ShareApi::handleAbortRefreshShare(ApiRequest&) {
    share().abortRefresh();
    return 204;
}

int ShareApi::handleRefreshPaths(ApiRequest& request) {
    const auto& body = request.getRequestBody();
    auto paths = JsonFields::parseStringList("paths", JsonFields::lookupField("paths", body, true), false);
    const auto priority = parseRefreshPriority(body);
    const DeferredAnswer answer(request.deferResponse());
    const Session* caller = request.getSession().get();
    postTask([paths = std::move(paths), priority, answer, caller] {
        // Declared outside the action so that it outlives it: the action fills it by reference,
        // and it is read only after runPathTask has returned true.
        RefreshQueueResult result{};
        if (runPathTask([&] { result = share().refreshPaths(priority, paths, caller); }, answer)) {
            answer(200, serializeRefreshQueueResult(result));
        }
    });
    return 303;
}

int ShareApi::handleRefreshVirtualPath(ApiRequest& request) {
    const auto& body = request.getRequestBody();
    // Checked here and not in the task, so that a malformed virtual path is refused before the
    // response is deferred.
    auto virtualPath =
        RequestDecoder::checkAdcDirectoryPath(readPath(body));
    const auto priority = parseRefreshPriority(body);
    const DeferredAnswer answer(request.deferResponse());
    const Session* caller = request.getSession().get();
    postTask([virtualPath = std::move(virtualPath), priority, answer, caller] {
        // Doesn't go through runPathTask: an exception from the lookup or from the refresh gives
        // 400 whatever its kind, whereas handleRefreshPaths tells the kinds apart by status.
        try {
            ShareManager::StringList paths;
            // One virtual path may expand to several real ones, and all of them go into a single
            // refresh. The display name given with them lets that refresh be named after the
            // virtual path the client asked for.
            share().getRealPathsByVirtualPath(virtualPath, paths);
            const auto result =
                share().refreshPaths(priority, paths, caller, getVirtualPathDisplayName(virtualPath));
            answer(200, serializeRefreshQueueResult(result));
        } catch (const std::exception& e) {
            answer(400, nullptr, ApiRequest::makeErrorJson(e.what()));
        }
    });
    return 303;
}

int ShareApi::handleGetRefreshTasks(ApiRequest& request) {
    const auto tasks = share().getRefreshTasks();
    request.setResponseData(Serializer::serializeRange(tasks.begin(), tasks.end(), serializeRefreshTask));
    return 200;
}

int ShareApi::handleAbortRefreshTask(ApiRequest& request) {
    const auto token = request.idParam();
    // The cast undoes tokenToJson, so 4294967295 finds the task with token -1. The error message
    // keeps the unsigned form, the one the client sent.
    if (!share().abortRefresh(static_cast<int>(token))) {
        request.setErrorMessage("Refresh task " + std::to_string(token) + " was not found");
        return 400;
    }
    return 204;
}

// ---- Queries ----

int ShareApi::handleGetGroupedRootPaths(ApiRequest& request) {
    request.setResponseData(Serializer::groupedPathsToJson(share().getGroupedDirectories()));
    return 200;
}

int ShareApi::handleGetStats(ApiRequest& request) {
    const auto items = share().getShareItemStats();
    // The share may have no statistics to give; that is answered with 204 and no body, and the
    // search statistics aren't fetched then.
    if (!items) {
        return 204;
    }
    const auto searches = share().getSearchStats();
    request.setResponseData({
        {"total_file_count", items->totalFileCount},
        {"total_directory_count", items->totalDirectoryCount},
        {"total_size", static_cast<int64_t>(items->totalSize)},
        {"unique_file_count", items->uniqueFileCount},
        {"average_file_age", items->averageFileAge},
        {"profile_count", static_cast<int>(items->profileCount)},
        {"root_count", items->rootDirectoryCount},
        {"total_searches", searches.totalSearches},
        {"total_searches_per_second", searches.totalSearchesPerSecond},
        {"auto_searches", searches.autoSearches},
        {"tth_searches", searches.tthSearches},
        {"unfiltered_recursive_searches_per_second", searches.unfilteredRecursiveSearchesPerSecond},
        {"filtered_searches", searches.filteredSearches},
        {"recursive_searches", searches.recursiveSearches},
        {"recursive_searches_responded", searches.recursiveSearchesResponded},
        {"average_match_ms", searches.averageMatchMs},
        {"average_search_token_count", searches.averageSearchTokenCount},
        {"average_search_token_length", searches.averageSearchTokenLength},
    });
    return 200;
}

int ShareApi::handleFindDupePaths(ApiRequest& request) {
    const auto& body = request.getRequestBody();
    const auto path = JsonFields::readOptionalString("path", body, false);
    // With a "path" the directory lookup is used and a hash in the same body is not read. Only
    // without one does the body have to carry a hash, which readTTH takes from it.
    request.setResponseData(path ? share().getDirPaths(*path) : share().getRealPaths(RequestDecoder::readTTH(body)));
    return 200;
}

int ShareApi::handleSearch(ApiRequest& request) {
    const auto& body = request.getRequestBody();
    const auto profile = RequestDecoder::readOptionalShareProfile(body);
    // Each search gets a random number, as text, for its token.
    const auto search = SearchQueryParser::parseSearch(body, true, std::to_string(vesk::Util::rand()));
    // The query comes back as a raw pointer that the caller owns; the unique_ptr frees it on the
    // way out, also when the search throws.
    const std::unique_ptr<vesk::SearchQuery> query(vesk::SearchQuery::fromSearch(*search));
    vesk::SearchResultList results;
    try {
        // Results are appended to a list declared outside the try block, which is what lets the
        // entries found before an exception survive it. The answer is then a shorter or empty
        // array with status 200.
        share().search(results, *query, profile, vesk::CID(), search->path, false);
    } catch (const std::exception&) {
        // What was found before the share refused the path is still the answer.
    }
    auto answer = json::array();
    for (const auto& result : results) {
        answer.push_back(serializeShareSearchResult(result));
    }
    request.setResponseData(answer);
    return 200;
}

int ShareApi::handleIsPathShared(ApiRequest& request) {
    const auto path = readPathAllowEmpty(request.getRequestBody());
    // A directory is recognized with or without its trailing separator. An empty path is tested
    // once, as it is.
    const auto shared =
        holdsForPathOrDirectory(path, [](const std::string& named) { return share().isRealPathShared(named); });
    request.setResponseData({{"is_shared", shared}});
    return 200;
}

// ---- Excludes ----

int ShareApi::handleGetExcludes(ApiRequest& request) {
    const auto paths = share().getExcludedPaths();
    request.setResponseData(json(std::vector<std::string>(paths.begin(), paths.end())));
    return 200;
}

int ShareApi::handleAddExclude(ApiRequest& request) {
    const auto given = readPath(request.getRequestBody());
    // Excludes match directories only: a file's path would match nothing and leave the file shared.
    if (namesFile(given)) {
        request.setErrorMessage("Only directories can be excluded");
        return 400;
    }
    // The share matches excluded directories by their path with its trailing separator.
    const auto path = vesk::Util::ensureTrailingSlash(given);
    // Kept as a text of the settings file, as roots are.
    JsonFields::checkStoredText("path", path);
    try {
        share().addExcludedPath(path);
    } catch (const vesk::ShareException& e) {
        request.setErrorMessage(e.what());
        return 400;
    }
    // Reached only when the share has accepted the path, so a refused exclude never causes a save.
    saveSettingsOrFail();
    return 204;
}

int ShareApi::handleRemoveExclude(ApiRequest& request) {
    const auto path = readPath(request.getRequestBody());
    // Added with its trailing separator; one loaded from the settings file is kept as it was written.
    const auto removed =
        holdsForPathOrDirectory(path, [](const std::string& excluded) { return share().removeExcludedPath(excluded); });
    if (!removed) {
        JsonFields::raiseFieldError("path", INVALID, "Excluded path was not found");
    }
    saveSettingsOrFail();
    return 204;
}

// ---- Temporary shares ----

int ShareApi::handleGetTempShares(ApiRequest& request) {
    const auto items = share().getTempShares();
    request.setResponseData(Serializer::serializeRange(items.begin(), items.end(), serializeTempShare));
    return 200;
}

// Shares a file that was uploaded to the file server before, named by "file_id". It is hashed
// within the request, so the answer comes only after the whole file has been read.
int ShareApi::handleAddTempShare(ApiRequest& request) {
    const auto& body = request.getRequestBody();
    const auto fileId = JsonFields::parseString("file_id", JsonFields::lookupField("file_id", body, true), false);
    const auto name = JsonFields::parseString("name", JsonFields::lookupField("name", body, true), false);
    const auto user = RequestDecoder::readOptionalUser(body, false, true);
    const auto hub = RequestDecoder::readHub(body, true);

    const auto path = session->getServer().getFileServer().tempFilePath(fileId);
    // An id that the file server doesn't know gives an empty path; one that it knows may still
    // point to a file that is gone. Both are reported as a fault of "file_id".
    if (path.empty() || !vesk::Util::fileExists(path)) {
        JsonFields::raiseFieldError("file_id", INVALID, "Source file was not found");
    }

    int64_t size = 0;
    vesk::TTHValue tth;
    try {
        size = vesk::File::getSize(path);
        // sizeLeft and cancel are there because getFileTTH takes them: the first isn't read
        // afterwards, and the second stays false, so the hashing is not cancelled from here.
        int64_t sizeLeft = 0;
        const std::atomic<bool> cancel{false};
        vesk::HashManager::getInstance()->getFileTTH(path, size, true, tth, sizeLeft, cancel);
    } catch (const vesk::Exception& e) {
        request.setErrorMessage("Failed to calculate file TTH: " + e.getError());
        return 500;
    }

    // The profile set for the hub goes before the general default, which is used when the request
    // names no hub.
    const auto profile = hub ? hub->getInt(vesk::HubSettings::ShareProfile)
                             : vesk::SettingsManager::getInstance()->getInt(vesk::SettingsManager::DefaultShareProfile);
    // The share may return no item. The client still gets the magnet link then, since it is made
    // from hash, name and size alone, with "item" as null.
    const auto item = share().addTempShare(tth, name, path, size, profile, user);
    request.setResponseData({
        {"magnet", vesk::MagnetLink::makeLink(tth, name, size)},
        {"item", item ? serializeTempShare(*item) : json()},
    });
    return 200;
}

int ShareApi::handleRemoveTempShare(ApiRequest& request) {
    const auto id = request.idParam();
    // As with refresh tasks, the id is cast back to the share's signed form, and an unknown one
    // gives 400 with the id as the client sent it.
    if (!share().removeTempShare(static_cast<int>(id))) {
        request.setErrorMessage("Temp share item " + std::to_string(id) + " was not found");
        return 400;
    }
    return 204;
}

// ---- Hooks ----

ShareApi::HookResult ShareApi::awaitValidation(const std::string& hookName, WebServerSettings::Setting timeout,
                                               const json& data, const HookGetter& getter) {
    // Read anew for each validation, so a changed timeout applies from the next one on.
    const auto seconds = session->getServer().getSettings().getSettingItem(timeout).getNumber();
    // The lambda borrows data, which lives in the caller until this call has returned its
    // completion.
    const auto completion = awaitHookAction(hookName, seconds, [&data] { return data; });
    // The hook yields a verdict but no data of its own, hence nullptr_t as the result's type; the
    // getter belongs to the validator's call and is used to build that result.
    return HookCompletionData::toResult<std::nullptr_t>(completion, getter);
}

ShareApi::HookResult ShareApi::fileValidationHook(const std::string& path, int64_t size, const HookGetter& getter) {
    // Each of the four hooks pairs its name with its own timeout setting. The two are separate
    // arguments, so a mismatch would compile and make the hook wait by another one's limit.
    return awaitValidation(fileValidationHookName, WebServerSettings::SHARE_FILE_VALIDATION_HOOK_TIMEOUT,
                           {{"path", path}, {"size", size}}, getter);
}

ShareApi::HookResult ShareApi::directoryValidationHook(const std::string& path, const HookGetter& getter) {
    // The double braces matter with a single pair: they make an object with the member "path",
    // where single braces would make an array of two texts.
    return awaitValidation(directoryValidationHookName, WebServerSettings::SHARE_DIRECTORY_VALIDATION_HOOK_TIMEOUT,
                           {{"path", path}}, getter);
}

ShareApi::HookResult ShareApi::newFileValidationHook(const std::string& path, int64_t size, bool newParent,
                                                     const HookGetter& getter) {
    return awaitValidation(newFileValidationHookName, WebServerSettings::NEW_SHARE_FILE_VALIDATION_HOOK_TIMEOUT,
                           {{"path", path}, {"size", size}, {"new_parent", newParent}}, getter);
}

ShareApi::HookResult ShareApi::newDirectoryValidationHook(const std::string& path, bool newParent,
                                                          const HookGetter& getter) {
    return awaitValidation(newDirectoryValidationHookName,
                           WebServerSettings::NEW_SHARE_DIRECTORY_VALIDATION_HOOK_TIMEOUT,
                           {{"path", path}, {"new_parent", newParent}}, getter);
}

// ---- Share events ----

void ShareApi::on(vesk::ShareManagerListener::RefreshQueued, const ShareRefreshTask& task) noexcept {
    // The JSON is built in a lambda so that the work can be skipped when nobody subscribes. It
    // holds the task by reference and so must run before this method returns. The listener methods
    // are noexcept: an exception leaving one would end the process.
    sendIfSubscribed("share_refresh_queued", [&task] {
        return json{{"task", serializeRefreshTask(task)},
                    {"real_paths", task.dirs},
                    {"type", refreshTypeToString(task.type)}};
    });
}

void ShareApi::on(vesk::ShareManagerListener::RefreshStarted, const ShareRefreshTask& task) noexcept {
    sendIfSubscribed("share_refresh_started", [&task] { return json{{"task", serializeRefreshTask(task)}}; });
}

void ShareApi::on(vesk::ShareManagerListener::RefreshCompleted, const ShareRefreshTask& task, bool,
                  const vesk::ShareRefreshStats& stats) noexcept {
    // The unnamed bool of this event is not passed on; subscribers get the task and its counts.
    sendIfSubscribed("share_refresh_completed", [&] { return serializeRefreshCompleted(task, stats); });
}

void ShareApi::on(vesk::ShareManagerListener::ExcludeAdded, const std::string& path) noexcept {
    sendIfSubscribed("share_exclude_added", [&path] { return json{{"path", path}}; });
}

void ShareApi::on(vesk::ShareManagerListener::ExcludeRemoved, const std::string& path) noexcept {
    sendIfSubscribed("share_exclude_removed", [&path] { return json{{"path", path}}; });
}

void ShareApi::on(vesk::ShareManagerListener::TempFileAdded, const TempShareInfo& item) noexcept {
    // Adding and removing send the same JSON as the list of temporary shares, so a client can
    // match the events to its list by "id".
    sendIfSubscribed("share_temp_item_added", [&item] { return serializeTempShare(item); });
}

void ShareApi::on(vesk::ShareManagerListener::TempFileRemoved, const TempShareInfo& item) noexcept {
    sendIfSubscribed("share_temp_item_removed", [&item] { return serializeTempShare(item); });
}

} // namespace webserver
