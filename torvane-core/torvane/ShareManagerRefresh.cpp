// Refresh tasks: queueing, the task loop on the share's thread, applying built trees, the arrival
// of hashed files and the automatic refreshes.
#include "ShareManager.h"

#include "Bundle.h"
#include "CoreUtil.h"
#include "File.h"
#include "HashManager.h"
#include "LogManager.h"
#include "ResourceManager.h"
#include "SettingsManager.h"
#include "TimerManager.h"
#include "Util.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace vesk {

namespace {

constexpr uint64_t startupRefreshDelayMs = 5000;
constexpr uint64_t startupDelayStepMs = 50;
constexpr size_t maxListedDirectories = 29;

SettingsManager& settings() {
    return *SettingsManager::getInstance();
}

// " ([A, B, C])" for a few paths, so the log names what was refreshed.
std::string directoryNamesTail(const ShareRefreshTask::PathSet& paths) {
    if (paths.size() > maxListedDirectories)
        return std::string();
    std::vector<std::string> names;
    for (const auto& path : paths)
        names.push_back(Util::getLastDir(path));
    return " (" + Util::listToString(names, true, true) + ")";
}

// The start (or finish) text of a task; empty when nothing is said.
std::string refreshText(const ShareRefreshTask& task, bool finish) {
    using R = ResourceManager;
    const auto count = task.dirs.size();
    const auto& single = *task.dirs.begin();
    switch (task.type) {
    case REFRESH_ADD_DIRECTORY:
        if (count == 1)
            return formatText(text(finish ? R::DirectoryAdded : R::AddingSharedDir), single);
        return formatText(text(finish ? R::DirectoriesAdded : R::AddingXSharedDirs), count);
    case REFRESH_DIRECTORIES:
        if (!task.displayName.empty())
            return formatText(text(finish ? R::VirtualDirectoryRefreshed : R::FileListRefreshInitiatedVpath),
                              task.displayName);
        if (count == 1)
            return formatText(text(finish ? R::DirectoryRefreshed : R::FileListRefreshInitiatedRpath), single);
        return formatText(text(finish ? R::XDirectoriesRefreshed : R::FileListRefreshInitiatedXPaths), count) +
               directoryNamesTail(task.dirs);
    case REFRESH_INCOMING:
        return text(finish ? R::IncomingRefreshed : R::FileListRefreshInitiatedIncoming);
    case REFRESH_ADD_BUNDLE:
        return finish ? formatText(text(R::BundleXShared), task.displayName) : std::string();
    default:
        return text(finish ? R::FileListRefreshFinished : R::FileListRefreshInitiated);
    }
}

} // namespace

// ---- Queueing ----

RefreshQueueResult ShareManager::refresh(uint8_t type, uint8_t priority, const ProgressFunction& progress) {
    StringList paths;
    {
        RLock l(cs);
        for (const auto& entry : rootPaths) {
            const auto& root = *entry.second->getRoot();
            if (type != REFRESH_INCOMING || root.incoming)
                paths.push_back(root.path);
        }
    }
    return addRefreshTask(priority, paths, type, "", progress);
}

RefreshQueueResult ShareManager::refreshPaths(uint8_t priority, const StringList& paths, const void* caller,
                                              const std::string& displayName, const ProgressFunction& progress) {
    for (const auto& path : paths) {
        // The walk joins entry names to the path as it stands.
        if (path.empty() || path.back() != '/')
            throw ShareException(formatText(text(ResourceManager::InvalidPath), path));
        validatePathHooked(path, false, caller);
    }
    return addRefreshTask(priority, paths, REFRESH_DIRECTORIES, displayName, progress);
}

std::optional<RefreshQueueResult> ShareManager::refreshPathsNoThrow(uint8_t priority, const StringList& paths,
                                                                    const void* caller, const std::string& displayName,
                                                                    const ProgressFunction& progress) noexcept {
    try {
        return refreshPaths(priority, paths, caller, displayName, progress);
    } catch (const Exception&) {
        return std::nullopt;
    }
}

