#include "QueueManager.h"

#include "ClientManager.h"
#include "Exception.h"
#include "File.h"
#include "LogManager.h"
#include "QueueLoader.h"
#include "ResourceManager.h"
#include "SimpleXMLReader.h"
#include "StartupLoader.h"
#include "TTHBloomFilter.h"
#include "TextFormatter.h"
#include "TimerManager.h"
#include "Util.h"

#include <ctime>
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
    SimpleXMLReader(&loader).parse(file);
}

} // namespace

QueueManager::QueueManager() { File::ensureDirectory(getQueueDirectory()); }

QueueManager::~QueueManager() {
    if (listening)
        TimerManager::getInstance()->removeListener(this);
    // Files and their bundles hold each other.
    WLock l(queueLock);
    fileQueue.forEachFile([](const QueueItemPtr& file) { file->setBundle(nullptr); });
    fileQueue.clear();
}

// ---- Download selection: least form for the connection manager until selection is built ----

QueueManager::StartDownloadResult QueueManager::startDownload(const UserPtr& user, std::string& /*hubHint*/,
                                                              DownloadSlotKind slotKind, uint32_t& bundleToken,
                                                              bool& allowUrlChange, bool& hasDownload,
                                                              std::string& lastError) {
    const auto hubs = ClientManager::getInstance()->getHubSet(user->getCID());
    if (hubs.empty()) {
        lastError = ResourceManager::getString(ResourceManager::UserOffline);
        return {};
    }
    RLock l(queueLock);
    const auto file = userQueue.getNext(user, {}, OrderedStringSet(hubs.begin(), hubs.end()), lastError, hasDownload,
                                        Priority::LOWEST, 0, 0, slotKind);
    if (!file)
        return {};
    bundleToken = file->getBundle() ? file->getBundle()->getToken() : 0;
    allowUrlChange = true;
    return {file->usesSmallSlot() ? SLOT_SMALL : SLOT_ANY, true};
}

// ---- End of the least form ----

std::string QueueManager::getQueueDirectory() { return Util::getPath(Util::UserConfig) + "Bundles/"; }

// ---- Loading ----

void QueueManager::loadQueue(StartupLoader& loader) {
    Util::migrateSettingsDirectory(getQueueDirectory(), "Bundle*");
    const auto paths = File::findFiles(getQueueDirectory(), "Bundle*", File::TYPE_FILE);
    for (size_t i = 0; i < paths.size(); ++i) {
        // A ".tmp" is a save that did not finish; the file it was to replace is still whole.
        if (Util::getFileExt(paths[i]) == ".xml")
            loadBundleFile(paths[i]);
        if (loader.progressF)
            loader.progressF(static_cast<float>(i + 1) / static_cast<float>(paths.size()));
    }

    const std::string legacy = Util::getPath(Util::UserConfig) + "Queue.xml";
    try {
        Util::migrateSettingsFile(legacy);
        QueueLoader legacyLoader(*this);
        parseQueueFile(legacy, legacyLoader);
        File::copyFile(legacy, legacy + ".bak");
        File::deleteFile(legacy);
    } catch (const Exception&) {
        // The legacy queue is optional.
    }

    lastSave = TimerManager::getTick();
    TimerManager::getInstance()->addListener(this);
    listening = true;

    const size_t finished = getFinishedBundlesCount();
    if (finished > FINISHED_BUNDLES_WARNING) {
        LogManager::getInstance()->postMessage(
            TextFormatter::format(ResourceManager::getString(ResourceManager::BundleXFinishedWarning),
                                  {[finished](const std::string&) { return std::to_string(finished); }}),
            LogMessage::SEV_WARNING, queueLabel());
    }
}

void QueueManager::loadBundleFile(const std::string& path) {
    QueueLoader loader(*this);
    try {
        parseQueueFile(path, loader);
    } catch (const Exception& e) {
        loader.rollback();
        if (loader.foundNoFiles()) {
            LogManager::getInstance()->postMessage(formatTwo(ResourceManager::BundleLoadFailed, path, e.getError()),
                                                   LogMessage::SEV_ERROR, queueLabel());
            File::deleteFile(path);
            return;
        }
        // Kept aside rather than deleted: the user's bundle may still be recovered from it.
        LogManager::getInstance()->postMessage(formatTwo(ResourceManager::LoadFailedX, path, e.getError()),
                                               LogMessage::SEV_ERROR, queueLabel());
        try {
            File::renameFile(path, path + Util::formatTime(".CORRUPTED_%Y-%m-%d_%H-%M-%S", std::time(nullptr)));
        } catch (const FileException&) {
            // Left where it is; the next start reports it again.
        }
    } catch (const std::exception& e) {
        loader.rollback();
        LogManager::getInstance()->postMessage(std::string("Loading the queue failed: ") + e.what(),
                                               LogMessage::SEV_INFO, queueLabel());
    }
}

void QueueManager::addLoadedBundle(const BundlePtr& bundle) {
    if (bundle->getQueuedFiles().empty() && bundle->getFinishedFiles().empty())
        return;
    if (bundleQueue.findMergeBundle(bundle->getTarget()))
        return;
    bundleQueue.addBundle(bundle);
}

bool QueueManager::attachSource(const QueueItemPtr& file, const HintedUser& user, Flags::MaskType exceptions) {
    if (file->isDownloaded())
        throw QueueException(ResourceManager::getString(ResourceManager::FileAlreadyFinished) + ": " +
                             file->getTargetFileName());
    const bool wantConnection = !file->isPausedPrio();
    const std::string duplicate =
        ResourceManager::getString(ResourceManager::DuplicateSource) + ": " + file->getTargetFileName();
    if (file->isSource(user.user)) {
        if (file->isFileList())
            return wantConnection;
        throw QueueException(duplicate);
    }
    bool wasBad = false;
    if (file->isBadSourceExcept(user.user, exceptions, wasBad))
        throw QueueException(duplicate);

    file->addSource(user);
    userQueue.addFile(file, user, wasBad);
    if (file->getBundle())
        file->getBundle()->setDirty();
    return wantConnection;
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
    if (tick < lastSave + SAVE_INTERVAL_MS)
        return;
    lastSave = tick;
    saveQueue(false);
}

void QueueManager::shutdown() {
    if (listening) {
        TimerManager::getInstance()->removeListener(this);
        listening = false;
    }
    saveQueue(false);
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

bool QueueManager::handlePartialSearch(const UserPtr& /*user*/, const TTHValue& /*tth*/, PartsInfo& /*parts*/,
                                       std::string& /*bundleToken*/, bool& /*reply*/, bool& /*add*/) const {
    return false;
}

} // namespace vesk
