#include "QueueManager.h"

#include "ClientManager.h"
#include "ConnectionManager.h"
#include "DownloadManager.h"
#include "Exception.h"
#include "File.h"
#include "HashManager.h"
#include "LogManager.h"
#include "OnlineUser.h"
#include "QueueLoader.h"
#include "ResourceManager.h"
#include "SettingsManager.h"
#include "ShareManager.h"
#include "SearchManager.h"
#include "SimpleXMLReader.h"
#include "StartupLoader.h"
#include "TTHBloomFilter.h"
#include "TextFormatter.h"
#include "TimerManager.h"
#include "Util.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vesk {

namespace {

constexpr size_t FINISHED_BUNDLES_WARNING = 500;

const std::string& queueLabel() { return ResourceManager::getString(ResourceManager::SettingsQueue); }

std::string formatTwo(ResourceManager::StringId id, const std::string& first, const std::string& second) {
    return TextFormatter::format(ResourceManager::getString(id), {[&first](const std::string&) { return first; },
                                                                  [&second](const std::string&) { return second; }});
}

void parseQueueFile(const std::string& path, QueueLoader& loader) {
    File file(path, File::READ, 0, File::BUFFER_SEQUENTIAL);
    loader.reserveFiles(QueueLoader::countFileElements(file));
    file.setPos(0);
    SimpleXMLReader(&loader).parse(file);
}

// A damaged queue file is not read again, but kept for the user.
void setAside(const std::string& path) {
    File::renameFile(path, path + Util::formatTime(".CORRUPTED_%Y-%m-%d_%H-%M-%S", std::time(nullptr)));
}

// "<nick>.<CID>.xml", as a list is named by the queue, so that other XML files in the directory stay.
bool isUncompressedListName(const std::string& name) {
    static const std::string extension = ".xml";
    constexpr size_t cidLength = 39;
    if (name.size() < 1 + cidLength + extension.size() ||
        name.compare(name.size() - extension.size(), extension.size(), extension) != 0)
        return false;
    const auto cidStart = name.size() - extension.size() - cidLength;
    return name[cidStart - 1] == '.' &&
           std::all_of(name.begin() + cidStart, name.end() - extension.size(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); });
}

// A task that throws must not end the thread that every later task needs.
void runLoggingFailure(DispatcherQueue::Callback& task) {
    try {
        task();
    } catch (const std::exception& e) {
        LogManager::getInstance()->postMessage(std::string("A queue task failed: ") + e.what(), LogMessage::SEV_ERROR,
                                               queueLabel());
    }
}

bool getBool(SettingsManager::BoolSetting key) { return SettingsManager::getInstance()->getBool(key); }

std::shared_ptr<const StringMatch> compileMatcher(SettingsManager::StrSetting pattern,
                                                  SettingsManager::BoolSetting useRegex) {
    auto matcher = std::make_shared<StringMatch>();
    matcher->pattern = SettingsManager::getInstance()->getStr(pattern);
    matcher->setMethod(getBool(useRegex) ? StringMatch::REGEX : StringMatch::WILDCARD);
    matcher->prepare();
    return matcher;
}

} // namespace

QueueManager::QueueManager()
    : taskQueue(true, Thread::NORMAL, runLoggingFailure), highPrioMatcher(std::make_shared<StringMatch>()),
      skipListMatcher(std::make_shared<StringMatch>()) {
    File::ensureDirectory(Util::getPath(Util::FileLists));
    File::ensureDirectory(getQueueDirectory());
}

QueueManager::~QueueManager() {
    stopListening();
    // Tasks still use the queue; they must be over before its members go.
    taskQueue.stop();
    taskQueue.join();
    // Files and their bundles hold each other.
    WLock l(queueLock);
    fileQueue.forEachFile([](const QueueItemPtr& file) { file->setBundle(nullptr); });
    fileQueue.clear();
}

std::string QueueManager::getQueueDirectory() { return Util::getPath(Util::UserConfig) + "Bundles/"; }

// ---- Loading ----