std::optional<RefreshQueueResult> ShareManager::refreshVirtualName(const std::string& virtualName, uint8_t priority) {
    StringList paths;
    {
        RLock l(cs);
        for (const auto& entry : rootPaths) {
            if (Util::compareNoCase(entry.second->getVirtualName(), virtualName) == 0)
                paths.push_back(entry.second->getRoot()->path);
        }
    }
    if (paths.empty())
        return std::nullopt;
    return addRefreshTask(priority, paths, REFRESH_DIRECTORIES, virtualName);
}

RefreshQueueResult ShareManager::addRefreshTask(uint8_t priority, const StringList& paths, uint8_t type,
                                                const std::string& displayName, const ProgressFunction& progress) {
    const int token = static_cast<int>(Util::rand());
    ShareRefreshTask::PathSet dirs;
    {
        // Held while the task is made and queued, so two callers cannot both take one path.
        Lock l(tasksCS);
        for (const auto& path : paths) {
            const bool taken = std::any_of(tasks.begin(), tasks.end(), [&path](const TaskEntry& entry) {
                if (entry.first != TASK_REFRESH)
                    return false;
                const auto& task = static_cast<const ShareRefreshTask&>(*entry.second);
                return !task.canceled && task.dirs.count(path) > 0 && task.released.count(path) == 0;
            });
            if (taken || !dirs.insert(path).second)
                continue;
            setRefreshState(path, RootDirectory::STATE_PENDING, false, token);
        }
        if (dirs.empty())
            return {std::nullopt, RefreshQueueResult::NOTHING_TO_DO};

        auto task = std::make_unique<ShareRefreshTask>(token, dirs, displayName, type, priority);
        fire(ShareManagerListener::RefreshQueued(), *task);
        tasks.emplace_back(TASK_REFRESH, std::move(task));
        ++refreshTaskCount;
    }
    const auto message = type == REFRESH_STARTUP ? std::string() : queuedMessage(type, dirs, displayName);
    return {token, startTasks(priority, progress, message)};
}

void ShareManager::shareBundle(const std::shared_ptr<Bundle>& bundle) {
    if (!bundle->isFileBundle()) {
        addRefreshTask(PRIORITY_NORMAL, {bundle->getTarget()}, REFRESH_ADD_BUNDLE, bundle->getTarget());
        return;
    }
    HashedFile info;
    try {
        HashManager::getInstance()->getIndexedFileInfo(bundle->getTarget(), info);
    } catch (const HashException&) {
        // Queued for hashing: the file joins the share once hashed.
        return;
    }
    if (addHashedFile(bundle->getTarget(), info))
        log(formatText(text(ResourceManager::SharedFileAdded), bundle->getTarget()), LogMessage::SEV_INFO);
}

void ShareManager::addAsyncTask(std::function<void()> function) {
    {
        Lock l(tasksCS);
        tasks.emplace_back(TASK_ASYNC, std::make_unique<AsyncTask>(std::move(function)));
    }
    startTasks(PRIORITY_NORMAL, nullptr, "");
}

uint8_t ShareManager::startTasks(uint8_t priority, const ProgressFunction& progress, const std::string& message) {
    {
        // The loop clears the flag under this lock when it finds the queue empty, so a task queued
        // here is either seen by that loop or starts a new one.
        Lock l(tasksCS);
        if (tasksRunning) {
            if (!message.empty())
                log(message, LogMessage::SEV_INFO);
            return RefreshQueueResult::QUEUED;
        }
        tasksRunning = true;
    }

    if (priority == PRIORITY_BLOCKING) {
        runTasks(progress, false);
        return RefreshQueueResult::STARTED;
    }
    try {
        std::lock_guard<std::mutex> l(threadCS);
        start();
    } catch (const ThreadException& e) {
        log(text(ResourceManager::FileListRefreshFailed) + " " + e.getError(), LogMessage::SEV_WARNING);
        Lock l(tasksCS);
        tasksRunning = false;
        return RefreshQueueResult::QUEUED;
    }
    return RefreshQueueResult::STARTED;
}

