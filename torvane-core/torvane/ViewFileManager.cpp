#include "ViewFileManager.h"

#include "ClientManager.h"
#include "Exception.h"
#include "LogManager.h"
#include "QueueItem.h"
#include "QueueManager.h"
#include "ResourceManager.h"
#include "ShareManager.h"
#include "Util.h"

namespace vesk {

namespace {

void logFileMessage(const std::string& text) {
    LogManager::getInstance()->postMessage(text, LogMessage::SEV_NOTIFY,
                                           ResourceManager::getString(ResourceManager::Files));
}

} // namespace

ViewFileManager::ViewFileManager() { QueueManager::getInstance()->addListener(this); }

ViewFileManager::~ViewFileManager() { QueueManager::getInstance()->removeListener(this); }

ViewFile::Ptr ViewFileManager::getFile(const TTHValue& tth) const {
    RLock l(cs);
    auto file = viewFiles.find(tth);
    return file == viewFiles.end() ? nullptr : file->second;
}

std::vector<ViewFile::Ptr> ViewFileManager::getFiles() const {
    RLock l(cs);
    std::vector<ViewFile::Ptr> files;
    files.reserve(viewFiles.size());
    for (const auto& entry : viewFiles)
        files.push_back(entry.second);
    return files;
}

ViewFile::Ptr ViewFileManager::createFile(const std::string& fileName, const std::string& path, const TTHValue& tth,
                                          bool isText, bool isLocalFile) {
    ViewFile::Ptr file;
    {
        WLock l(cs);
        if (viewFiles.count(tth))
            return nullptr;
        // Made only once the slot is ours: a downloaded one deletes its content when it goes.
        file = std::make_shared<ViewFile>(fileName, path, tth, isText, isLocalFile,
                                          [this](const TTHValue& changed) { onFileStateUpdated(changed); });
        viewFiles.emplace(tth, file);
    }
    fire(ViewFileManagerListener::FileAdded(), file);
    return file;
}

void ViewFileManager::onFileStateUpdated(const TTHValue& tth) {
    if (auto file = getFile(tth))
        fire(ViewFileManagerListener::FileStateUpdated(), file);
}

ViewFile::Ptr ViewFileManager::addLocalFile(const TTHValue& tth, bool isText) {
    if (getFile(tth))
        return nullptr;

    auto* share = ShareManager::getInstance();
    auto paths = share->getRealPaths(tth);
    const auto tempShares = share->getTempSharesByTTH(tth);
    for (const auto& tempShare : tempShares)
        paths.push_back(tempShare.path);
    if (paths.empty())
        throw Exception(ResourceManager::getString(ResourceManager::FileNotFound));

    const auto name = !tempShares.empty() ? tempShares.front().name : Util::getFileName(paths.front());
    auto file = createFile(name, paths.front(), tth, isText, true);
    if (file)
        fire(ViewFileManagerListener::FileFinished(), file);
    return file;
}

ViewFile::Ptr ViewFileManager::addUserFile(const ViewedFileAddData& data) {
    auto* share = ShareManager::getInstance();
    if (share->isFileShared(data.tth) || share->isTempShared(nullptr, data.tth))
        return addLocalFile(data.tth, data.isText);
    if (data.user.user == ClientManager::getInstance()->getOwnUser())
        throw Exception(ResourceManager::getString(ResourceManager::NoDownloadsFromSelf));
    if (getFile(data.tth))
        return nullptr;

    OpenedItemData item;
    item.name = data.fileName;
    item.tth = data.tth;
    item.size = data.size;
    item.caller = data.caller;
    item.user = data.user;
    item.isText = data.isText;
    // A file that the queue refuses for what it is would be announced and taken back at once.
    QueueManager::checkOpenedItem(item, true);

    // Viewed before it is queued: on a connection that is open already, a small file can be downloaded
    // before the queue call returns, and its end would find no viewed file.
    const auto target = QueueManager::buildOpenedItemTarget(data.fileName, data.tth);
    auto file = createFile(data.fileName, target, data.tth, data.isText, false);
    if (!file)
        return nullptr;
    file->onAddedQueue(target, data.size);

    try {
        QueueManager::getInstance()->addOpenedItem(item, true);
    } catch (...) {
        file->keepContent();
        forgetFile(file);
        throw;
    }
    // A removal that came while the file was being queued found nothing queued to take out.
    if (getFile(data.tth) != file)
        removeQueuedView(target);
    return file;
}

ViewFile::Ptr ViewFileManager::addUserFileNotify(const ViewedFileAddData& data) {
    try {
        auto file = addUserFile(data);
        if (!file)
            logFileMessage(formatText(ResourceManager::getString(ResourceManager::FileAlreadyViewed), data.fileName));
        return file;
    } catch (const Exception& e) {
        const auto nick = ClientManager::getInstance()->getNicksText(data.user);
        logFileMessage(formatText(ResourceManager::getString(ResourceManager::AddFileError), data.fileName, nick,
                                  std::string(e.what())));
    }
    return nullptr;
}

ViewFile::Ptr ViewFileManager::addLocalFileNotify(const TTHValue& tth, bool isText, const std::string& fileName) {
    try {
        auto file = addLocalFile(tth, isText);
        if (!file)
            logFileMessage(formatText(ResourceManager::getString(ResourceManager::FileAlreadyViewed), fileName));
        return file;
    } catch (const Exception& e) {
        logFileMessage(
            formatText(ResourceManager::getString(ResourceManager::FailedToOpenFile), fileName, std::string(e.what())));
    }
    return nullptr;
}

bool ViewFileManager::removeFile(const TTHValue& tth) {
    const auto file = getFile(tth);
    if (!file)
        return false;

    // Out of the table first: an addition still queuing this file then finds it gone and takes its
    // download out itself, if it is queued only after the look below.
    forgetFile(file);
    removeQueuedView(file->getPath());
    return true;
}

void ViewFileManager::removeQueuedView(const std::string& path) {
    // A local file's path can be that of a finished file of a queued bundle, which is not the view's.
    auto* queue = QueueManager::getInstance();
    if (auto queued = queue->findFile(path); queued && isViewedItem(queued))
        queue->removeFile(queued, false);
}

void ViewFileManager::forgetFile(const ViewFile::Ptr& file) {
    {
        WLock l(cs);
        const auto entry = viewFiles.find(file->getTTH());
        if (entry == viewFiles.end() || entry->second != file)
            return;
        viewFiles.erase(entry);
    }
    fire(ViewFileManagerListener::FileRemoved(), file);
}

bool ViewFileManager::setRead(const TTHValue& tth) {
    const auto file = getFile(tth);
    if (!file)
        return false;
    if (file->markRead())
        fire(ViewFileManagerListener::FileRead(), file);
    return true;
}

bool ViewFileManager::isViewedItem(const QueueItemPtr& item) {
    return item->isSet(QueueItem::FLAG_CLIENT_VIEW) && !item->isSet(QueueItem::FLAG_FILE_LIST) &&
           !item->isSet(QueueItem::FLAG_OPEN);
}

void ViewFileManager::on(QueueManagerListener::ItemTick, const QueueItemPtr& item) noexcept {
    if (!isViewedItem(item))
        return;
    if (auto file = getFile(item->getTTH()))
        // Read under the queue's lock: the download side changes the running downloads meanwhile.
        file->onProgress(item->getTarget(), QueueManager::getInstance()->getDownloadedBytes(item));
}

void ViewFileManager::on(QueueManagerListener::ItemFinished, const QueueItemPtr& item, const std::string&,
                         const HintedUser&, int64_t) noexcept {
    if (!isViewedItem(item))
        return;
    if (auto file = getFile(item->getTTH())) {
        file->onRemovedQueue(item->getTarget(), true);
        // The whole file is there: a failure of one of its sources' downloads no longer holds.
        file->clearLastError();
        fire(ViewFileManagerListener::FileFinished(), file);
    }
}

void ViewFileManager::on(QueueManagerListener::ItemRemoved, const QueueItemPtr& item, bool finished) noexcept {
    if (!finished && isViewedItem(item))
        removeFile(item->getTTH());
}

} // namespace vesk
