#include "QueueManager.h"

#include "MemoryStreams.h"
#include "UserConnection.h"

namespace vesk {

void QueueManager::handlePartialResult(const HintedUser&, const TTHValue&, const QueueItem::PartialSource&,
                                       PartsInfo&) {}

void QueueManager::onPBD(const HintedUser& user, const TTHValue& tth) {
    QueueItemList files;
    {
        RLock l(queueLock);
        fileQueue.findFiles(tth, files);
    }
    if (!files.empty())
        attachSourceChecked(user, files, QueueItem::Source::FLAG_FILE_NOT_AVAILABLE);
}

void QueueManager::updatePBD(const HintedUser&, const TTHValue&, const std::string&) {}

bool QueueManager::checkPBDReply(const HintedUser&, const TTHValue&, std::string&, bool&, bool&, const std::string&) {
    return false;
}

void QueueManager::removeBundleNotify(const UserPtr&, uint32_t) {}

// Partial bundle sharing is not built yet: no bundle offers its finished files.
std::unique_ptr<MemoryInputStream> QueueManager::generateTTHList(uint32_t, bool, BundlePtr&) const {
    throw QueueException(UserConnection::FILE_NOT_AVAILABLE);
}

// Nothing of ours waits for another user's bundle yet.
void QueueManager::addPartialBundleList(const HintedUser&, const std::string&, const TTHValue&) {}

} // namespace vesk