std::string ShareManager::queuedMessage(uint8_t type, const ShareRefreshTask::PathSet& paths,
                                        const std::string& displayName) const {
    using R = ResourceManager;
    switch (type) {
    case REFRESH_ADD_DIRECTORY:
        return paths.size() == 1 ? formatText(text(R::AddDirectoryQueued), *paths.begin())
                                 : formatText(text(R::AddDirectoriesQueued), paths.size());
    case REFRESH_DIRECTORIES:
        if (!displayName.empty())
            return formatText(text(R::VirtualRefreshQueued), displayName);
        return paths.size() == 1 ? formatText(text(R::DirectoryRefreshQueued), *paths.begin()) : std::string();
    case REFRESH_INCOMING:
        return text(R::IncomingRefreshQueued);
    case REFRESH_ALL:
        return text(R::RefreshQueued);
    default:
        return std::string();
    }
}

bool ShareManager::abortRefresh(const std::optional<int>& token) {
    std::vector<std::pair<std::string, int>> paths;
    bool found = false;
    {
        Lock l(tasksCS);
        for (auto& entry : tasks) {
            if (entry.first != TASK_REFRESH)
                continue;
            auto& task = static_cast<ShareRefreshTask&>(*entry.second);
            if (token && task.token != *token)
                continue;
            // Found though it may have let go of every path it held.
            found = true;
            task.canceled = true;
            // A path let go belongs to another task now, or to none.
            for (const auto& path : task.dirs) {
                if (task.released.count(path) == 0)
                    paths.emplace_back(path, task.token);
            }
        }
    }
    if (abortLetGoOfQueue)
        abortLetGoOfQueue();
    // Once the queue is let go, a refresh queued for a root holds it: that root stays pending.
    for (const auto& [path, heldBy] : paths)
        setRefreshState(path, RootDirectory::STATE_NORMAL, false, std::nullopt, heldBy);
    return found;
}

std::vector<ShareRefreshTask> ShareManager::getRefreshTasks() const {
    Lock l(tasksCS);
    std::vector<ShareRefreshTask> copies;
    for (const auto& entry : tasks) {
        if (entry.first == TASK_REFRESH)
            copies.push_back(static_cast<const ShareRefreshTask&>(*entry.second));
    }
    return copies;
}

// ---- The task loop ----

void ShareManager::joinTaskThread() {
    std::lock_guard<std::mutex> l(threadCS);
    join();
}

int ShareManager::run() {
    runTasks(nullptr, true);
    return 0;
}

void ShareManager::runTasks(const ProgressFunction& progress, bool onOwnThread) {
    std::unique_ptr<HashManager::PauseScope> pauseHashing;
    for (;;) {
        std::pair<uint8_t, Task*> front;
        {
            Lock l(tasksCS);
            if (tasks.empty()) {
                tasksRunning = false;
                break;
            }
            front = {tasks.front().first, tasks.front().second.get()};
        }

        if (front.first == TASK_ASYNC) {
            try {
                static_cast<AsyncTask*>(front.second)->f();
            } catch (const std::exception& e) {
                log(e.what(), LogMessage::SEV_ERROR);
            }
        } else {
            auto& task = static_cast<ShareRefreshTask&>(*front.second);
            // Only the share's own thread changes its priority: a caller's thread keeps its own,
            // as threads it starts later inherit it.
            if (onOwnThread)
                setCurrentThreadPriority(task.priority == PRIORITY_MANUAL ? Thread::NORMAL : Thread::LOW);
            if (task.type == REFRESH_STARTUP && task.priority != PRIORITY_BLOCKING) {
                for (uint64_t waited = 0; waited < startupRefreshDelayMs && !task.canceled; waited += startupDelayStepMs)
                    Thread::sleep(startupDelayStepMs);
            }
            task.running = true;
            if (!pauseHashing)
                pauseHashing = std::make_unique<HashManager::PauseScope>();
            runRefreshTask(task, progress);
        }

        Lock l(tasksCS);
        if (front.first == TASK_REFRESH)
            --refreshTaskCount;
        tasks.pop_front();
    }
}

