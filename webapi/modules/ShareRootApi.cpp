#include "modules/ShareRootApi.h"

#include "api/JsonFields.h"
#include "api/RequestException.h"
#include "api/Serializer.h"
#include "api/SettingsSaving.h"

#include <torvane/CoreUtil.h>
#include <torvane/Exception.h>
#include <torvane/File.h>
#include <torvane/HashManager.h>
#include <torvane/ResourceManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/ShareValidator.h>
#include <torvane/Util.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>

namespace webserver {

using vesk::ShareDirectoryInfo;
using vesk::ShareManager;

namespace {

constexpr int64_t VIEW_UPDATE_INTERVAL_MILLIS = 200;

const ShareRootApi::PropertyIdSet allProperties = {ROOT_PROP_PATH,     ROOT_PROP_VIRTUAL_NAME, ROOT_PROP_SIZE,
                                                   ROOT_PROP_PROFILES, ROOT_PROP_INCOMING,     ROOT_PROP_LAST_REFRESH_TIME,
                                                   ROOT_PROP_STATUS,   ROOT_PROP_TYPE};
// A refresh changes the counts too, also where it hashes nothing (files found gone, or known to the hasher).
const ShareRootApi::PropertyIdSet refreshStateProperties = {ROOT_PROP_SIZE, ROOT_PROP_LAST_REFRESH_TIME,
                                                            ROOT_PROP_STATUS, ROOT_PROP_TYPE};
const ShareRootApi::PropertyIdSet profileProperties = {ROOT_PROP_PROFILES};
const ShareRootApi::PropertyIdSet hashedProperties = {ROOT_PROP_SIZE, ROOT_PROP_TYPE};

json serializeRoot(const ShareRootApi::RootPtr& root) {
    return Serializer::serializeItem(root, shareRootPropertyHandler);
}

// Cleaning defuses names that would read as other paths ("..", a trailing "."): for a real directory
// named so, the cleaned path names another directory, or none.
bool cleanedAway(const std::string& given, const std::string& cleaned) {
    using vesk::ShareValidator;
    return given != cleaned && vesk::File::isDirectory(given) &&
           ShareValidator::canonicalDirectory(given) != ShareValidator::canonicalDirectory(cleaned);
}

std::optional<std::set<int>> readProfiles(const json& body) {
    const auto& value = JsonFields::lookupField("profiles", body, false);
    if (value.is_null()) {
        return std::nullopt;
    }
    const auto tokens = JsonFields::parseIntSet("profiles", value, true);
    if (tokens.empty()) {
        return std::nullopt;
    }
    for (const auto token : tokens) {
        if (!ShareManager::getInstance()->getShareProfile(token)) {
            JsonFields::raiseFieldError("profiles", INVALID, "Share profile " + std::to_string(token) + " was not found");
        }
    }
    return std::set<int>(tokens.begin(), tokens.end());
}

// A profile the body named may be removed by another request before the share takes the root; the
// share then refuses a root left without profiles, as the body's check would have.
template <class ShareChange>
bool applyWithProfiles(ShareChange&& change) {
    try {
        return change();
    } catch (const vesk::ShareException& e) {
        JsonFields::raiseFieldError("profiles", INVALID, e.what());
    }
}

// The start's test hooks, which a test may set while another session's module starts.
std::mutex startHooksMutex;
std::function<void()> afterRootsCopied;
std::function<void()> beforeCopiedRootMatched;

std::function<void()> startHook(const std::function<void()>& hook) {
    std::lock_guard<std::mutex> l(startHooksMutex);
    return hook;
}

} // namespace

void ShareRootApi::setAfterRootsCopied(std::function<void()> hook) {
    std::lock_guard<std::mutex> l(startHooksMutex);
    afterRootsCopied = std::move(hook);
}

void ShareRootApi::setBeforeCopiedRootMatched(std::function<void()> hook) {
    std::lock_guard<std::mutex> l(startHooksMutex);
    beforeCopiedRootMatched = std::move(hook);
}

ShareRootApi::ShareRootApi(Session* session)
    : SubscribableApiModule(session, Access::SETTINGS_VIEW,
                            {"share_root_created", "share_root_updated", "share_root_removed"}),
      rootView("share_root_view", this, shareRootPropertyHandler, [this] { return getRoots(); },
               VIEW_UPDATE_INTERVAL_MILLIS),
      timer(createTimer([this] { updateHashedRoots(); }, HASHED_ROOTS_INTERVAL_MILLIS)) {
    const auto root = [] { return param("tth_param", "^[0-9A-Z]{39}$"); };
    addHandler(Access::SETTINGS_VIEW, ApiRequest::METHOD_GET, {}, &ShareRootApi::handleGetRoots);
    addHandler(Access::SETTINGS_EDIT, ApiRequest::METHOD_POST, {}, &ShareRootApi::handleAddRoot);
    addHandler(Access::SETTINGS_VIEW, ApiRequest::METHOD_GET, {root()}, &ShareRootApi::handleGetRoot);
    addHandler(Access::SETTINGS_EDIT, ApiRequest::METHOD_PATCH, {root()}, &ShareRootApi::handleUpdateRoot);
    addHandler(Access::SETTINGS_EDIT, ApiRequest::METHOD_DELETE, {root()}, &ShareRootApi::handleRemoveRoot);

    // Listening before the copy is taken: a root that another session adds or removes meanwhile is
    // either heard of or found in the copy, which is checked against the share again.
    ShareManager::getInstance()->addListener(this);
    vesk::HashManager::getInstance()->addListener(this);
    const auto copied = ShareManager::getInstance()->getRootInfos();
    if (const auto hook = startHook(afterRootsCopied)) {
        hook();
    }
    keepCopiedRoots(copied);
    timer->start(false);
}

ShareRootApi::~ShareRootApi() {
    timer->stop(true);
    vesk::HashManager::getInstance()->removeListener(this);
    ShareManager::getInstance()->removeListener(this);
}

// ---- Records ----

std::vector<ShareRootApi::RootPtr> ShareRootApi::getRoots() const {
    std::shared_lock<std::shared_mutex> l(cs);
    return roots;
}

ShareRootApi::RootPtr ShareRootApi::findRoot(const std::string& path) const {
    std::shared_lock<std::shared_mutex> l(cs);
    const auto found = std::find_if(roots.begin(), roots.end(), [&path](const RootPtr& root) {
        return vesk::Util::compareNoCase(root->path, path) == 0;
    });
    return found == roots.end() ? nullptr : *found;
}

bool ShareRootApi::keepRecord(const RootPtr& root) {
    std::unique_lock<std::shared_mutex> l(cs);
    const auto held = std::any_of(roots.begin(), roots.end(), [&root](const RootPtr& r) {
        return vesk::Util::compareNoCase(r->path, root->path) == 0;
    });
    if (held) {
        return false;
    }
    roots.push_back(root);
    return true;
}

void ShareRootApi::keepCopiedRoots(const std::vector<RootPtr>& copied) {
    const auto beforeMatch = startHook(beforeCopiedRootMatched);
    for (const auto& root : copied) {
        // A root removed and shared again meanwhile would otherwise find this record held, and
        // then see it dropped as the removed one.
        std::lock_guard<std::mutex> matching(shareMatchCS);
        if (!keepRecord(root)) {
            continue;
        }
        // Changed or removed since the copy: the change may have been announced before the record
        // was kept, and found no record to change.
        const auto current = ShareManager::getInstance()->getRootInfo(root->path);
        if (beforeMatch) {
            beforeMatch();
        }
        if (current) {
            root->copyStateFrom(*current);
        } else {
            std::unique_lock<std::shared_mutex> l(cs);
            roots.erase(std::remove(roots.begin(), roots.end(), root), roots.end());
        }
    }
}

ShareRootApi::RootPtr ShareRootApi::getRoot(ApiRequest& request) const {
    const auto id = request.tthParam();
    std::shared_lock<std::shared_mutex> l(cs);
    const auto found = std::find_if(roots.begin(), roots.end(), [&id](const RootPtr& root) { return root->id == id; });
    if (found == roots.end()) {
        throw RequestException(404, "Root " + id.toBase32() + " not found");
    }
    return *found;
}

void ShareRootApi::parseRoot(const json& body, ShareDirectoryInfo& root) {
    std::optional<std::string> virtualName;
    if (const auto& value = JsonFields::lookupField("virtual_name", body, false); !value.is_null()) {
        if (const auto name = JsonFields::parseString("virtual_name", value, true); !name.empty()) {
            JsonFields::checkStoredAttribute("virtual_name", name);
            virtualName = name;
        }
    }
    const auto profiles = readProfiles(body);
    const auto incoming = JsonFields::readOptionalBool("incoming", body, false);

    root.change([&](ShareDirectoryInfo& r) {
        if (virtualName) {
            r.virtualName = *virtualName;
        }
        if (profiles) {
            r.profiles = *profiles;
        }
        if (incoming) {
            r.incoming = *incoming;
        }
    });
}

// ---- Routes ----

int ShareRootApi::handleGetRoots(ApiRequest& request) {
    const auto infos = ShareManager::getInstance()->getRootInfos();
    request.setResponseData(Serializer::serializeRange(infos.begin(), infos.end(), serializeRoot));
    return 200;
}

int ShareRootApi::handleAddRoot(ApiRequest& request) {
    const auto& body = request.getRequestBody();
    const auto given = JsonFields::parseString("path", JsonFields::lookupField("path", body, true), false);
    const auto path = vesk::Util::validatePath(given, true);
    if (cleanedAway(given, path)) {
        JsonFields::raiseFieldError(
            "path", INVALID, vesk::formatText(vesk::ResourceManager::getString(vesk::ResourceManager::InvalidPath), given));
    }
    // The settings file keeps the path as a text; one it could not read back would fail every later save.
    JsonFields::checkStoredText("path", path);
    // Checked and added in one step for every session: two requests at once could otherwise both
    // pass the check, sharing one directory twice or a root inside another.
    static std::mutex additionMutex;
    std::lock_guard<std::mutex> addition(additionMutex);
    try {
        ShareManager::getInstance()->validateRootPath(path, true);
    } catch (const vesk::ShareException& e) {
        JsonFields::raiseFieldError("path", INVALID, e.what());
    }

    const auto record = std::make_shared<ShareDirectoryInfo>(path);
    parseRoot(body, *record);
    // The share would keep it as a root, answered and saved as added, and share nothing from it. A
    // root saved before keeps loading while its disk is away.
    if (!vesk::File::isDirectory(path)) {
        JsonFields::raiseFieldError("path", INVALID, "Directory " + path + " doesn't exist");
    }
    // Cleaned as the share will keep it, given or taken from the directory, so that the answer
    // shows the name in use.
    record->virtualName = ShareManager::validateVirtualName(record->virtualName);
    if (beforeRootAdd) {
        beforeRootAdd();
    }
    applyWithProfiles([&record] { return ShareManager::getInstance()->addRootDirectory(record); });
    saveSettingsOrFail();
    request.setResponseData(serializeRoot(record));
    return 200;
}

int ShareRootApi::handleGetRoot(ApiRequest& request) {
    request.setResponseData(serializeRoot(getRoot(request)));
    return 200;
}

int ShareRootApi::handleUpdateRoot(ApiRequest& request) {
    const auto root = getRoot(request);
    // The body goes into a copy, as a share event meanwhile puts the share's settings back into the
    // record; the record takes the new ones from the share's event of the update.
    const auto update = root->read([](const ShareDirectoryInfo& r) {
        return std::make_shared<ShareDirectoryInfo>(r.path, r.virtualName, r.incoming, r.profiles);
    });
    parseRoot(request.getRequestBody(), *update);
    if (beforeRootUpdate) {
        beforeRootUpdate();
    }
    if (!applyWithProfiles([&update] { return ShareManager::getInstance()->updateRootDirectory(update); })) {
        throw RequestException(404, "Root " + root->id.toBase32() + " not found");
    }
    saveSettingsOrFail();
    request.setResponseData(serializeRoot(root));
    return 200;
}

int ShareRootApi::handleRemoveRoot(ApiRequest& request) {
    ShareManager::getInstance()->removeRootDirectory(getRoot(request)->path);
    saveSettingsOrFail();
    return 204;
}

// ---- Share events ----

void ShareRootApi::on(vesk::ShareManagerListener::RootCreated, const std::string& path) noexcept {
    // A root removed again at once has no record, and one of the first copy needs no second.
    RootPtr root;
    {
        std::lock_guard<std::mutex> matching(shareMatchCS);
        root = ShareManager::getInstance()->getRootInfo(path);
        if (!root || !keepRecord(root)) {
            return;
        }
        // Sent before the lock goes, as every root event is: a change reported on another thread
        // could otherwise reach the client first.
        sendIfSubscribed("share_root_created", [&root] { return serializeRoot(root); });
    }
    if (rootView.isActive()) {
        rootView.onItemAdded(root);
    }
}

void ShareRootApi::on(vesk::ShareManagerListener::RootRemoved, const std::string& path) noexcept {
    RootPtr root;
    {
        std::lock_guard<std::mutex> matching(shareMatchCS);
        root = findRoot(path);
        // Shared again meanwhile: that addition was announced first and found this record in place,
        // so the record now stands for the new root.
        if (!root || ShareManager::getInstance()->getRootInfo(path)) {
            return;
        }
        if (beforeRootRecordDrop) {
            beforeRootRecordDrop();
        }
        // Dropped before the view is asked: a view opened in between loads the records without it.
        {
            std::unique_lock<std::shared_mutex> l(cs);
            roots.erase(std::remove(roots.begin(), roots.end(), root), roots.end());
        }
        sendIfSubscribed("share_root_removed", [&root] { return serializeRoot(root); });
    }
    if (rootView.isActive()) {
        rootView.onItemRemoved(root);
    }
}

void ShareRootApi::on(vesk::ShareManagerListener::RootUpdated, const std::string& path) noexcept {
    updateRootInfo(path, allProperties);
}

void ShareRootApi::on(vesk::ShareManagerListener::RootRefreshState, const std::string& path) noexcept {
    updateRootInfo(path, refreshStateProperties);
}

// The share takes the profile out of its roots without a root event.
void ShareRootApi::on(vesk::ShareManagerListener::ProfileRemoved, int profile) noexcept {
    for (const auto& root : getRoots()) {
        if (root->read([profile](const ShareDirectoryInfo& r) { return r.profiles.count(profile) > 0; })) {
            updateRootInfo(root->path, profileProperties);
        }
    }
}

void ShareRootApi::updateRootInfo(const std::string& path, const PropertyIdSet& changedProperties) {
    RootPtr root;
    {
        std::lock_guard<std::mutex> matching(shareMatchCS);
        const auto current = ShareManager::getInstance()->getRootInfo(path);
        if (!current) {
            return;
        }
        root = findRoot(path);
        if (!root) {
            return;
        }
        root->copyStateFrom(*current);
        sendUpdated(root);
    }
    if (rootView.isActive()) {
        rootView.onItemUpdated(root, changedProperties);
    }
}

void ShareRootApi::sendUpdated(const RootPtr& root) {
    std::function<void()> beforeSend;
    {
        std::shared_lock<std::shared_mutex> l(cs);
        beforeSend = beforeRootUpdateSent;
    }
    if (beforeSend) {
        beforeSend();
    }
    sendIfSubscribed("share_root_updated", [&root] { return serializeRoot(root); });
}

void ShareRootApi::setBeforeRootUpdateSent(std::function<void()> hook) {
    std::unique_lock<std::shared_mutex> l(cs);
    beforeRootUpdateSent = std::move(hook);
}

// ---- Hashing ----

void ShareRootApi::on(vesk::HashManagerListener::FileHashed, const std::string& path,
                      const vesk::HashedFile&) noexcept {
    std::unique_lock<std::shared_mutex> l(cs);
    hashedDirectories.insert(vesk::Util::getFilePath(path));
}

void ShareRootApi::setBeforeHashedRootCopy(std::function<void()> hook) {
    std::unique_lock<std::shared_mutex> l(cs);
    beforeHashedRootCopy = std::move(hook);
}

void ShareRootApi::updateHashedRoots() {
    std::unordered_set<std::string> directories;
    {
        // Taken at once, so that nothing hashed meanwhile is cleared unseen.
        std::unique_lock<std::shared_mutex> l(cs);
        if (hashedDirectories.empty()) {
            return;
        }
        std::swap(directories, hashedDirectories);
    }

    std::vector<RootPtr> touched;
    std::function<void()> beforeCopy;
    {
        std::shared_lock<std::shared_mutex> l(cs);
        beforeCopy = beforeHashedRootCopy;
        for (const auto& directory : directories) {
            // A hashing run touches many directories of few roots.
            if (touched.size() == roots.size()) {
                break;
            }
            const auto root = std::find_if(roots.begin(), roots.end(), [&directory](const RootPtr& r) {
                return vesk::CoreUtil::isParentOrExactPath(r->path, directory);
            });
            if (root != roots.end() && std::find(touched.begin(), touched.end(), *root) == touched.end()) {
                touched.push_back(*root);
            }
        }
    }

    for (const auto& root : touched) {
        if (copyHashedCounts(root, beforeCopy) && rootView.isActive()) {
            rootView.onItemUpdated(root, hashedProperties);
        }
    }
}

bool ShareRootApi::copyHashedCounts(const RootPtr& root, const std::function<void()>& beforeCopy) {
    // Against the share's events: a refresh ending meanwhile announces newer counts, which this
    // older copy must not overwrite.
    std::lock_guard<std::mutex> matching(shareMatchCS);
    const auto current = ShareManager::getInstance()->getRootInfo(root->path);
    if (!current) {
        return false;
    }
    if (beforeCopy) {
        beforeCopy();
    }
    // Only what hashing changes: the other fields follow the share's events, and a change
    // announced since the record was taken must not be overwritten with the older state.
    root->change([&current](ShareDirectoryInfo& r) {
        r.size = current->size;
        r.folderCount = current->folderCount;
        r.fileCount = current->fileCount;
    });
    sendUpdated(root);
    return true;
}

} // namespace webserver