void QueueManager::loadQueue(StartupLoader& loader) {
    setMatchers();
    Util::migrateSettingsDirectory(getQueueDirectory(), "Bundle*");
    const auto paths = File::findFiles(getQueueDirectory(), "Bundle*", File::TYPE_FILE);
    std::unordered_set<std::string> unread;
    for (const auto& path : paths) {
        // A ".tmp" is a save that did not finish; the file it was to replace is still whole.
        if (Util::getFileExt(path) == ".xml")
            unread.insert(path);
    }
    LoadedBundleFiles loaded;
    std::vector<std::pair<std::string, std::vector<uint32_t>>> readAgain;
    for (size_t i = 0; i < paths.size(); ++i) {
        if (unread.erase(paths[i]) != 0) {
            BundleFileReading reading;
            reading.unread = &unread;
            const auto bundles = loadBundleFile(paths[i], reading);
            noteLoadedBundles(paths[i], bundles, reading, loaded);
            if (!reading.leftTokens.empty())
                readAgain.emplace_back(paths[i], std::move(reading.leftTokens));
        }
        if (loader.progressF)
            loader.progressF(static_cast<float>(i + 1) / static_cast<float>(paths.size()));
    }
    // What their own files did not give: those read from them are passed over now as copies.
    for (const auto& [path, tokens] : readAgain) {
        if (!Util::fileExists(path))
            continue;
        BundleFileReading reading;
        reading.onlyTokens = &tokens;
        const auto bundles = loadBundleFile(path, reading);
        noteLoadedBundles(path, bundles, reading, loaded);
    }
    // After every file was read: a file of the right name that was read later has been set aside.
    renameBundleFiles(loaded.misnamed, loaded.copiesOnly);

    const std::string legacy = Util::getPath(Util::UserConfig) + "Queue.xml";
    QueueLoader legacyLoader(*this);
    // It stays until each of its bundles is in a file of its own: those moved before are in the queue.
    legacyLoader.passOverMovedBundles();
    try {
        Util::migrateSettingsFile(legacy);
        parseQueueFile(legacy, legacyLoader);
        // Its bundles are saved only once they change: they get files of their own before it is retired.
        writeBundleFiles(legacyLoader.getLoadedBundles());
        File::copyFile(legacy, legacy + ".bak");
        File::deleteFile(legacy);
    } catch (const FileException&) {
        // The legacy queue is optional; a file it had half read when it broke off is taken out.
        legacyLoader.rollback();
    } catch (const Exception& e) {
        legacyLoader.rollback();
        setLegacyQueueAside(legacy, legacyLoader.getLoadedBundles(), e.getError());
    }

    lastBundleSave = TimerManager::getTick();
    startListening();
    // After the share has started: every completed bundle is confirmed as shared or offered again.
    loader.addPostLoadTask([this] { checkCompletedBundles(std::string(), true); });

    const size_t finished = getFinishedBundlesCount();
    if (finished > FINISHED_BUNDLES_WARNING) {
        LogManager::getInstance()->postMessage(
            TextFormatter::format(ResourceManager::getString(ResourceManager::BundleXFinishedWarning),
                                  {[finished](const std::string&) { return std::to_string(finished); }}),
            LogMessage::SEV_WARNING, queueLabel());
    }
}

void QueueManager::noteLoadedBundles(const std::string& path, const std::vector<BundlePtr>& bundles,
                                     const BundleFileReading& reading, LoadedBundleFiles& loaded) {
    // A file that held others beside its own bundle is written again with its own alone,
    // and one moved aside or deleted after a bundle was read from it is written anew.
    const bool rewritten = bundles.size() > 1 || reading.heldCopies || !reading.leftTokens.empty() ||
                           reading.onlyTokens || !Util::fileExists(path);
    // Read again, it may have given bundles the first time.
    const bool gaveBundles =
        !bundles.empty() || (reading.onlyTokens && std::any_of(loaded.misnamed.begin(), loaded.misnamed.end(),
                                                               [&path](const auto& entry) { return entry.second == path; }));
    for (const auto& bundle : bundles) {
        if (bundle->getBundleFile() != path || rewritten)
            loaded.misnamed.emplace_back(bundle, path);
    }
    if (!gaveBundles && reading.heldCopies && reading.leftTokens.empty())
        loaded.copiesOnly.push_back(path);
}