void ShareManager::runRefreshTask(ShareRefreshTask& task, const ProgressFunction& progress) {
    fire(ShareManagerListener::RefreshStarted(), task);
    refreshRunning = true;
    if (task.dirs.empty()) {
        refreshRunning = false;
        return;
    }

    // A full refresh starts the name filter afresh, so names that left the share leave it too.
    std::unique_ptr<ShareBloom> freshBloom;
    if (task.type == REFRESH_ALL)
        freshBloom = std::make_unique<ShareBloom>(NAME_BLOOM_BITS);
    auto& bloom = freshBloom ? *freshBloom : nameBloom;
    const auto shared = releaseRemovedRoots(task);
    // An incomplete task keeps the old names but still adds those of the paths it applied, which
    // may have left the filter.
    const auto takeFreshNames = [this, &shared, &freshBloom](bool complete) {
        if (!freshBloom)
            return;
        WLock l(cs);
        nameBloom.mirrorInto(nullptr);
        // A root that another task held when this one was queued, or that was removed and shared
        // again before this one ran, was not walked here: its names are only in the old filter.
        const bool everyRootWalked = std::all_of(rootPaths.begin(), rootPaths.end(), [&shared](const auto& entry) {
            return shared.count(entry.second->getRoot()->path) > 0;
        });
        if (complete && everyRootWalked)
            nameBloom.assign(*freshBloom);
        else
            nameBloom.merge(*freshBloom);
    };

    std::vector<ShareBuilder::Ptr> builders;
    const auto noneStillShared = [this, &builders] {
        RLock l(cs);
        return std::none_of(builders.begin(), builders.end(),
                            [this](const ShareBuilder::Ptr& builder) { return liesInRootLocked(builder->path); });
    };
    {
        RLock l(cs);
        for (const auto& path : shared) {
            // Its root was removed meanwhile: nothing found there could join the share.
            StringList missingNames;
            if (!findDirectoryByRealPathLocked(path, missingNames))
                continue;
            auto oldRoot = findDirectoryLocked(path);
            // The hash store keys paths exactly: a case twin is another directory.
            if (oldRoot && oldRoot->getRealPath() != path)
                oldRoot = nullptr;
            builders.push_back(
                std::make_shared<ShareBuilder>(path, oldRoot, vesk::File::getLastModified(path), bloom, *this));
        }
    }

    if (builders.empty()) {
        refreshRunning = false;
        fire(ShareManagerListener::RefreshCompleted(), task, false, ShareRefreshStats());
        return;
    }

    reportRefresh(task, nullptr);
    const auto now = TimerManager::getTick();
    if (task.type == REFRESH_ALL)
        lastFullUpdate = now;
    if (task.type == REFRESH_ALL || task.type == REFRESH_INCOMING)
        lastIncomingUpdate = now;

    ShareRefreshStats stats;
    ProfileTokenSet dirtyProfiles;
    const bool major =
        task.priority == PRIORITY_MANUAL || task.type == REFRESH_ALL || task.type == REFRESH_ADD_BUNDLE;
    bool complete = false;
    // What joins the share meanwhile (a file hashed, a root renamed) must not leave with the old filter.
    // Cleared by takeFreshNames, however the task ends.
    if (freshBloom)
        nameBloom.mirrorInto(freshBloom.get());
    try {
        complete = buildAndApply(task, builders, stats, dirtyProfiles, progress);
    } catch (const std::exception& e) {
        // Callers wait for the roots to come back and for the completion.
        log(text(ResourceManager::FileListRefreshFailed) + e.what(), LogMessage::SEV_ERROR);
        recordHashesDuringWalk(false);
        for (const auto& path : task.dirs)
            releaseRoot(task, path, false);
        takeFreshNames(false);
        setProfilesDirty(dirtyProfiles, major);
        refreshRunning = false;
        fire(ShareManagerListener::RefreshCompleted(), task, false, stats);
        return;
    }

    if (noneStillShared()) {
        // Every path left the share while the task ran: it ends as one whose paths all went before.
        takeFreshNames(false);
        refreshRunning = false;
        fire(ShareManagerListener::RefreshCompleted(), task, false, ShareRefreshStats());
        return;
    }
    takeFreshNames(complete);
    // The paths that were applied changed their profiles, also in a task that did not complete.
    setProfilesDirty(dirtyProfiles, major);
    reportRefresh(task, &stats);
    fire(ShareManagerListener::RefreshCompleted(), task, complete, stats);
    refreshRunning = false;
}

