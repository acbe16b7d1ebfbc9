/*
 * Carries one transfer from queued file to written bytes. Construction fixes the type and segment,
 * getCommand turns these into the request, and open builds a matching chain of output streams. The
 * chain and the tree check inside it live until close or the next open, and the functions that ask
 * the check for results do nothing once it is gone. Segments of one file share a target, so a
 * download may mark another running one as overlapped or disconnect it.
 */
#include "Download.h"

#include "Bundle.h"
#include "BufferedOutputStream.h"
#include "Exception.h"
#include "File.h"
#include "FilteredStream.h"
#include "HashManager.h"
#include "LimitedStream.h"
#include "MemoryStreams.h"
#include "MerkleCheckOutputStream.h"
#include "MerkleTreeOutputStream.h"
#include "QueueItem.h"
#include "ResourceManager.h"
#include "SettingsManager.h"
#include "SharedFileStream.h"
#include "TimerManager.h"
#include "UserConnection.h"
#include "ZUtils.h"

namespace vesk {

namespace {

Transfer::Type typeOf(const QueueItem& file) {
    if (file.isSet(QueueItem::FLAG_PARTIAL_LIST))
        return Transfer::TYPE_PARTIAL_LIST;
    return file.isSet(QueueItem::FLAG_FILE_LIST) ? Transfer::TYPE_FULL_LIST : Transfer::TYPE_FILE;
}

// Also false when there is no hash manager, so the caller treats that like a tree that was never
// stored.
bool readStoredTree(const TTHValue& root, TigerTree& tree) {
    auto* hashes = HashManager::getInstance();
    return hashes && hashes->readTree(root, tree);
}

// Bounds are inclusive: 0 to 100 contains 50 to 100, and also itself.
bool contains(const Segment& outer, const Segment& inner) {
    return outer.getStart() <= inner.getStart() && outer.getEnd() >= inner.getEnd();
}

} // namespace

// For a list, the queued item's temp target holds the remote directory to ask for, so it goes to
// listDirectory and tempTarget starts empty. For other files it is the path to write to.
Download::Download(UserConnection& connection, QueueItem& file)
    : Transfer(connection, file.getTarget(), file.getTTH()),
      tempTarget(file.isFileList() ? std::string() : file.resolveTempTarget()),
      listDirectory(file.isFileList() ? file.getTempTarget() : std::string()), lastTick(TimerManager::getTick()),
      bundle(file.getBundle()), fileToken(file.getToken()) {
    connection.setTransfer(this);
    setType(typeOf(file));

    const auto* source = file.findSource(connection.getUser());
    if (source && source->isSet(QueueItem::Source::FLAG_PARTIAL))
        setFlag(FLAG_PARTIAL_SOURCE);
    if (file.isSet(QueueItem::FLAG_CLIENT_VIEW))
        setFlag(FLAG_VIEW);
    if (file.isSet(QueueItem::FLAG_MATCH_QUEUE))
        setFlag(FLAG_TTHLIST);
    if (file.isSet(QueueItem::FLAG_RECURSIVE_LIST))
        setFlag(FLAG_RECURSIVE);
    if (file.isSet(QueueItem::FLAG_PARTIAL_BUNDLE_LIST))
        setFlag(FLAG_PARTIAL_BUNDLE);
    if (file.getPriority() == Priority::HIGHEST)
        setFlag(FLAG_HIGHEST_PRIO);

    // Lists are not split, and a size of -1 is unknown, so there is no range to divide.
    if (file.isFileList() || file.getSize() == -1)
        return;
    chooseSegment(file);
}

// Picks one of three ways: a segment checked against the stored tree, a request for the tree
// itself, or a segment checked against the root alone. A file of exactly 65536 bytes is not above
// the minimum, so its tree is not requested.
void Download::chooseSegment(QueueItem& file) {
    const auto& connection = getUserConnection();
    const auto* source = file.findSource(connection.getUser());
    const auto partial = source && source->isSet(QueueItem::Source::FLAG_PARTIAL) ? source->getPartialSource()
                                                                                   : QueueItem::PartialSourcePtr();
    const bool sourceHasNoTree = source && source->isSet(QueueItem::Source::FLAG_NO_TREE);
    // This can fill the tree even if its size turns out wrong; the last branch then replaces it.
    // Such a file does not ask the peer for a tree, since that branch needs none stored.
    const bool treeStored = readStoredTree(getTTH(), tree);
    // A stored tree of another size describes another file: where the announced size ends on one of
    // its blocks, every leaf would match and the file would finish short of what its TTH names.
    if (treeStored && tree.getFileSize() == file.getSize()) {
        setSegment(file.getNextSegment(tree.getBlockSize(), connection.getChunkSize(), connection.getSpeed(), partial,
                                       true));
        file.setBlockSize(tree.getBlockSize());
    } else if (!treeStored && connection.isSet(UserConnection::FLAG_SUPPORTS_TTHL) && !sourceHasNoTree &&
               file.getSize() > MIN_TREE_FILE_SIZE) {
        setType(TYPE_TREE);
        tree.setFileSize(file.getSize());
        // A tree's length is not known beforehand, so the request asks from 0 with size -1.
        setSegment(Segment(0, -1));
    } else {
        // Without a tree the whole file is checked against its root alone.
        tree = TigerTree(file.getSize(), file.getSize(), getTTH());
        // The block size is the file size here, so the tree has a single leaf, its root.
        setSegment(file.getNextSegment(tree.getBlockSize(), 0, 0, partial, true));
    }

    // Only the end counts: of 1000 bytes, a segment 0 to 400 gets the flag and 400 to 1000 does
    // not.
    if (getSegment().getEnd() != file.getSize())
        setFlag(FLAG_CHUNKED);
    if (getSegment().getOverlapped())
        markOverlappedOwner(file);
}

// Flags the first other download whose segment covers this one, so both sides know they fetch the
// same bytes.
void Download::markOverlappedOwner(QueueItem& file) {
    setFlag(FLAG_OVERLAP);
    for (auto* running : file.getDownloads()) {
        if (running != this && contains(running->getSegment(), getSegment())) {
            running->setSegmentOverlapped(true);
            break;
        }
    }
}

Download::~Download() {
    getUserConnection().setTransfer(nullptr);
}

// Files and trees are both named by their root hash; only the type name before it tells the peer
// which is wanted.
AdcCommand Download::getCommand(bool zlibSupported, const std::string& identifier) const {
    AdcCommand command(AdcCommand::CMD_GET, AdcCommand::TYPE_CLIENT);
    command.addParam(names[getType()]);
    if (getType() == TYPE_PARTIAL_LIST)
        command.addParam(listDirectory);
    else if (getType() == TYPE_FULL_LIST)
        command.addParam(isSet(FLAG_XML_BZLIST) ? USER_LIST_NAME_BZ : USER_LIST_NAME);
    else
        command.addParam("TTH/" + getTTH().toBase32());
    command.addParam(std::to_string(getSegment().getStart()));
    command.addParam(std::to_string(getSegment().getSize()));
    if (!identifier.empty())
        command.addParam("ID", identifier);
    if (zlibSupported && SettingsManager::getInstance()->getBool(SettingsManager::CompressTransfers))
        command.addParam("ZL1");
    if (getType() == TYPE_PARTIAL_LIST) {
        if (isSet(FLAG_RECURSIVE))
            command.addParam("RE1");
        if (isSet(FLAG_TTHLIST))
            command.addParam("TL1");
    }
    return command;
}

// Built from the innermost stream outwards, each wrapper owning the one before. The limit sits
// below the inflater, so it counts inflated bytes, not those on the wire.
void Download::open(int64_t bytes, bool compressed, bool hasDownloadedBytes) {
    // An earlier chain must let go of its file before the target is opened again.
    close();
    MerkleCheckOutputStream* checkStream = nullptr;
    std::unique_ptr<OutputStream> chain(openRootStream(hasDownloadedBytes));
    const int bufferKiB = SettingsManager::getInstance()->getInt(SettingsManager::BufferSize);
    if ((getType() == TYPE_FILE || getType() == TYPE_FULL_LIST) && bufferKiB > 0)
        chain.reset(new BufferedOutputStream<true>(chain.release(), static_cast<size_t>(bufferKiB) * 1024));
    if (getType() == TYPE_FILE) {
        // The check needs the segment's start to match the bytes with the right leaves of the
        // tree.
        checkStream = new MerkleCheckOutputStream(tree, chain.release(), getSegment().getStart());
        chain.reset(checkStream);
        setFlag(FLAG_TTH_CHECK);
    }
    chain.reset(new LimitedOutputStream<true>(chain.release(), bytes));
    if (compressed) {
        setFlag(FLAG_ZDOWNLOAD);
        // The tree compares a file's every byte; the stream's checksum would only cost time.
        const auto checksum = checkStream ? UnZFilter::Checksum::Skipped : UnZFilter::Checksum::Compared;
        chain.reset(new FilteredOutputStream<UnZFilter, true>(chain.release(), checksum));
    }
    // Set last: if a step above throws, output and check stay empty as close left them.
    output = std::move(chain);
    check = checkStream;
}

OutputStream* Download::openRootStream(bool hasDownloadedBytes) {
    switch (getType()) {
    case TYPE_FULL_LIST: {
        std::string target = getPath() + (isSet(FLAG_XML_BZLIST) ? ".xml.bz2" : ".xml");
        File::ensureDirectory(target);
        auto* file = new File(target, File::WRITE, File::CREATE | File::TRUNCATE);
        // Recorded once the file is open, so a failed open leaves no name behind.
        tempTarget = std::move(target);
        return file;
    }
    case TYPE_PARTIAL_LIST:
        return new StringOutputStream(listText);
    case TYPE_TREE:
        return new MerkleTreeOutputStream(tree);
    default:
        return openTargetFile(hasDownloadedBytes);
    }
}

// The file gets its full length at once and each segment writes at its own offset. If earlier
// segments are said to be there, a file of another length means they are lost, so this throws
// instead of creating a blank one.
OutputStream* Download::openTargetFile(bool hasDownloadedBytes) {
    const std::string target = tempTarget.empty() ? getPath() : tempTarget;
    if (getSegment().getOverlapped() && bundle)
        takeOverOverlappedSegment();
    if (hasDownloadedBytes) {
        if (File::getSize(target) != tree.getFileSize())
            throw Exception(ResourceManager::getString(ResourceManager::TargetFileMissing));
    } else {
        File::ensureDirectory(target);
    }

    // Opened without truncating, which would wipe what other segments wrote.
    auto file = std::make_unique<SharedFileStream>(target, File::WRITE, File::CREATE);
    if (file->getSize() != tree.getFileSize())
        file->setSize(tree.getFileSize());
    file->setPos(getSegment().getStart());
    tempTarget = target;
    return file.release();
}

// The owner of the segment this one overlaps gives way, unless it is about to finish anyway.
void Download::takeOverOverlappedSegment() {
    setSegmentOverlapped(false);
    const Segment segment = getSegment();

    const Download* owner = nullptr;
    for (const auto* running : bundle->getDownloads()) {
        if (running != this && running->getPath() == getPath() && contains(running->getSegment(), segment)) {
            owner = running;
            break;
        }
    }
    // With 9 seconds left the owner keeps the segment and this download ends here; with 10 it is
    // disconnected. Without a covering owner there is nothing to take over.
    if (!owner || owner->getSecondsLeft() <= OVERLAP_TAKEOVER_SECONDS)
        throw Exception(ResourceManager::getString(ResourceManager::DownloadFinishedIdle));
    owner->getUserConnection().disconnect();
}

void Download::close() {
    // Points into the chain, so it is cleared before the chain is deleted.
    check = nullptr;
    output.reset();
}

// Call it before close, which drops the check; afterwards it changes nothing.
void Download::keepVerifiedOnly() {
    if (check)
        limitPos(check->getVerifiedBytes());
}

// A segment that ends inside a block of the tree, one stored for another size of the file, is not
// compared to its end.
void Download::requireVerifiedSegment() const {
    // Both counts start at the segment's start, not the file's. Call settleCheck first, or blocks
    // still waiting for their check are missing from the count.
    if (check && check->getVerifiedBytes() != getSegment().getSize())
        throw FileException(ResourceManager::getString(ResourceManager::TthInconsistency),
                            MerkleCheckOutputStream::INCONSISTENCY);
}

bool Download::writeFailed() const {
    return check && check->writeFailed();
}

void Download::settleCheck() {
    // Flushes from the check downwards, not through the limit and inflater above it.
    if (check)
        check->flush();
}

void Download::getParams(ParameterMap& params) const {
    Transfer::getParams(getUserConnection(), params);
    // The path of a partial list would not tell which directory was fetched, so that is shown
    // instead.
    params["target"] = getType() == TYPE_PARTIAL_LIST
                           ? ResourceManager::getString(ResourceManager::PartialFilelist) + " (" + listDirectory + ")"
                           : getPath();
}

void Download::appendFlags(std::set<std::string>& flags) const {
    if (isSet(FLAG_ZDOWNLOAD))
        flags.insert("Z");
    if (isSet(FLAG_CHUNKED))
        flags.insert("C");
    if (isSet(FLAG_TTH_CHECK))
        flags.insert("T");
    if (isSet(FLAG_PARTIAL_SOURCE))
        flags.insert("P");
    Transfer::appendFlags(flags);
}

} // namespace vesk
