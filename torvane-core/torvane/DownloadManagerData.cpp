// The bytes of a requested download: the peer's answer, the data through the download's output
// chain, the check of a received tree, and the hand-back of what is complete.
#include "DownloadManager.h"

#include "AdcCommand.h"
#include "Bundle.h"
#include "BufferedSocket.h"
#include "ConnectionManager.h"
#include "Download.h"
#include "Exception.h"
#include "MerkleCheckOutputStream.h"
#include "QueueItem.h"
#include "QueueManager.h"
#include "ResourceManager.h"
#include "TimerManager.h"
#include "UserConnection.h"

#include <charconv>
#include <optional>

namespace vesk {

namespace {

// Larger lists are refused before anything of them is buffered.
constexpr int64_t MAX_LIST_SIZE = INT64_C(1) << 30;
// No real file comes near; above it the block sizes of its tree would pass the 64-bit range.
constexpr int64_t MAX_TREE_FILE_SIZE = INT64_C(1) << 62;

Download* downloadOf(const UserConnection& connection) {
    return static_cast<Download*>(connection.getTransfer());
}

// What a peer may announce for a download whose size we do not know yet: a tree has one 24-byte
// leaf per 1 KiB block at most, a list has a sane size.
bool isPlausibleUnknownSize(const Download& download, int64_t bytes) {
    if (bytes < 0)
        return false;
    if (download.getType() == Transfer::TYPE_TREE) {
        const int64_t fileSize = download.getTigerTree().getFileSize();
        if (fileSize > MAX_TREE_FILE_SIZE)
            return false;
        constexpr auto leafBytes = static_cast<int64_t>(TTHValue::BYTES);
        const int64_t maxLeaves = (fileSize + TigerTree::BASE_BLOCK_SIZE - 1) / TigerTree::BASE_BLOCK_SIZE;
        return bytes % leafBytes == 0 && bytes <= leafBytes * std::max<int64_t>(maxLeaves, 1);
    }
    return !download.isFileList() || bytes <= MAX_LIST_SIZE;
}

// A missing or garbled number would read as 0, and a list of unknown size would pass for empty.
std::optional<int64_t> parseDecimal(const std::string& text) {
    int64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [last, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || last != end)
        return std::nullopt;
    return value;
}

void setLineMode(UserConnection& connection) {
    if (auto* socket = connection.getSocket())
        socket->setLineMode(0);
}

} // namespace

void DownloadManager::on(UserConnectionListener::AdcSnd, UserConnection* connection,
                         const AdcCommand& command) noexcept {
    if (connection->getState() != UserConnection::STATE_SND)
        return;
    auto* download = downloadOf(*connection);
    if (!download) {
        connection->disconnect(true);
        return;
    }
    const auto start = parseDecimal(command.getParam(2));
    const auto bytes = parseDecimal(command.getParam(3));
    // Peers mark only answers to a request for TTHs; on any other list the mark would have its
    // XML read as TTHs and the listing it was fetched for never opened.
    if (command.hasFlag("TL", 4) && download->getType() == Transfer::TYPE_PARTIAL_LIST &&
        download->isSet(Download::FLAG_TTHLIST))
        download->setFlag(Download::FLAG_TTHLIST_RECEIVED);
    if (command.getParam(0) != Transfer::names[download->getType()]) {
        connection->disconnect();
        return;
    }
    if (!start || !bytes) {
        failDownload(connection, text(ResourceManager::InvalidSize), true);
        return;
    }
    startData(connection, *start, *bytes, command.hasFlag("ZL", 4));
}

void DownloadManager::startData(UserConnection* connection, int64_t start, int64_t bytes, bool compressed) {
    auto* download = downloadOf(*connection);
    auto* queue = QueueManager::getInstance();
    if (download->getSegment().getSize() == -1) {
        if (!isPlausibleUnknownSize(*download, bytes)) {
            failDownload(connection, text(ResourceManager::InvalidSize), true);
            return;
        }
        download->setSegmentSize(bytes);
        if (download->isFileList())
            queue->setFileListSize(download->getPath(), bytes);
    } else if (download->getSegment().getSize() != bytes || download->getSegment().getStart() != start) {
        failDownload(connection, text(ResourceManager::InvalidSize), true);
        return;
    }

    try {
        const bool hasDownloadedBytes = queue->hasDownloadedBytes(download->getPath());
        // The second tick must not read a half-built chain.
        RLock l(cs);
        download->open(bytes, compressed, hasDownloadedBytes);
    } catch (const FileException& e) {
        queue->onDownloadError(download->getBundle(), e.getError());
        failDownload(connection, text(ResourceManager::CouldNotOpenTargetFile) + " " + e.getError(), true);
        return;
    } catch (const std::exception& e) {
        failDownload(connection, e.what(), true);
        return;
    }

    download->setStart(TimerManager::getTick());
    download->tick();
    if (connection->isSet(UserConnection::FLAG_MCN1) && !connection->isSet(UserConnection::FLAG_MCN_REQUESTED) &&
        (download->getType() == Transfer::TYPE_FILE || download->getType() == Transfer::TYPE_PARTIAL_LIST)) {
        ConnectionManager::getInstance()->addRunningMCN(connection);
        connection->setFlag(UserConnection::FLAG_MCN_REQUESTED);
    }
    connection->setState(UserConnection::STATE_RUNNING);
    fire(DownloadManagerListener::Starting(), download);

    if (download->getBundle())
        startBundle(connection, download->getBundle());
    else if (!connection->getLastBundle().empty())
        removeRunningUser(connection, true);

    // A compressed answer ends with its stream, which a peer sends even for no bytes at all.
    if (download->getSegment().getSize() != download->getPos() || !download->getOutput()->eof()) {
        if (auto* socket = connection->getSocket())
            socket->setDataMode();
        return;
    }
    try {
        endData(connection);
    } catch (const std::exception& e) {
        failOnDataError(connection, e);
    }
}

void DownloadManager::on(UserConnectionListener::Data, UserConnection* connection, const uint8_t* data,
                         size_t length) noexcept {
    if (!downloadOf(*connection)) {
        connection->disconnect(true);
        return;
    }
    try {
        writeData(connection, data, length);
    } catch (const std::exception& e) {
        // Not only the core's own: memory or threads may run out in the chain, and this thread
        // must not end the daemon for it.
        failOnDataError(connection, e);
    }
}

// A file's bytes are read straight into the tree check's buffer.
void DownloadManager::on(UserConnectionListener::DataArea, UserConnection* connection, uint8_t*& area,
                         size_t& length) noexcept {
    const auto* download = downloadOf(*connection);
    if (area || !download || !download->getOutput())
        return;
    try {
        area = download->getOutput()->writeArea(length);
    } catch (const std::exception&) {
        // The plain read and write report what went wrong.
        area = nullptr;
    }
}

void DownloadManager::writeData(UserConnection* connection, const uint8_t* data, size_t length) {
    auto* download = downloadOf(*connection);
    auto* output = download->getOutput();
    if (!output)
        throw Exception(text(ResourceManager::InvalidSize));
    const size_t written = output->write(data, length);
    download->addPos(static_cast<int64_t>(written), static_cast<int64_t>(length));
    download->tick();
    if (output->eof()) {
        // A compressed stream may end short of the bytes announced; the rest was never written.
        if (download->getPos() != download->getSegment().getSize())
            throw Exception(text(ResourceManager::InvalidSize));
        endData(connection);
        setLineMode(*connection);
    }
}

bool DownloadManager::settlesInconsistent(Download& download) {
    try {
        download.settleCheck();
    } catch (const Exception& e) {
        return e.getErrorCode() == MerkleCheckOutputStream::INCONSISTENCY;
    } catch (const std::exception&) {
        // Not the peer's data; the failure at hand is reported.
    }
    return false;
}

void DownloadManager::failOnDataError(UserConnection* connection, const std::exception& error) {
    auto* download = downloadOf(*connection);
    const auto* own = dynamic_cast<const Exception*>(&error);
    // The blocks are checked beside the writes: a wrong one may still have been under check when
    // the peer sent what failed here, and it drops the peer all the same.
    const bool inconsistent = (own && own->getErrorCode() == MerkleCheckOutputStream::INCONSISTENCY) ||
                              (download && settlesInconsistent(*download));
    const std::string reason = inconsistent ? text(ResourceManager::TthInconsistency) : error.what();
    auto* queue = QueueManager::getInstance();
    if (download && inconsistent)
        queue->removeFileSource(download->getPath(), connection->getUser(),
                                QueueItem::Source::FLAG_TTH_INCONSISTENCY, false);
    // A full disk shows only in the writes; the bundle stops on it as on a file that cannot be
    // opened, so that its sources do not fetch again and again what cannot be stored.
    if (download && (inconsistent || download->writeFailed()))
        queue->onDownloadError(download->getBundle(), reason);
    failDownload(connection, reason, true);
    setLineMode(*connection);
}

void DownloadManager::endData(UserConnection* connection) {
    auto* download = downloadOf(*connection);
    const bool isTree = download->getType() == Transfer::TYPE_TREE;
    if (isTree) {
        // A refused tree has been handed back, and so deleted, already.
        if (!endTreeData(connection, download))
            return;
    } else {
        // The last partial block and the root are compared only here; a mismatch throws.
        download->getOutput()->flush();
        download->requireVerifiedSegment();
        connection->setSpeed(download->getAverageSpeed());
        connection->updateChunkSize(download->getTigerTree().getBlockSize(), download->getSegment().getSize(),
                                    TimerManager::getTick() - download->getStart());
    }

    removeDownload(download);
    fire(DownloadManagerListener::Complete(), download, isTree);
    try {
        QueueManager::getInstance()->putDownload(download, true, false, false);
    } catch (const HashException& e) {
        if (!connection->getLastBundle().empty())
            removeRunningUser(connection, false);
        removeConnection(connection);
        ConnectionManager::getInstance()->failDownload(connection->getToken(), e.getError(), true);
        return;
    }
    checkDownloads(connection);
}

// A tree's root must be the file's TTH; otherwise the peer is dropped as a source of that file.
bool DownloadManager::endTreeData(UserConnection* connection, Download* download) {
    download->getOutput()->flush();
    auto& tree = download->getTigerTree();
    const auto leaves = tree.getLeaves().size();
    // An answer without leaves, with too few for any block size to cover the file, or with more than
    // that block size gives the file, is refused.
    const int64_t blockSize = leaves > 0 ? TigerTree::getLeafListBlockSize(leaves, tree.getFileSize()) : 0;
    if (blockSize > 0) {
        tree.setBlockSize(blockSize);
        tree.calcRoot();
    }
    if (blockSize > 0 && tree.getRoot() == download->getTTH()) {
        download->setTreeValid(true);
        return true;
    }

    removeDownload(download);
    fire(DownloadManagerListener::Failed(), download, text(ResourceManager::InvalidTree));
    auto* queue = QueueManager::getInstance();
    queue->removeFileSource(download->getPath(), connection->getUser(), QueueItem::Source::FLAG_BAD_TREE, false);
    queue->putDownload(download, false, false, false);
    checkDownloads(connection);
    return false;
}

} // namespace vesk