bool ShareManager::buildAndApply(ShareRefreshTask& task, std::vector<ShareBuilder::Ptr>& builders,
                                 ShareRefreshStats& stats, ProfileTokenSet& dirtyProfiles,
                                 const ProgressFunction& progress) {
    bool complete = true;
    size_t processed = 0;
    for (const auto& builder : builders) {
        if (task.canceled)
            return false;
        if (!claimRoot(task, builder->path)) {
            if (task.canceled)
                return false;
            // Removed meanwhile, and maybe added again with a refresh of its own.
            continue;
        }
        recordHashesDuringWalk(true);
        const bool built = builder->buildTree(task.canceled);
        if (built) {
            WLock l(cs);
            if (liesInRootLocked(builder->path)) {
                applyRefreshChanges(*builder, &dirtyProfiles);
                addHashedDuringWalk(builder->path, dirtyProfiles);
                stats.merge(builder->stats);
            }
            // Otherwise removed during its walk: what it found left the share, and the hashing
            // queue, with it.
        } else {
            complete = false;
        }
        recordHashesDuringWalk(false);
        dropHashingOutsideShare(builder->path);
        releaseRoot(task, builder->path, built);
        if (progress)
            progress(static_cast<float>(processed) / static_cast<float>(builders.size()));
        ++processed;
    }
    return complete && !task.canceled;
}

bool ShareManager::liesInRootLocked(const std::string& path) const {
    StringList missingNames;
    const auto directory = findDirectoryByRealPathLocked(path, missingNames);
    if (!directory)
        return false;
    // Below a root spelled alike, a shared directory may still be the case twin of the path's.
    const auto& sharedPath = directory->getRealPath();
    return path.compare(0, sharedPath.size(), sharedPath) == 0;
}

void ShareManager::dropHashingOutsideShare(const std::string& path) {
    {
        RLock l(cs);
        if (liesInRootLocked(path))
            return;
    }
    // The walk went on queueing the files of a root removed meanwhile.
    if (auto* hasher = HashManager::getInstance())
        hasher->stopHashingUnder(path);
}

void ShareManager::releaseRemovedRootFromRefreshes(const std::string& path) {
    for (auto& entry : tasks) {
        if (entry.first != TASK_REFRESH)
            continue;
        auto& task = static_cast<ShareRefreshTask&>(*entry.second);
        // A directory inside the root, shared as a root of its own later, is walked again as one.
        for (const auto& dir : task.dirs) {
            if (CoreUtil::isParentOrExactLower(path, dir))
                task.released.insert(dir);
        }
    }
}

// Back to normal and let go in one step under the queue's lock, once the task is done with the root:
// a refresh asked for it from then on, while the task still reports its end, is a task of its own.
void ShareManager::releaseRoot(ShareRefreshTask& task, const std::string& path, bool built) {
    Lock l(tasksCS);
    if (task.canceled || !task.released.insert(path).second)
        return;
    setRefreshState(path, RootDirectory::STATE_NORMAL, built, std::nullopt);
}

// Checked and let go in one step under the queue's lock: a root removed while the task waited, and
// shared again at any time after, is walked by a refresh of its own.
ShareRefreshTask::PathSet ShareManager::releaseRemovedRoots(ShareRefreshTask& task) {
    ShareRefreshTask::PathSet shared;
    Lock t(tasksCS);
    RLock l(cs);
    for (const auto& path : task.dirs) {
        // Removed meanwhile: shared again, it has a refresh of its own.
        if (task.released.count(path) > 0)
            continue;
        StringList missingNames;
        if (findDirectoryByRealPathLocked(path, missingNames))
            shared.insert(path);
        else
            task.released.insert(path);
    }
    return shared;
}

// Running only while the task still holds the root, in one step under the queue's lock: an abort
// from then on sets the root back, and one just before stops the run here.
bool ShareManager::claimRoot(const ShareRefreshTask& task, const std::string& path) {
    Lock l(tasksCS);
    if (task.canceled || task.released.count(path) > 0)
        return false;
    setRefreshState(path, RootDirectory::STATE_RUNNING, false, task.token);
    return true;
}

