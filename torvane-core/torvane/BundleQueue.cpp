#include "BundleQueue.h"

#include "CoreUtil.h"
#include "Exception.h"
#include "LogManager.h"
#include "ResourceManager.h"
#include "SettingsManager.h"
#include "TextFormatter.h"
#include "TimerManager.h"
#include "Util.h"

#include <algorithm>
#include <cfloat>
#include <set>

namespace vesk {

namespace {

bool lessPath(const BundleQueue::PathInfo* a, const std::string& path) { return a->path < path; }

// Whether the path ends with the relative path at a directory boundary, without case.
bool endsWithDirectories(const std::string& path, const std::string& relative) {
    if (relative.size() > path.size())
        return false;
    const size_t start = path.size() - relative.size();
    if (Util::compareNoCase(path.substr(start), relative) != 0)
        return false;
    return start == 0 || path[start - 1] == '/' || relative.front() == '/';
}

bool isSearchPriority(Priority priority) { return priority >= Priority::LOW && priority <= Priority::HIGHEST; }

} // namespace

BundleQueue::BundleQueue()
    : nextSearch(TimerManager::getTick() + 90000), nextRecentSearch(TimerManager::getTick() + 30000) {}

BundleQueue::~BundleQueue() = default;

// ---- Bundles ----

void BundleQueue::addBundle(const BundlePtr& bundle) {
    bundles[bundle->getToken()] = bundle;
    bundle->orderUserFiles();
    if (bundle->filesCompleted()) {
        bundle->setStatus(Bundle::STATUS_COMPLETED);
        return;
    }
    bundle->setStatus(Bundle::STATUS_QUEUED);
    bundle->setCurrentDownloaded(0);
    addSearchQueue(bundle);
}

void BundleQueue::removeBundle(const BundlePtr& bundle) {
    if (bundle->getStatus() == Bundle::STATUS_NEW)
        return;
    auto paths = bundlePaths.find(bundle->getTarget());
    if (paths != bundlePaths.end()) {
        const PathInfoList copy = paths->second;
        for (const auto* info : copy)
            removePathInfo(info);
    }
    removeSearchPrio(bundle);
    bundles.erase(bundle->getToken());
}

BundlePtr BundleQueue::findBundle(uint32_t token) const {
    auto it = bundles.find(token);
    return it == bundles.end() ? nullptr : it->second;
}

size_t BundleQueue::getFileCount() const noexcept {
    size_t count = 0;
    for (const auto& entry : bundles)
        count += entry.second->getQueuedFiles().size() + entry.second->getFinishedFiles().size();
    return count;
}

void BundleQueue::getUserSourceEntries(const UserPtr& user, BundleSourceList& sources,
                                       BundleSourceList& badSources) const {
    for (const auto& [token, bundle] : bundles) {
        for (const auto& source : bundle->getSources())
            if (source.user.user == user)
                sources.emplace_back(bundle, source);
        for (const auto& source : bundle->getBadSources())
            if (source.user.user == user)
                badSources.emplace_back(bundle, source);
    }
}

// ---- Files ----

void BundleQueue::addBundleItem(const QueueItemPtr& file, const BundlePtr& bundle) {
    bundle->attachFile(file);
    file->setBundle(bundle);
    if (!bundle->isFileBundle())
        walkBundlePaths(bundle, file, Step::ADD);
    if (!file->isDownloaded())
        queuedBytes.add(file->getSize());
}

void BundleQueue::removeBundleItem(const QueueItemPtr& file, bool finished) {
    const BundlePtr& bundle = file->getBundle();
    // Counted before the bundle moves the file between its lists.
    const bool wasDownloaded = file->isDownloaded();
    bundle->detachFile(file, finished);
    if (!bundle->isFileBundle())
        walkBundlePaths(bundle, file, finished ? Step::FINISH : Step::REMOVE);
    if (finished || !wasDownloaded)
        queuedBytes.subtract(file->getSize());
}

void BundleQueue::removeBundleFiles(const BundlePtr& bundle) {
    // Each was counted when it came: one just downloaded is still counted until it leaves the
    // queued files, which a bundle leaving first no longer lets it do.
    for (const auto& file : bundle->getQueuedFiles())
        queuedBytes.subtract(file->getSize());
    bundle->detachAllFiles();
}

bool BundleQueue::addToLastAddedPaths(const BundlePtr& bundle, const QueueItemPtr& file, std::string_view directory) {
    if (lastAddedPaths.empty() || lastAddedPaths.front()->bundle != bundle || lastAddedPaths.front()->path != directory)
        return false;
    for (auto* info : lastAddedPaths) {
        ++(file->isDownloaded() ? info->finishedFileCount : info->queuedFileCount);
        info->size.add(file->getSize());
    }
    return true;
}

void BundleQueue::walkBundlePaths(const BundlePtr& bundle, const QueueItemPtr& file, Step step) {
    const std::string& target = file->getTarget();
    const size_t slash = target.rfind('/');
    // Mostly the directory of the file added before: counted without copying the path.
    const std::string_view directoryView(target.data(), slash == std::string::npos ? target.size() : slash + 1);
    if (step == Step::ADD) {
        if (addToLastAddedPaths(bundle, file, directoryView))
            return;
        lastAddedPaths.clear();
    }
    std::string directory(directoryView);
    // Looked up again only after a removal, which may take the bundle's entry out.
    PathInfoList* list = nullptr;
    for (;;) {
        if (!list)
            list = &bundlePaths[bundle->getTarget()];
        auto found = std::lower_bound(list->begin(), list->end(), directory, lessPath);
        PathInfo* info = found != list->end() && (*found)->path == directory
                             ? const_cast<PathInfo*>(*found)
                             : addPathInfo(directory, bundle, *list, found);
        switch (step) {
        case Step::ADD:
            ++(file->isDownloaded() ? info->finishedFileCount : info->queuedFileCount);
            info->size.add(file->getSize());
            lastAddedPaths.push_back(info);
            break;
        case Step::FINISH:
            --info->queuedFileCount;
            ++info->finishedFileCount;
            break;
        case Step::REMOVE:
            --(file->isDownloaded() ? info->finishedFileCount : info->queuedFileCount);
            info->size.subtract(file->getSize());
            break;
        }
        if (info->queuedFileCount == 0 && info->finishedFileCount == 0) {
            removePathInfo(info);
            list = nullptr;
        }

        if (directory.size() <= bundle->getTarget().size())
            break;
        // The root has no parent: a bundle without a target must not walk for ever.
        std::string parent = Util::getParentDir(directory);
        if (parent.size() >= directory.size())
            break;
        directory = std::move(parent);
    }
}

BundleQueue::PathInfo* BundleQueue::addPathInfo(const std::string& directory, const BundlePtr& bundle,
                                                PathInfoList& list, PathInfoList::iterator position) {
    auto entry = directoryNames.emplace(Util::getLastDir(directory), PathInfo(directory, bundle));
    PathInfo* info = &entry->second;
    list.insert(position, info);
    return info;
}

void BundleQueue::removePathInfo(const PathInfo* info) {
    lastAddedPaths.clear();
    auto paths = bundlePaths.find(info->bundle->getTarget());
    if (paths != bundlePaths.end()) {
        auto& list = paths->second;
        list.erase(std::remove(list.begin(), list.end(), info), list.end());
        if (list.empty())
            bundlePaths.erase(paths);
    }
    auto [first, last] = directoryNames.equal_range(Util::getLastDir(info->path));
    for (auto it = first; it != last; ++it) {
        if (&it->second == info) {
            directoryNames.erase(it);
            break;
        }
    }
}

// ---- Path index ----

const BundleQueue::PathInfoList* BundleQueue::findBundlePaths(const std::string& target) const {
    auto it = bundlePaths.find(target);
    return it == bundlePaths.end() ? nullptr : &it->second;
}

BundlePtr BundleQueue::findBundleByTarget(const std::string& target) const {
    const auto* list = findBundlePaths(target);
    return list && !list->empty() ? list->front()->bundle : nullptr;
}

size_t BundleQueue::countBundleDirectories(const BundlePtr& bundle) const {
    const auto* list = findBundlePaths(bundle->getTarget());
    return list ? list->size() : 0;
}

// Found under its own name: a bundle may be a directory named as a part of a release is ("CD1",
// "Season 01"), above which no directory of it has the release's name.
const BundleQueue::PathInfo* BundleQueue::findPathInfo(const std::string& directory) const {
    auto [first, last] = directoryNames.equal_range(Util::getLastDir(directory));
    for (auto it = first; it != last; ++it)
        if (Util::compareNoCase(it->second.path, directory) == 0)
            return &it->second;
    return nullptr;
}

BundlePtr BundleQueue::findBundleByDirectory(const std::string& directory) const {
    const auto* info = findPathInfo(directory);
    return info ? info->bundle : nullptr;
}

void BundleQueue::matchRemoteDirectory(const std::string& remotePath, PathInfoList& out) const {
    const auto release = CoreUtil::getReleaseDirInfo(remotePath, '/');
    auto [first, last] = directoryNames.equal_range(release.name);
    for (auto it = first; it != last; ++it) {
        if (release.subDirPosition < 0) {
            out.push_back(&it->second);
        } else if (const auto* sub = findSubPathInfo(remotePath.substr(static_cast<size_t>(release.subDirPosition)),
                                                     it->second.bundle)) {
            out.push_back(sub);
        }
    }
}

int BundleQueue::getDirectoryDupe(const std::string& remotePath, int64_t size) const {
    PathInfoList matches;
    matchRemoteDirectory(remotePath, matches);
    if (matches.empty())
        return 0;
    const PathInfo& first = *matches.front();
    if (first.queuedFileCount != 0)
        return size == first.size.get() ? 4 : 3;
    return size == first.size.get() ? 6 : 5;
}

std::vector<std::string> BundleQueue::getLocalPaths(const std::string& remotePath) const {
    PathInfoList matches;
    matchRemoteDirectory(remotePath, matches);
    std::vector<std::string> paths;
    for (const auto* info : matches)
        paths.push_back(info->path);
    return paths;
}

const BundleQueue::PathInfo* BundleQueue::findSubPathInfo(const std::string& relativePath,
                                                          const BundlePtr& bundle) const {
    const auto* list = findBundlePaths(bundle->getTarget());
    if (!list || relativePath.empty())
        return nullptr;
    for (const auto* info : *list)
        if (endsWithDirectories(info->path, relativePath))
            return info;
    return nullptr;
}

// ---- Merging ----

BundlePtr BundleQueue::findMergeBundle(const std::string& target) const {
    const std::string directory = Util::getFilePath(target);
    for (const auto& [token, bundle] : bundles) {
        if (bundle->isFileBundle() ? Util::compareNoCase(bundle->getTarget(), target) == 0
                                   : CoreUtil::isParentOrExactPath(bundle->getTarget(), directory))
            return bundle;
    }
    return nullptr;
}

void BundleQueue::findSubBundles(const std::string& directory, std::vector<BundlePtr>& out) const {
    for (const auto& [token, bundle] : bundles)
        if (CoreUtil::isSubPath(bundle->getTarget(), directory))
            out.push_back(bundle);
}

// ---- Alternate searches ----

BundleQueue::SearchQueue& BundleQueue::searchQueueOf(const BundlePtr& bundle) {
    return bundle->isRecent() ? recentSearchQueue : searchQueues[static_cast<size_t>(bundle->getPriority())];
}

void BundleQueue::addSearchQueue(const BundlePtr& bundle) {
    if (!isSearchPriority(bundle->getPriority()))
        return;
    // A bundle reopened while still downloading is in its list already: a second entry would be
    // searched twice as often and outlive the bundle's removal, which takes out one.
    auto& queue = searchQueueOf(bundle);
    if (std::find(queue.begin(), queue.end(), bundle) != queue.end())
        return;
    queue.push_back(bundle);
    recalculateSearchTimes(bundle->isRecent(), false, TimerManager::getTick());
}

void BundleQueue::removeSearchPrio(const BundlePtr& bundle) {
    if (!isSearchPriority(bundle->getPriority()))
        return;
    auto& queue = searchQueueOf(bundle);
    auto it = std::find(queue.begin(), queue.end(), bundle);
    if (it != queue.end())
        queue.erase(it);
}

size_t BundleQueue::countSearchable(const SearchQueue& queue) {
    return std::count_if(queue.begin(), queue.end(), [](const BundlePtr& b) { return b->allowAutoSearch(); });
}

void BundleQueue::recalculateSearchTimes(bool recent, bool force, uint64_t tick) {
    size_t searchable = 0;
    if (recent) {
        searchable = countSearchable(recentSearchQueue);
    } else {
        for (auto p = static_cast<size_t>(Priority::LOW); p <= static_cast<size_t>(Priority::HIGHEST); ++p)
            searchable += countSearchable(searchQueues[p]);
    }

    uint64_t& next = recent ? nextRecentSearch : nextSearch;
    if (searchable == 0) {
        next = 0;
        return;
    }
    const auto minutes = std::max<uint64_t>((recent ? 15 : 60) / searchable,
        static_cast<uint64_t>(std::max(0, SettingsManager::getInstance()->getInt(SettingsManager::SearchTime))));
    const uint64_t time = tick + minutes * 60000;
    next = force || next == 0 ? time : std::min(next, time);
}

BundlePtr BundleQueue::findSearchItem() {
    constexpr size_t first = static_cast<size_t>(Priority::LOW);
    std::array<double, 4> weights{};
    double total = 0;
    for (size_t i = 0; i < weights.size(); ++i) {
        weights[i] = static_cast<double>((i + 2) * countSearchable(searchQueues[first + i]));
        total += weights[i];
    }
    if (total == 0)
        return nullptr;

    const uint64_t low = searchGenerator();
    const uint64_t high = searchGenerator();
    double u = static_cast<double>(low + (high << 32)) / 18446744073709551616.0;
    if (u >= 1.0)
        u = 1.0 - DBL_EPSILON / 2;

    size_t picked = weights.size() - 1;
    double cumulative = 0;
    for (size_t i = 0; i < weights.size(); ++i) {
        cumulative += weights[i] / total;
        if (weights[i] > 0 && (cumulative >= u || i == weights.size() - 1)) {
            picked = i;
            break;
        }
    }

    auto& queue = searchQueues[first + picked];
    auto it = std::find_if(queue.begin(), queue.end(), [](const BundlePtr& b) { return b->allowAutoSearch(); });
    if (it == queue.end())
        return nullptr;
    BundlePtr bundle = *it;
    queue.erase(it);
    queue.push_back(bundle);
    return bundle;
}

BundlePtr BundleQueue::findRecentSearchItem() {
    for (size_t tries = 0; tries < recentSearchQueue.size(); ++tries) {
        BundlePtr bundle = recentSearchQueue.front();
        recentSearchQueue.erase(recentSearchQueue.begin());
        if (bundle->checkRecent()) {
            recentSearchQueue.push_back(bundle);
        } else if (isSearchPriority(bundle->getPriority())) {
            searchQueues[static_cast<size_t>(bundle->getPriority())].push_back(bundle);
            recalculateSearchTimes(false, false, TimerManager::getTick());
        }
        if (bundle->allowAutoSearch())
            return bundle;
    }
    return nullptr;
}

QueueItemList BundleQueue::getSearchItems(const BundlePtr& bundle) const {
    if (bundle->getQueuedFiles().size() <= 1)
        return bundle->getQueuedFiles();

    std::set<std::string> releaseDirs;
    if (const auto* list = findBundlePaths(bundle->getTarget()))
        for (const auto* info : *list)
            if (info->queuedFileCount > 0)
                releaseDirs.insert(CoreUtil::getReleaseDir(info->path, false, '/'));

    std::set<std::string> drawn;
    while (drawn.size() < 5 && !releaseDirs.empty()) {
        auto it = std::next(releaseDirs.begin(), static_cast<long>(Util::rand() % releaseDirs.size()));
        drawn.insert(*it);
        releaseDirs.erase(it);
    }

    QueueItemList result;
    for (const auto& path : drawn) {
        QueueItemList files;
        bundle->getDirectoryFiles(path, files);
        auto file = QueueItem::pickSearchItem(files);
        if (file && std::none_of(result.begin(), result.end(),
                                 [&](const QueueItemPtr& f) { return f->getTTH() == file->getTTH(); }))
            result.push_back(file);
    }
    return result;
}

// ---- Saving ----

void BundleQueue::saveQueue(bool force, const BundleWriter& write) const {
    for (const auto& [token, bundle] : bundles) {
        if (!force && !bundle->getDirty())
            continue;
        try {
            write(bundle);
        } catch (const FileException& e) {
            reportSaveFailure(bundle, e);
        }
    }
}

void BundleQueue::reportSaveFailure(const BundlePtr& bundle, const FileException& error) {
    const std::string name = bundle->getName();
    LogManager::getInstance()->postMessage(
        TextFormatter::format(ResourceManager::getString(ResourceManager::SaveFailedX),
                              {[&name](const std::string&) { return name; },
                               [&error](const std::string&) { return error.getError(); }}),
        LogMessage::SEV_ERROR, ResourceManager::getString(ResourceManager::Settings));
}

} // namespace vesk