std::vector<BundlePtr> QueueManager::loadBundleFile(const std::string& path, BundleFileReading& reading) {
    QueueLoader loader(*this);
    // A file that held several bundles keeps a copy of one whose own file was written while the
    // file itself could not be rewritten: refused as a duplicate, it would take its others along.
    loader.passOverMovedBundles();
    if (reading.unread)
        loader.leaveBundlesTo(*reading.unread);
    if (reading.onlyTokens)
        loader.readOnlyTokens(*reading.onlyTokens);
    try {
        parseQueueFile(path, loader);
        reading.heldCopies = loader.passedOverCopies();
        reading.leftTokens = loader.getLeftTokens();
        return loader.getLoadedBundles();
    } catch (const FileException& e) {
        // Not read, so not shown damaged (a drive not mounted yet, a file the daemon may not read):
        // left where it is for the next start.
        loader.rollback();
        LogManager::getInstance()->postMessage(formatTwo(ResourceManager::LoadFailedX, path, e.getError()),
                                               LogMessage::SEV_ERROR, queueLabel());
    } catch (const Exception& e) {
        // Bundles read whole before the failure stay queued.
        loader.rollback();
        if (loader.foundNoFiles()) {
            LogManager::getInstance()->postMessage(formatTwo(ResourceManager::BundleLoadFailed, path, e.getError()),
                                                   LogMessage::SEV_ERROR, queueLabel());
            File::deleteFile(path);
            return loader.getLoadedBundles();
        }
        // Kept aside rather than deleted: the user's bundle may still be recovered from it.
        LogManager::getInstance()->postMessage(formatTwo(ResourceManager::LoadFailedX, path, e.getError()),
                                               LogMessage::SEV_ERROR, queueLabel());
        try {
            setAside(path);
        } catch (const FileException&) {
            // Left where it is; the next start reports it again.
        }
    } catch (const std::exception& e) {
        loader.rollback();
        LogManager::getInstance()->postMessage(std::string("Loading the queue failed: ") + e.what(),
                                               LogMessage::SEV_INFO, queueLabel());
    }
    return loader.getLoadedBundles();
}

void QueueManager::setLegacyQueueAside(const std::string& path, const std::vector<BundlePtr>& bundles,
                                       const std::string& error) {
    // Left in place, a damaged file brings back at every start the downloads read before the
    // damage, those the user removed too: they get files of their own, and it is kept aside.
    try {
        writeBundleFiles(bundles);
        setAside(path);
    } catch (const FileException&) {
        // Read again at the next start.
        return;
    }
    LogManager::getInstance()->postMessage(formatTwo(ResourceManager::LoadFailedX, path, error), LogMessage::SEV_ERROR,
                                           queueLabel());
}

void QueueManager::renameBundleFiles(const MisnamedBundleFiles& misnamed, const std::vector<std::string>& copiesOnly) {
    const auto isOwnFileOfOne = [&misnamed](const std::string& path) {
        return std::any_of(misnamed.begin(), misnamed.end(),
                           [&path](const auto& entry) { return entry.first->getBundleFile() == path; });
    };
    std::lock_guard<std::mutex> save(saveLock);
    std::vector<std::string> sources;
    std::set<std::string> written;
    std::map<std::string, std::vector<BundlePtr>> unwritten;
    for (const auto& [bundle, path] : misnamed) {
        if (std::find(sources.begin(), sources.end(), path) == sources.end())
            sources.push_back(path);
        try {
            // One the queue merged into another or refused keeps its file as it was.
            if (writeQueuedBundleFile(bundle))
                written.insert(path);
        } catch (const FileException& e) {
            // The periodic save tries again.
            bundle->restoreDirty();
            BundleQueue::reportSaveFailure(bundle, e);
            unwritten[path].push_back(bundle);
        }
    }
    for (const auto& path : sources) {
        const auto kept = unwritten.find(path);
        if (kept != unwritten.end()) {
            keepUnwrittenBundles(path, kept->second, misnamed);
        } else if (written.count(path) != 0 && !isOwnFileOfOne(path)) {
            // A file named after a bundle of this pass is replaced by that bundle's save instead,
            // which may have been written there already when the bundle came from another file.
            File::deleteFile(path);
        }
    }
    for (const auto& path : copiesOnly) {
        if (!isOwnFileOfOne(path))
            File::deleteFile(path);
    }
}