void ShareManager::reportRefresh(const ShareRefreshTask& task, const ShareRefreshStats* stats) const {
    auto message = refreshText(task, stats != nullptr);
    if (message.empty())
        return;
    bool forced = false;
    if (stats && stats->hashSize > 0) {
        message += " " + formatText(text(ResourceManager::FilesAddedForHash), Util::formatBytes(stats->hashSize));
        forced = true;
    }
    if (!forced && task.priority == PRIORITY_SCHEDULED && !settings().getBool(SettingsManager::LogScheduledRefreshes))
        return;
    log(message, LogMessage::SEV_INFO);
}

// ---- Applying ----

void ShareManager::applyRefreshChanges(RefreshInfo& info, ProfileTokenSet* dirtyProfiles) {
    Directory* parent = nullptr;
    if (info.oldRoot) {
        if (info.oldRoot->isRoot()) {
            const auto live = rootPaths.find(info.path);
            // The table matches paths without case: a root of the path in another case, shared
            // since, is another directory.
            if (live == rootPaths.end() || live->second->getRoot()->path != info.path)
                return;
            // Removed and added again meanwhile: the old tree is gone already, the added root is replaced.
            info.oldRoot = live->second;
        }
        parent = info.oldRoot->getParent();
        // A directory that left the tree meanwhile, with its root refreshed or removed, is clean already.
        if (info.oldRoot->isRoot() || parent)
            info.oldRoot->cleanIndices(sharedSize, tthIndex, dirNameIndex);
    }

    ProfileTokenSet profiles;
    auto& changedProfiles = dirtyProfiles ? *dirtyProfiles : profiles;
    if (!info.newRoot->isRoot() && !attachRefreshedDirectory(info, parent)) {
        // The old directory left with nothing in its place: its root has changed all the same.
        if (parent) {
            parent->copyRootProfiles(changedProfiles, true);
            pruneEmptyDirectories(parent);
        }
        return;
    }

    // The nodes move over: a large tree would otherwise be allocated twice and leave holes behind.
    dirNameIndex.reserve(dirNameIndex.size() + info.dirNameIndex.size());
    dirNameIndex.merge(info.dirNameIndex);
    tthIndex.merge(info.tthIndex);
    for (auto& entry : info.rootPaths)
        rootPaths[entry.first] = entry.second;
    if (info.newRoot->isRoot() && info.oldRoot) {
        // The root may have been changed while its tree was built.
        const auto& live = *info.oldRoot->getRoot();
        setRootSettings(info.newRoot, live.virtualName->getOriginal(), live.incoming, live.profiles, info.bloom);
    }
    sharedSize += info.stats.addedSize;
    info.newRoot->copyRootProfiles(changedProfiles, true);
    // A full refresh fills a filter of its own, which takes the old one's place only at its end;
    // what it has applied must be found meanwhile.
    if (&info.bloom != &nameBloom)
        nameBloom.merge(info.bloom);

    info.dirNameIndex.clear();
    info.tthIndex.clear();
    info.rootPaths.clear();
    info.newRoot = nullptr;
    info.oldRoot = nullptr;
}

void ShareManager::pruneEmptyDirectories(Directory* directory) {
    while (directory && !directory->isRoot() && RefreshInfo::isLeftOutEmpty(*directory)) {
        auto* parent = directory->getParent();
        directory->cleanIndices(sharedSize, tthIndex, dirNameIndex);
        directory = parent;
    }
}

bool ShareManager::attachRefreshedDirectory(RefreshInfo& info, Directory* oldParent) {
    if (info.leavesShare || !info.checkContent(info.newRoot))
        return false;
    auto* parent = oldParent;
    if (!parent) {
        // A path not in the share yet hangs below the deepest shared directory.
        auto found = findOrCreateDirectory(Util::getParentDir(info.path));
        if (!found)
            return false;
        parent = found.get();
    }
    return info.newRoot->attachToParent(parent);
}

