#include "TransferInfoManager.h"

#include "ConnectionManager.h"
#include "ConnectionQueueItem.h"
#include "QueueItem.h"
#include "QueueManager.h"
#include "ResourceManager.h"
#include "User.h"
#include "Util.h"

#include <algorithm>

namespace vesk {

namespace {

const std::string& text(ResourceManager::StringId id) { return ResourceManager::getString(id); }

bool isChat(const ConnectionQueueItem& item) {
    return item.getConnType() == ConnectionQueueItem::CONNECTION_TYPE_PM;
}

} // namespace

TransferInfoManager::TransferInfoManager() {
    if (auto* connections = ConnectionManager::getInstance())
        connections->addListener(this);
}

TransferInfoManager::~TransferInfoManager() {
    if (auto* connections = ConnectionManager::getInstance())
        connections->removeListener(this);
    WLock l(cs);
    transfers.clear();
}

TransferInfoList TransferInfoManager::getTransfers() const {
    TransferInfoList list;
    RLock l(cs);
    list.reserve(transfers.size());
    for (const auto& [token, info] : transfers)
        list.push_back(info);
    return list;
}

TransferInfoPtr TransferInfoManager::findTransfer(uint32_t id) const {
    RLock l(cs);
    const auto found = std::find_if(transfers.begin(), transfers.end(),
                                    [id](const auto& entry) { return entry.second->getId() == id; });
    return found == transfers.end() ? nullptr : found->second;
}

TransferInfoPtr TransferInfoManager::findTransfer(const std::string& token) const {
    RLock l(cs);
    const auto found = transfers.find(token);
    return found == transfers.end() ? nullptr : found->second;
}

TransferInfoPtr TransferInfoManager::createTransfer(const ConnectionQueueItem& item, const std::string& status) {
    const bool download = item.getConnType() == ConnectionQueueItem::CONNECTION_TYPE_DOWNLOAD;
    TransferInfoPtr info;
    {
        WLock l(cs);
        // The API finds a record by its id: two records must never share one.
        const auto taken = [this](uint32_t id) {
            return std::any_of(transfers.begin(), transfers.end(),
                               [id](const auto& entry) { return entry.second->getId() == id; });
        };
        uint32_t id = Util::rand();
        while (taken(id))
            id = Util::rand();
        info = std::make_shared<TransferInfo>(item.getHintedUser(), download, item.getToken(), id);
        transfers[item.getToken()] = info;
    }
    info->change([&status](TransferInfo::Fields& fields) { fields.statusString = status; });
    updateQueueInfo(*info);
    return info;
}

void TransferInfoManager::updateQueueInfo(TransferInfo& info) {
    if (!info.isDownload())
        return;
    auto* queue = QueueManager::getInstance();
    if (!queue)
        return;
    const auto file = queue->getNextDownloadInfo(info.getFields().user);
    if (!file)
        return;
    info.change([&file](TransferInfo::Fields& fields) {
        fields.type = file->isSet(QueueItem::FLAG_PARTIAL_LIST) ? 2 : file->isSet(QueueItem::FLAG_FILE_LIST) ? 1 : 0;
        fields.target = file->getTarget();
        fields.size = file->getSize();
        fields.queueItemId = file->getToken();
    });
}

void TransferInfoManager::failTransfer(const TransferInfoPtr& info, const std::string& reason) {
    bool failed = false;
    info->change([&](TransferInfo::Fields& fields) {
        if (fields.state == TransferInfo::STATE_FAILED)
            return;
        failed = true;
        fields.statusString = reason;
        fields.timeLeft = -1;
        fields.bytesTransferred = -1;
        fields.speed = -1;
        fields.state = TransferInfo::STATE_FAILED;
    });
    if (!failed)
        return;
    fire(TransferInfoManagerListener::Updated(), info,
         TransferInfo::STATE | TransferInfo::STATUS | TransferInfo::BYTES_TRANSFERRED | TransferInfo::SPEED |
             TransferInfo::SECONDS_LEFT,
         false);
    fire(TransferInfoManagerListener::Failed(), info);
}

void TransferInfoManager::on(ConnectionManagerListener::Added, const ConnectionQueueItem* item) noexcept {
    if (isChat(*item))
        return;
    fire(TransferInfoManagerListener::Added(), createTransfer(*item, text(ResourceManager::Connecting)));
}

void TransferInfoManager::on(ConnectionManagerListener::Removed, const ConnectionQueueItem* item) noexcept {
    TransferInfoPtr info;
    {
        WLock l(cs);
        const auto found = transfers.find(item->getToken());
        if (found == transfers.end())
            return;
        info = found->second;
        transfers.erase(found);
    }
    fire(TransferInfoManagerListener::Removed(), info);
}

void TransferInfoManager::on(ConnectionManagerListener::Failed, const ConnectionQueueItem* item,
                             const std::string& reason) noexcept {
    const auto info = findTransfer(item->getToken());
    if (!info)
        return;
    info->change([item](TransferInfo::Fields& fields) { fields.bundle = item->getLastBundle(); });
    const bool tooOld = item->getUser()->isSet(User::UNSUPPORTED_CLIENT);
    failTransfer(info, tooOld ? text(ResourceManager::SourceTooOld) : reason);
}

void TransferInfoManager::on(ConnectionManagerListener::Updated, const ConnectionQueueItem* item) noexcept {
    const auto info = findTransfer(item->getToken());
    if (!info)
        return;
    info->change([item](TransferInfo::Fields& fields) {
        fields.state = TransferInfo::STATE_WAITING;
        fields.statusString = text(ResourceManager::Connecting);
        fields.user.hint = item->getHubHint();
    });
    updateQueueInfo(*info);
    fire(TransferInfoManagerListener::Updated(), info,
         TransferInfo::STATE | TransferInfo::TARGET | TransferInfo::TYPE | TransferInfo::SIZE | TransferInfo::STATUS |
             TransferInfo::USER | TransferInfo::QUEUE_ID,
         false);
}

void TransferInfoManager::on(ConnectionManagerListener::UserUpdated, const ConnectionQueueItem* item) noexcept {
    const auto info = findTransfer(item->getToken());
    if (!info)
        return;
    info->change([item](TransferInfo::Fields& fields) { fields.user.hint = item->getHubHint(); });
    fire(TransferInfoManagerListener::Updated(), info, static_cast<int>(TransferInfo::USER), false);
}

void TransferInfoManager::on(ConnectionManagerListener::Forced, const ConnectionQueueItem* item) noexcept {
    const auto info = findTransfer(item->getToken());
    if (!info)
        return;
    info->change([](TransferInfo::Fields& fields) {
        fields.state = TransferInfo::STATE_WAITING;
        fields.statusString = text(ResourceManager::ConnectingForced);
    });
    fire(TransferInfoManagerListener::Updated(), info, TransferInfo::STATE | TransferInfo::STATUS, false);
}

} // namespace vesk