void QueueManager::keepUnwrittenBundles(const std::string& path, const std::vector<BundlePtr>& unwritten,
                                        const MisnamedBundleFiles& misnamed) {
    // The file read is the only one that holds them; the bundles now in files of their own leave
    // it, so that the next start does not read them twice. The one it is named after stays.
    std::vector<BundlePtr> kept;
    for (const auto& entry : misnamed) {
        if (entry.first->getBundleFile() == path &&
            std::find(kept.begin(), kept.end(), entry.first) == kept.end())
            kept.push_back(entry.first);
    }
    for (const auto& bundle : unwritten) {
        if (std::find(kept.begin(), kept.end(), bundle) == kept.end())
            kept.push_back(bundle);
    }
    std::string document;
    {
        RLock l(queueLock);
        for (const auto& bundle : kept) {
            if (bundleQueue.findBundle(bundle->getToken()) != bundle)
                continue;
            auto text = bundle->toXml();
            // One declaration heads the file.
            if (!document.empty())
                text.erase(0, text.find("?>\r\n") + 4);
            document += text;
        }
    }
    if (document.empty())
        return;
    try {
        Bundle::writeBundleFile(path, document);
    } catch (const FileException&) {
        // Failed too, it is as it was read (or holds its own bundle): read again at the next start.
    }
}

void QueueManager::writeBundleFiles(const std::vector<BundlePtr>& bundles) {
    std::lock_guard<std::mutex> save(saveLock);
    for (const auto& bundle : bundles)
        writeQueuedBundleFile(bundle);
}

bool QueueManager::writeQueuedBundleFile(const BundlePtr& bundle) {
    std::string document;
    {
        // One the queue merged into another or refused has no file of its own.
        RLock l(queueLock);
        if (bundleQueue.findBundle(bundle->getToken()) != bundle)
            return false;
        document = bundle->toXml();
    }
    Bundle::writeBundleFile(bundle->getBundleFile(), document);
    return true;
}

bool QueueManager::addLoadedBundle(const BundlePtr& bundle) {
    if (bundle->getQueuedFiles().empty() && bundle->getFinishedFiles().empty())
        return false;
    if (bundleQueue.findMergeBundle(bundle->getTarget()))
        return false;
    bundleQueue.addBundle(bundle);
    return true;
}

// ---- Saving ----

void QueueManager::saveQueue(bool force) {
    // The documents are made under the shared lock; the disk is written after its release.
    std::vector<std::pair<BundlePtr, std::string>> documents;
    {
        RLock l(queueLock);
        for (const auto& [token, bundle] : bundleQueue.getBundles()) {
            if (bundle->takeDirty() || force)
                documents.emplace_back(bundle, bundle->toXml());
        }
    }

    std::lock_guard<std::mutex> save(saveLock);
    for (const auto& [bundle, document] : documents) {
        {
            // A bundle removed meanwhile has had its file deleted; it must not come back.
            RLock l(queueLock);
            if (bundleQueue.findBundle(bundle->getToken()) != bundle)
                continue;
        }
        try {
            Bundle::writeBundleFile(bundle->getBundleFile(), document);
        } catch (const FileException& e) {
            bundle->restoreDirty();
            BundleQueue::reportSaveFailure(bundle, e);
        }
    }
}

void QueueManager::on(TimerManagerListener::Second, uint64_t tick) noexcept {
    taskQueue.addTask([this, tick] { runSecondTask(tick); });
}

void QueueManager::runSecondTask(uint64_t tick) {
    if (tick > lastBundleSave + SAVE_INTERVAL_MS) {
        saveQueue(false);
        lastBundleSave = tick;
    }

    QueueItemList running;
    {
        RLock l(queueLock);
        fileQueue.forEachFile([&running](const QueueItemPtr& file) {
            if (!file->getDownloads().empty())
                running.push_back(file);
        });
    }
    for (const auto& file : running)
        fire(QueueManagerListener::ItemTick(), file);
    calculateAutoPriorities(tick);
}