ShareManager::DirectoryPtr ShareManager::findOrCreateDirectory(const std::string& path) {
    StringList missingNames;
    auto current = findDirectoryByRealPathLocked(path, missingNames);
    // Names are matched without case, but only the directory of exactly this path may take what
    // lies in it: a case twin's files would be listed under the other one's path.
    if (!current || path.compare(0, current->getRealPath().size(), current->getRealPath()) != 0)
        return nullptr;
    for (const auto& name : missingNames) {
        if (!current)
            return nullptr;
        current->updateModifyDate();
        const auto subPath = current->getRealPath() + name + '/';
        current = Directory::createNormal(name, current.get(), vesk::File::getLastModified(subPath), dirNameIndex,
                                          nameBloom);
    }
    return current;
}

// ---- Hashed files ----

void ShareManager::on(HashManagerListener::FileHashed, const std::string& path, const HashedFile& fileInfo) noexcept {
    addHashedFile(path, fileInfo);
}

bool ShareManager::addHashedFile(const std::string& path, const HashedFile& fileInfo) {
    ProfileTokenSet dirtyProfiles;
    bool added;
    {
        WLock l(cs);
        added = onFileHashedLocked(path, fileInfo, dirtyProfiles);
    }
    if (!dirtyProfiles.empty())
        setProfilesDirty(dirtyProfiles, false);
    return added;
}

void ShareManager::recordHashesDuringWalk(bool record) {
    WLock l(cs);
    recordingHashes = record;
    hashedDuringWalk.clear();
}

void ShareManager::addHashedDuringWalk(const std::string& walkedPath, ProfileTokenSet& dirtyProfiles) {
    recordingHashes = false;
    const auto hashed = std::move(hashedDuringWalk);
    hashedDuringWalk.clear();
    for (const auto& entry : hashed) {
        const auto& path = entry.first;
        // Only as the file still is: the walk may have found it changed or gone, and left it out for that.
        if (path.compare(0, walkedPath.size(), walkedPath) == 0 && vesk::File::getSize(path) == entry.second.size &&
            static_cast<int64_t>(vesk::File::getLastModified(path)) == entry.second.timestamp)
            onFileHashedLocked(path, entry.second, dirtyProfiles);
    }
}

bool ShareManager::onFileHashedLocked(const std::string& path, const HashedFile& fileInfo,
                                      ProfileTokenSet& dirtyProfiles) {
    if (recordingHashes)
        hashedDuringWalk.emplace_back(path, fileInfo);
    // The walk leaves such names out, but a finished download joins without a walk: a peer's name
    // may hold a character that would make every list of ours unreadable.
    const auto name = Util::getFileName(path);
    if (!RefreshInfo::isListableName(name))
        return false;
    const auto directory = findOrCreateDirectory(Util::getFilePath(path));
    if (!directory)
        return false;
    directory->addFile(name, fileInfo, tthIndex, nameBloom, sharedSize, &dirtyProfiles);
    return true;
}

bool ShareManager::isRealPathSharedOrUnsettled(const std::string& path) const {
    if (!startupLoaded || refreshTaskCount > 0)
        return true;
    return isRealPathShared(path);
}

// ---- Automatic refreshes ----

void ShareManager::on(TimerManagerListener::Minute, uint64_t tick) noexcept {
    if (lastSave == 0 || tick >= lastSave + 15 * 60 * 1000)
        saveCache();

    const auto fullMinutes = settings().getInt(SettingsManager::AutoRefreshTime);
    if (fullMinutes > 0 && tick >= lastFullUpdate + static_cast<uint64_t>(fullMinutes) * 60 * 1000) {
        lastFullUpdate = tick;
        lastIncomingUpdate = tick;
        refresh(REFRESH_ALL, PRIORITY_SCHEDULED);
        return;
    }
    const auto incomingMinutes = settings().getInt(SettingsManager::IncomingRefreshTime);
    if (incomingMinutes > 0 && tick >= lastIncomingUpdate + static_cast<uint64_t>(incomingMinutes) * 60 * 1000) {
        lastIncomingUpdate = tick;
        refresh(REFRESH_INCOMING, PRIORITY_SCHEDULED);
    }
}

} // namespace vesk
