#include "QueueManager.h"

#include "AdcCommand.h"
#include "ClientManager.h"
#include "ConnectionManager.h"
#include "DebugManager.h"
#include "Exception.h"
#include "MemoryStreams.h"
#include "QueueLog.h"
#include "ResourceManager.h"
#include "SearchManager.h"
#include "TimerManager.h"
#include "UserConnection.h"

#include <algorithm>
#include <string>
#include <vector>

namespace vesk {

namespace {

// Smaller files download too fast for their parts to be worth exchanging.
constexpr int64_t MIN_PARTIAL_SHARING_SIZE = 20 * 1024 * 1024;
constexpr uint64_t PARTIAL_SOURCE_QUERY_INTERVAL_MS = 5 * 60 * 1000;

bool sharesPartially(const QueueItemPtr& file) { return file->getSize() >= MIN_PARTIAL_SHARING_SIZE; }

// Finished ranges whose temporary file is gone would bring peers whose requests we then refuse.
void getPartsOnDisk(const QueueItemPtr& file, PartsInfo& parts, int64_t blockSize) {
    if (file->fileExistsOnDisk())
        file->getPartialInfo(parts, blockSize);
}

void sendPBD(const HintedUser& user, AdcCommand& command) {
    ClientManager::getInstance()->sendAdcCommand(command, user.user->getCID(), false, true, std::string(), user.hint);
}

} // namespace

// ---- Partial file sources ----

bool QueueManager::handlePartialSearch(const UserPtr& user, const TTHValue& tth, PartsInfo& parts,
                                       std::string& bundleToken, bool& reply, bool& add) const {
    QueueItemPtr file;
    {
        RLock l(queueLock);
        QueueItemList files;
        fileQueue.findFiles(tth, files);
        if (files.empty())
            return false;
        file = files.front();
        if (const auto& bundle = file->getBundle()) {
            bundleToken = bundle->getStringToken();
            reply = !bundle->isDownloaded() && !bundle->isFinishNotifyUser(user);
            add = !bundle->getFinishedFiles().empty();
        }
        if (!file->fileExistsOnDisk())
            return false;
    }
    if (!sharesPartially(file))
        return false;
    const auto blockSize = file->getBlockSize();
    RLock l(queueLock);
    file->getPartialInfo(parts, blockSize);
    return !parts.empty();
}

bool QueueManager::isValidPartsInfo(const PartsInfo& parts) {
    if (parts.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < parts.size(); i += 2) {
        if (parts[i + 1] <= parts[i])
            return false;
    }
    return true;
}

bool QueueManager::handlePartialResult(const HintedUser& user, const TTHValue& tth,
                                       const QueueItem::PartialSource& source, PartsInfo& ourParts) {
    // A peer's empty or reversed range would become a segment of no size.
    if (!isValidPartsInfo(source.parts))
        return false;
    QueueItemPtr file;
    {
        RLock l(queueLock);
        file = fileQueue.findFileByTTH(tth);
        // A list is found under the empty TTH, which a peer may name: only its owner may serve it.
        if (!file || file->isDownloaded() || file->isFileList())
            return false;
    }
    if (!sharesPartially(file))
        return false;
    try {
        checkSourceUser(user, nullptr);
    } catch (const QueueException& e) {
        logQueueMessage(formatText(ResourceManager::getString(ResourceManager::SourceAddError), e.getError()),
                        LogMessage::SEV_WARNING);
        return false;
    }

    const auto blockSize = file->getBlockSize();
    bool wanted;
    {
        WLock l(queueLock);
        // Removed or finished while the source was checked: nothing to add it to.
        if (!isQueued(file) || file->isDownloaded())
            return false;
        getPartsOnDisk(file, ourParts, blockSize);
        wanted = file->isNeededPart(source.parts, blockSize);
        // An answer from a source we ask: its queries are answered, so it stays worth asking.
        const auto takeAnswer = [&source](const QueueItem::PartialSourcePtr& partial) {
            if (!partial)
                return;
            partial->parts = source.parts;
            partial->pendingQueryCount = 0;
        };
        if (auto* known = file->findSource(user.user)) {
            takeAnswer(known->getPartialSource());
            // New parts of a known source: its connection may have ended for want of anything to fetch.
            if (!wanted)
                return true;
        } else {
            if (auto* bad = file->findBadSource(user.user)) {
                if (bad->isAnySet(QueueItem::Source::FLAG_PARTIAL_REFUSED))
                    return false;
                if (!wanted) {
                    takeAnswer(bad->getPartialSource());
                    return true;
                }
            } else if (!wanted) {
                return false;
            }
            addPartialSource(file, user, source);
        }
    }

    fire(QueueManagerListener::ItemSources(), file);
    if (user.user->isSet(User::ONLINE))
        ConnectionManager::getInstance()->getDownloadConnection(user, false);
    return true;
}

void QueueManager::addPartialSource(const QueueItemPtr& file, const HintedUser& user,
                                    const QueueItem::PartialSource& received) {
    const bool wasBad = file->isBadSource(user.user);
    file->addSource(user);
    auto* source = file->findSource(user.user);
    auto partial =
        std::make_shared<QueueItem::PartialSource>(received.myNick, received.hubIpPort, received.ip, received.udp);
    partial->parts = received.parts;
    source->setFlag(QueueItem::Source::FLAG_PARTIAL);
    source->setPartialSource(std::move(partial));
    userQueue.addFile(file, user, wasBad);
}

void QueueManager::queryPartialSources(uint64_t tick) {
    struct Query {
        std::string tth;
        PartsInfo parts;
        QueueItem::PartialSource source;
    };
    std::vector<Query> queries;
    {
        WLock l(queueLock);
        QueuedFileStore::SourceItemList due;
        fileQueue.findPFSSources(due);
        for (auto& [source, file] : due) {
            const auto& partial = source->getPartialSource();
            Query query{file->getTTH().toBase32(), {}, *partial};
            getPartsOnDisk(file, query.parts, file->getBlockSize());
            queries.push_back(std::move(query));
            ++partial->pendingQueryCount;
            partial->nextQueryTime = tick + PARTIAL_SOURCE_QUERY_INTERVAL_MS;
        }
    }

    auto* searches = SearchManager::getInstance();
    const auto ownCid = ClientManager::getInstance()->getOwnCid();
    for (const auto& query : queries) {
        try {
            auto command = searches->toPSR(true, query.source.myNick, query.source.hubIpPort, query.tth, query.parts);
            const auto line = command.toString(ownCid);
            DebugManager::announce(line, DebugManagerListener::KIND_CLIENT_UDP, DebugManagerListener::OUTGOING,
                                   query.source.ip);
            std::lock_guard<std::mutex> l(udpLock);
            udpSocket.sendTo(query.source.ip, query.source.udp, line.data(), line.size());
        } catch (const Exception&) {
            // A lost query is asked again in five minutes.
        }
    }
}

// ---- Partial bundle sharing ----

BundlePtr QueueManager::getBundleOfTTH(const TTHValue& tth) const {
    RLock l(queueLock);
    auto file = fileQueue.findFileByTTH(tth);
    return file ? file->getBundle() : nullptr;
}

void QueueManager::dropFileLists(QueueItemList& files) {
    files.erase(std::remove_if(files.begin(), files.end(), [](const QueueItemPtr& f) { return f->isFileList(); }),
                files.end());
}

void QueueManager::onPBD(const HintedUser& user, const TTHValue& tth) {
    QueueItemList files;
    {
        RLock l(queueLock);
        fileQueue.findFiles(tth, files);
    }
    dropFileLists(files);
    if (!files.empty())
        attachSourceChecked(user, files, QueueItem::Source::FLAG_FILE_NOT_AVAILABLE);
}

void QueueManager::updatePBD(const HintedUser& user, const TTHValue& tth, const std::string& remoteBundleToken) {
    auto bundle = getBundleOfTTH(tth);
    if (!bundle)
        return;
    WLock l(queueLock);
    if (!bundle->isDownloaded())
        bundle->addFinishNotifyUser(user, remoteBundleToken);
}

bool QueueManager::checkPBDReply(const HintedUser& user, const TTHValue& tth, std::string& bundleToken, bool& notify,
                                 bool& add, const std::string& remoteBundleToken) {
    auto bundle = getBundleOfTTH(tth);
    if (!bundle)
        return false;
    WLock l(queueLock);
    bundleToken = bundle->getStringToken();
    add = !bundle->getFinishedFiles().empty();
    if (!bundle->isDownloaded()) {
        bundle->addFinishNotifyUser(user, remoteBundleToken);
        notify = true;
    }
    return true;
}

void QueueManager::removeBundleNotify(const UserPtr& user, uint32_t bundleToken) {
    WLock l(queueLock);
    if (auto bundle = bundleQueue.findBundle(bundleToken))
        bundle->removeFinishNotifyUser(user);
}

std::unique_ptr<MemoryInputStream> QueueManager::generateTTHList(uint32_t bundleToken, bool isInSharingHub,
                                                                 BundlePtr& bundle) const {
    // The text peers expect in the refusal.
    const auto& notAvailable = UserConnection::FILE_NOT_AVAILABLE;
    if (!isInSharingHub)
        throw QueueException(notAvailable);
    std::string list;
    {
        RLock l(queueLock);
        bundle = bundleQueue.findBundle(bundleToken);
        if (bundle) {
            for (const auto& file : bundle->getFinishedFiles()) {
                if (file->isDownloaded())
                    list += file->getTTH().toBase32() + ' ';
            }
        }
    }
    if (list.empty())
        throw QueueException(notAvailable);
    return std::make_unique<MemoryInputStream>(list);
}

void QueueManager::notifyPeersOfFile(const QueueItemPtr& file) {
    std::vector<HintedUser> peers;
    {
        RLock l(queueLock);
        const auto& bundle = file->getBundle();
        if (!bundle)
            return;
        for (const auto& [user, token] : bundle->getFinishNotifyUsers()) {
            if (!file->isSource(user.user))
                peers.push_back(user);
        }
    }
    for (const auto& peer : peers) {
        AdcCommand command(AdcCommand::CMD_PBD, AdcCommand::TYPE_UDP);
        command.addParam("UP1");
        command.addParam("TH", file->getTTH().toBase32());
        sendPBD(peer, command);
    }
}

void QueueManager::notifyPeerBundleFinished(const HintedUser& user, const std::string& remoteBundleToken) {
    AdcCommand command(AdcCommand::CMD_PBD, AdcCommand::TYPE_UDP);
    command.addParam("BU", remoteBundleToken);
    command.addParam("RM1");
    sendPBD(user, command);
}

} // namespace vesk