void QueueManager::on(TimerManagerListener::Minute, uint64_t tick) noexcept {
    taskQueue.addTask([this, tick] { runMinuteTask(tick); });
}

void QueueManager::runMinuteTask(uint64_t tick) {
    queryPartialSources(tick);
    searchAlternates(tick);
    checkResumeBundles();
}

void QueueManager::startListening() {
    if (listening)
        return;
    listening = true;
    TimerManager::getInstance()->addListener(this);
    ClientManager::getInstance()->addListener(this);
    ShareManager::getInstance()->addListener(this);
    if (auto* searches = SearchManager::getInstance())
        searches->addListener(this);
}

void QueueManager::stopListening() {
    if (!listening)
        return;
    listening = false;
    TimerManager::getInstance()->removeListener(this);
    ClientManager::getInstance()->removeListener(this);
    ShareManager::getInstance()->removeListener(this);
    if (auto* searches = SearchManager::getInstance())
        searches->removeListener(this);
}

void QueueManager::shutdown() {
    stopListening();
    // A maintenance run still going keeps asking; the queue stays until the core is deleted.
    auto* hashes = HashManager::getInstance();
    if (hashes && !hashes->isOptimizerRunning()) {
        auto checks = hashes->getUsageChecks();
        checks.isFileQueued = nullptr;
        hashes->setUsageChecks(std::move(checks));
    }
    if (getBool(SettingsManager::RemoveFinishedBundles))
        removeFinishedBundles();
    saveQueue(false);
    if (!getBool(SettingsManager::KeepLists))
        deleteStaleLists();
}

void QueueManager::removeFinishedBundles() {
    std::lock_guard<std::mutex> save(saveLock);
    WLock l(queueLock);
    std::vector<BundlePtr> finished;
    for (const auto& [token, bundle] : bundleQueue.getBundles()) {
        if (bundle->isCompleted())
            finished.push_back(bundle);
    }
    for (const auto& bundle : finished) {
        bundleQueue.removeBundle(bundle);
        for (const auto& file : bundle->getFinishedFiles()) {
            fileQueue.remove(file);
            file->setBundle(nullptr);
        }
        bundle->deleteBundleFile();
    }
}

void QueueManager::deleteStaleLists() const {
    const auto directory = Util::getPath(Util::FileLists);
    for (const auto& path : File::findFiles(directory, "*.xml.bz2", File::TYPE_FILE))
        File::deleteFile(path);
    // A peer that cannot compress sends its list as plain XML, which is saved under that extension.
    for (const auto& path : File::findFiles(directory, "*.xml", File::TYPE_FILE)) {
        if (isUncompressedListName(Util::getFileName(path)))
            File::deleteFile(path);
    }
}

void QueueManager::setMatchers() {
    std::atomic_store(&highPrioMatcher,
                      compileMatcher(SettingsManager::HighPrioFiles, SettingsManager::HighestPriorityUseRegexp));
    std::atomic_store(&skipListMatcher,
                      compileMatcher(SettingsManager::SkiplistDownload, SettingsManager::DownloadSkiplistUseRegexp));
}

// ---- Users coming and going ----

void QueueManager::on(ClientManagerListener::UserConnected, const OnlineUser& user, bool /*wasOffline*/) noexcept {
    if (announceSourceUser(user.getUser(), user.getHubUrl()))
        ConnectionManager::getInstance()->getDownloadConnection(HintedUser(user.getUser(), user.getHubUrl()), false);
}

void QueueManager::on(ClientManagerListener::UserDisconnected, const UserPtr& user, bool wentOffline) noexcept {
    if (wentOffline)
        announceSourceUser(user, std::string());
}

bool QueueManager::announceSourceUser(const UserPtr& user, const std::string& hubUrl) {
    QueueItemList files;
    std::vector<BundlePtr> bundles;
    {
        RLock l(queueLock);
        userQueue.getUserFiles(user, files);
        userQueue.getUserBundles(user, bundles);
    }

    bool wantConnection = false;
    for (const auto& file : files) {
        fire(QueueManagerListener::ItemSources(), file);
        if (!wantConnection && !file->isPausedPrio()) {
            RLock l(queueLock);
            wantConnection = !file->isHubBlocked(user, hubUrl);
        }
    }
    for (const auto& bundle : bundles)
        fire(QueueManagerListener::BundleSources(), bundle);
    return wantConnection;
}

// ---- Statuses ----

void QueueManager::setFileStatus(const QueueItemPtr& file, QueueItem::Status status) {
    {
        WLock l(queueLock);
        if (!storeFileStatus(file, status))
            return;
    }
    fire(QueueManagerListener::ItemStatus(), file);
}

bool QueueManager::storeFileStatus(const QueueItemPtr& file, QueueItem::Status status) {
    if (file->getStatus() == status)
        return false;
    if (status != QueueItem::STATUS_VALIDATION_ERROR)
        file->setHookError(nullptr);
    file->setStatus(status);
    return true;
}

void QueueManager::setBundleStatus(const BundlePtr& bundle, Bundle::Status status) {
    {
        WLock l(queueLock);
        storeBundleStatus(bundle, status);
    }
    fire(QueueManagerListener::BundleStatus(), bundle);
}

void QueueManager::setBundleStatusIfChanged(const BundlePtr& bundle, Bundle::Status status) {
    {
        // Tested and set in one step: two threads finishing the same bundle announce it once.
        WLock l(queueLock);
        if (bundle->getStatus() == status)
            return;
        storeBundleStatus(bundle, status);
    }
    fire(QueueManagerListener::BundleStatus(), bundle);
}

void QueueManager::storeBundleStatus(const BundlePtr& bundle, Bundle::Status status) {
    if (!Bundle::isFailedStatus(status))
        bundle->setHookError(nullptr);
    bundle->setStatus(status);
}

void QueueManager::connectBundleSources(const BundlePtr& bundle) {
    std::vector<HintedUser> users;
    {
        RLock l(queueLock);
        if (bundle->isPausedPrio())
            return;
        bundle->getSourceUsers(users);
    }
    for (const auto& user : users) {
        if (user.user->isSet(User::ONLINE))
            ConnectionManager::getInstance()->getDownloadConnection(user, false);
    }
}

// ---- Delayed bundle updates ----

void QueueManager::addBundleUpdate(const BundlePtr& bundle) {
    const uint32_t token = bundle->getToken();
    const uint64_t delay = bundle->isSet(Bundle::FLAG_SCHEDULE_SEARCH) ? 10000 : 1000;
    taskQueue.addTask([this, token, delay] {
        delayedEvents.addEvent(delayedKey(DelayedTask::BundleUpdate, token), [this, token] { runBundleUpdate(token); },
                               delay);
    });
}

void QueueManager::runBundleUpdate(uint32_t token) {
    auto bundle = findBundle(token);
    if (!bundle)
        return;
    if (bundle->isSet(Bundle::FLAG_UPDATE_SIZE)) {
        fire(QueueManagerListener::BundleContent(), bundle);
        DownloadManager::getInstance()->sendBundleUpdate(bundle);
    }
    if (bundle->isSet(Bundle::FLAG_SCHEDULE_SEARCH))
        searchBundleAlternates(bundle, TimerManager::getTick());
}

// ---- Lookups ----

void QueueManager::getBloom(TTHBloomFilter& filter) const {
    RLock l(queueLock);
    fileQueue.getBloom(filter);
}

size_t QueueManager::getBundleFileCount() const noexcept {
    RLock l(queueLock);
    return bundleQueue.getFileCount();
}

int64_t QueueManager::getTotalQueueSize() const noexcept {
    RLock l(queueLock);
    return bundleQueue.getQueuedBytes();
}

size_t QueueManager::getFinishedBundlesCount() const noexcept {
    RLock l(queueLock);
    size_t count = 0;
    for (const auto& [token, bundle] : bundleQueue.getBundles())
        count += bundle->isDownloaded() ? 1 : 0;
    return count;
}

bool QueueManager::isFileQueued(const TTHValue& tth) const {
    RLock l(queueLock);
    return fileQueue.findFileByTTH(tth) != nullptr;
}

DupeType QueueManager::getFileDupeType(const TTHValue& tth) const {
    RLock l(queueLock);
    return static_cast<DupeType>(fileQueue.getFileDupeType(tth));
}

BundlePtr QueueManager::findBundle(uint32_t token) const {
    RLock l(queueLock);
    return bundleQueue.findBundle(token);
}

BundlePtr QueueManager::getBundleForPath(const std::string& path) const {
    RLock l(queueLock);
    return bundleQueue.findBundleByTarget(path);
}

QueueItemPtr QueueManager::findFile(const std::string& target) const {
    RLock l(queueLock);
    return fileQueue.findFile(target);
}

std::vector<std::string> QueueManager::getTargets(const TTHValue& tth) const {
    QueueItemList files;
    {
        RLock l(queueLock);
        fileQueue.findFiles(tth, files);
    }
    std::vector<std::string> targets;
    for (const auto& file : files) {
        // Lists are kept under the zero TTH, which they do not have.
        if (!file->isFileList())
            targets.push_back(file->getTarget());
    }
    return targets;
}

std::pair<int, int> QueueManager::getBundleContentCounts(const BundlePtr& bundle) const {
    RLock l(queueLock);
    const int files = static_cast<int>(bundle->getQueuedFiles().size() + bundle->getFinishedFiles().size());
    if (bundle->isFileBundle())
        return {0, files};
    // The bundle's own directory is not counted.
    const auto directories = static_cast<int>(bundleQueue.countBundleDirectories(bundle));
    return {std::max(directories - 1, 0), files};
}

std::vector<std::string> QueueManager::findQueuedDirectoryPaths(const std::string& remotePath) const {
    RLock l(queueLock);
    return bundleQueue.getLocalPaths(remotePath);
}

DupeType QueueManager::getAdcDirectoryDupe(const std::string& remotePath, int64_t size) const {
    RLock l(queueLock);
    return static_cast<DupeType>(bundleQueue.getDirectoryDupe(remotePath, size));
}

BundlePtr QueueManager::findBundleByPath(const std::string& path) const {
    RLock l(queueLock);
    if (!path.empty() && path.back() == '/')
        return bundleQueue.findBundleByDirectory(path);
    auto file = fileQueue.findFile(path);
    return file ? file->getBundle() : nullptr;
}

std::vector<BundlePtr> QueueManager::getBundles() const {
    std::vector<BundlePtr> bundles;
    RLock l(queueLock);
    bundles.reserve(bundleQueue.getBundles().size());
    for (const auto& [token, bundle] : bundleQueue.getBundles()) {
        if (!bundle->isSet(Bundle::FLAG_REMOVING))
            bundles.push_back(bundle);
    }
    return bundles;
}

QueueItemList QueueManager::getQueuedFiles() const {
    QueueItemList files;
    RLock l(queueLock);
    files.reserve(fileQueue.size());
    fileQueue.forEachFile([&files](const QueueItemPtr& file) {
        const auto& bundle = file->getBundle();
        if (!bundle || !bundle->isSet(Bundle::FLAG_REMOVING))
            files.push_back(file);
    });
    return files;
}

QueueItemPtr QueueManager::findFileByToken(uint32_t token) const {
    RLock l(queueLock);
    return fileQueue.findFileByToken(token);
}

QueueManager::SourceCount QueueManager::getSourceCount(const BundlePtr& bundle) const {
    RLock l(queueLock);
    const auto& sources = bundle->getSources();
    const auto online = std::count_if(sources.begin(), sources.end(), [](const Bundle::BundleSource& source) {
        return source.getUser().user->isSet(User::ONLINE);
    });
    return {static_cast<size_t>(online), sources.size()};
}

QueueManager::SourceCount QueueManager::getSourceCount(const QueueItemPtr& file) const {
    RLock l(queueLock);
    return {file->countOnlineUsers(), file->getSources().size()};
}

int64_t QueueManager::getDownloadedBytes(const QueueItemPtr& file) const {
    RLock l(queueLock);
    return file->getDownloadedBytes();
}

Bundle::SourceList QueueManager::getBundleSources(const BundlePtr& bundle) const {
    RLock l(queueLock);
    return bundle->getSources();
}

} // namespace vesk
