// The road of one upload request: its commands, the share lookups, the reuse of a delayed upload,
// the stream, the replies and the end of the transfer.
#include "UploadManager.h"

#include "AdcCommand.h"
#include "BufferedSocket.h"
#include "ClientManager.h"
#include "CryptoManager.h"
#include "Exception.h"
#include "File.h"
#include "LimitedStream.h"
#include "LogManager.h"
#include "MemoryStreams.h"
#include "QueueManager.h"
#include "ResourceManager.h"
#include "SettingsManager.h"
#include "ShareManager.h"
#include "StringMatch.h"
#include "TimerManager.h"
#include "Upload.h"
#include "UserConnection.h"
#include "Util.h"

#include <algorithm>

namespace vesk {

namespace {

// Protocol texts of the refusals, the same in every language.
const std::string INVALID_REQUEST = "Invalid request";
const std::string UNKNOWN_USER = "Unknown user";
const std::string UNKNOWN_FILE_TYPE = "Unknown file type";
const std::string MISSING_PARAMETERS = "Missing parameters";
const std::string LIST_LENGTH_NOT_SUPPORTED = "GetListLength not supported";
const std::string BYTES_BEYOND_END = "Bytes were requested beyond the end of the file";
const std::string NOT_REGULAR_FILE = "Not a regular file";
// The profile of hidden shares, whose users see no partial bundle lists.
constexpr int HIDDEN_PROFILE = 1;

SettingsManager& settings() { return *SettingsManager::getInstance(); }

// Both names ask for the full list; openStream sends the stored compressed file for one and
// unpacks it in memory for the plain name.
bool isFullList(const std::string& file) { return file == Transfer::USER_LIST_NAME_BZ || file == Transfer::USER_LIST_NAME; }

// Without overflow: a start past the size, or a count past what is left after it, is refused.
void checkByteRange(int64_t start, int64_t& bytes, int64_t size) {
    // A start equal to the size passes. For a size of 1000 and a start of 400, a count of -1
    // becomes 600, and a count of 601 is refused below.
    if (start > size)
        throw Exception(BYTES_BEYOND_END);
    if (bytes == -1)
        bytes = size - start;
    if (bytes > size - start)
        throw Exception(BYTES_BEYOND_END);
}

// A decimal integer as the wire writes it: blanks and a sign first, digits up to the first other
// character; no digits give 0. Out-of-range numbers give 0 too.
int64_t readLeadingNumber(const std::string& text) {
    try {
        size_t used = 0;
        return std::stoll(text, &used, 10);
    } catch (const std::exception&) {
        return 0;
    }
}

int64_t readNumber(const std::string& text) {
    if (text.empty())
        return 0;
    return readLeadingNumber(text);
}

// The share keeps trees by TTH: a file asked for by its path is looked up by the TTH it resolved to.
std::string treeIdentifier(const std::string& file, const TTHValue& resolved) {
    return ShareManager::tthOfIdentifier(file) ? file : "TTH/" + resolved.toBase32();
}

// The set handed to the share lookup is never empty: when no profiles are collected for the user,
// the one found for this request stands in.
ShareManager::ProfileTokenSet requesterProfiles(const UserConnection& source, int profile) {
    ShareManager::ProfileTokenSet profiles;
    ClientManager::getInstance()->collectShareProfiles(source.getUser(), profiles);
    if (profiles.empty())
        profiles.insert(profile);
    return profiles;
}

} // namespace

// STATE_GET is the state in which Get, AdcGet and AdcGfi are answered; in other states those
// handlers return without a reply. TransmitDone brings the connection back to it for the next
// request.
void UploadManager::addConnection(UserConnection* connection) {
    connection->addListener(this);
    connection->setState(UserConnection::STATE_GET);
}

// The steps build on each other: the slot decision needs the size and kind found by
// resolveRequest, and a stream is opened only for a request that has a slot. A delayed upload of
// the connection is continued or deleted before a new one is registered, so the connection does
// not end up with two.
bool UploadManager::prepareUpload(UserConnection& source, const std::string& type, const std::string& file,
                                  int64_t start, int64_t& bytes, const std::string& requesterSid, bool recursive,
                                  bool tthList) {
    Prepared prepared;
    if (!resolveRequest(source, type, file, start, bytes, requesterSid, prepared))
        return false;

    // Read before decideSlot, which changes the slot the connection holds; after it, the value
    // that restoreSlot needs would be lost.
    const auto previous = static_cast<UploadSlotType>(source.getSlotType());
    prepared.slotType = decideSlot(source, prepared, start);
    if (prepared.slotType == NO_SLOT)
        return false;

    if (resumeDelayedUpload(source, prepared, start, bytes))
        return true;
    if (!openStream(source, file, start, bytes, recursive, tthList, prepared)) {
        // The slot was taken for this request; the connection goes back to what it held before.
        restoreSlot(source, previous);
        return false;
    }
    registerUpload(source, file, start, bytes, prepared);
    return true;
}

bool UploadManager::resolveRequest(UserConnection& source, const std::string& type, const std::string& file,
                                   int64_t start, int64_t& bytes, const std::string& requesterSid, Prepared& prepared) {
    // A count of 0 is refused while -1 means everything from start. An ADC request without a count
    // reads as 0 and therefore ends here. The check on the empty name also protects
    // openPartialList, which looks at the first character.
    if (file.empty() || start < 0 || bytes < -1 || bytes == 0) {
        source.error(INVALID_REQUEST, AdcCommand::ERROR_FILE_NOT_AVAILABLE);
        return false;
    }
    const auto profile = ClientManager::getInstance()->findShareProfile(source, requesterSid);
    if (!profile) {
        source.error(UNKNOWN_USER, AdcCommand::ERROR_UNKNOWN_USER);
        return false;
    }
    prepared.profile = *profile;
    auto* share = ShareManager::getInstance();
    try {
        if (type == Transfer::names[Transfer::TYPE_FILE] && isFullList(file)) {
            std::tie(prepared.size, prepared.path) = share->getFileListInfo(file, prepared.profile);
            prepared.type = Transfer::TYPE_FULL_LIST;
            prepared.miniSlot = true;
        } else if (type == Transfer::names[Transfer::TYPE_FILE] || type == Transfer::names[Transfer::TYPE_TREE]) {
            const bool tree = type == Transfer::names[Transfer::TYPE_TREE];
            prepared.type = tree ? Transfer::TYPE_TREE : Transfer::TYPE_FILE;
            share->toRealWithSize(file, requesterProfiles(source, prepared.profile), source.getUser(), prepared.path,
                                  prepared.size, prepared.noAccess, &prepared.tth);
            // Trees, names that match the free-slot pattern and small files qualify for a mini
            // slot. The setting is in KiB: 64 allows files up to 65536 bytes. It is widened before
            // the multiplication so that a large setting does not overflow an int.
            prepared.miniSlot = tree || isFreeSlotName(prepared.path) ||
                                prepared.size <= static_cast<int64_t>(settings().getInt(SettingsManager::SetMinislotSize)) * 1024;
        } else if (type == Transfer::names[Transfer::TYPE_PARTIAL_LIST]) {
            // Nothing is looked up for a partial list here; openPartialList builds it and fills in
            // the path, and openStream the size.
            prepared.type = Transfer::TYPE_PARTIAL_LIST;
            prepared.miniSlot = true;
        } else {
            source.error(UNKNOWN_FILE_TYPE, AdcCommand::ERROR_FILE_NOT_AVAILABLE);
            return false;
        }
    } catch (const ShareException& e) {
        // A file the requester may not see stays refused: no fallback to the download queue.
        if (!prepared.noAccess && resolvePartialUpload(type, file, start, bytes, prepared))
            return true;
        source.error(e.getError(),
                     prepared.noAccess ? AdcCommand::ERROR_FILE_ACCESS_DENIED : AdcCommand::ERROR_FILE_NOT_AVAILABLE);
        return false;
    }
    return true;
}

// Fallback for content that is not in the share but is in the download queue. It works for TTH
// identifiers only, since a share path means nothing to the queue. On success the request counts
// as partial, and registerUpload takes the TTH from here.
bool UploadManager::resolvePartialUpload(const std::string& type, const std::string& file, int64_t start,
                                         int64_t& bytes, Prepared& prepared) const {
    if (!settings().getBool(SettingsManager::UsePartialSharing))
        return false;
    const auto tth = ShareManager::tthOfIdentifier(file);
    if (!tth)
        return false;
    auto* queue = QueueManager::getInstance();
    if (type == Transfer::names[Transfer::TYPE_TREE]) {
        const auto targets = queue->getTargets(*tth);
        if (targets.empty())
            return false;
        prepared.path = targets.front();
        prepared.type = Transfer::TYPE_TREE;
        prepared.miniSlot = true;
        // The length of the tree is not known yet; openStream sets it from the generated stream.
        prepared.size = 0;
    } else if (type == Transfer::names[Transfer::TYPE_FILE]) {
        // The requested range must already be downloaded. The call also supplies the size and the
        // path that the later steps open.
        if (!queue->isChunkDownloaded(*tth, start, bytes, prepared.size, prepared.path))
            return false;
        prepared.type = Transfer::TYPE_FILE;
        prepared.miniSlot = false;
    } else {
        return false;
    }
    prepared.partial = true;
    prepared.tth = *tth;
    return true;
}

bool UploadManager::isFreeSlotName(const std::string& path) const {
    std::shared_ptr<const StringMatch> matcher;
    {
        std::lock_guard<std::mutex> l(matcherCS);
        matcher = freeSlotMatcher;
    }
    // Only the file name is matched, not its folders, and without a matcher no name qualifies. The
    // match runs outside matcherCS on the copied pointer, so a swap meanwhile does not disturb it.
    return matcher && matcher->match(Util::getFileName(path));
}

// Takes the connection's delayed upload off the list and either continues it or deletes it. On
// true the upload is running again with its old stream; on false the caller must open a new
// stream, whether or not there was a delayed upload.
bool UploadManager::resumeDelayedUpload(UserConnection& source, const Prepared& prepared, int64_t start,
                                        int64_t& bytes) {
    WLock l(cs);
    const auto found = std::find_if(delayedUploads.begin(), delayedUploads.end(),
                                    [&source](const Upload* upload) { return &upload->getUserConnection() == &source; });
    if (found == delayedUploads.end())
        return false;
    Upload* upload = *found;
    delayedUploads.erase(found);
    // Continuing needs the same path, a plain file on both sides and a last segment that stopped
    // short of the end. With a file of 1000 bytes, a segment that ended at 400 can go on, while
    // one that ended at 1000 is finished and a new request for the file starts a fresh upload.
    if (upload->getPath() == prepared.path && prepared.type == Transfer::TYPE_FILE &&
        upload->getType() == Transfer::TYPE_FILE && upload->getSegment().getEnd() != prepared.size) {
        try {
            checkByteRange(start, bytes, prepared.size);
        } catch (const Exception&) {
            // No reply is sent from here: prepareUpload goes on to openStream, where the same
            // range check fails again and the refusal is answered.
            delete upload;
            l.unlock();
            return false;
        }
        upload->resume(start, bytes);
        uploads.push_back(upload);
        l.unlock();
        setSlotType(source, prepared.slotType);
        return true;
    }
    // The connection has turned to another file, so the chunk will not be continued and its
    // completion is announced now. For the same path nothing is logged, as the new upload carries
    // on with that file. The lock is held during this event.
    if (upload->getPath() != prepared.path && upload->isUnfinishedChunk())
        logUpload(*upload);
    delete upload;
    return false;
}

// On true the stream is ready and start and bytes hold what will really be sent. On false the
// refusal has been answered, and prepareUpload still has to put back the slot.
bool UploadManager::openStream(UserConnection& source, const std::string& file, int64_t& start, int64_t& bytes,
                               bool recursive, bool tthList, Prepared& prepared) {
    try {
        switch (prepared.type) {
        case Transfer::TYPE_PARTIAL_LIST:
            prepared.stream = openPartialList(file, recursive, tthList, prepared);
            break;
        case Transfer::TYPE_TREE:
            prepared.path = file;
            prepared.stream = ShareManager::getInstance()->getTree(treeIdentifier(file, prepared.tth), prepared.profile);
            break;
        default:
            break;
        }
        if (prepared.type == Transfer::TYPE_PARTIAL_LIST || prepared.type == Transfer::TYPE_TREE) {
            // A list or tree that could not be produced comes back as a null stream and is
            // answered like a missing file.
            if (!prepared.stream) {
                source.error(UserConnection::FILE_NOT_AVAILABLE, AdcCommand::ERROR_FILE_NOT_AVAILABLE);
                return false;
            }
        } else if (file == Transfer::USER_LIST_NAME) {
            // The list is kept compressed on disk, so a request for the plain name is unpacked
            // into memory and the size becomes that of the XML. Without this the reply would
            // announce the compressed length.
            std::string xml;
            const std::string compressed = File(prepared.path, File::READ, 0).read();
            CryptoManager::decompressBzip2(reinterpret_cast<const uint8_t*>(compressed.data()), compressed.size(), xml);
            prepared.stream = std::make_unique<MemoryInputStream>(xml);
            prepared.size = static_cast<int64_t>(xml.size());
        } else {
            checkByteRange(start, bytes, prepared.size);
            // A shared file may have turned into a pipe since: its open would wait for a writer.
            if (File::isSpecialFile(prepared.path))
                throw FileException(NOT_REGULAR_FILE);
            auto opened = std::make_unique<File>(prepared.path, File::READ, 0, File::BUFFER_SEQUENTIAL);
            // The position is set before the file is wrapped, so the limit counts bytes from
            // start. release() hands the file over to the limited stream.
            opened->setPos(start);
            // Limited to the end too: a file grown since it was shared would send more than announced.
            prepared.stream = std::make_unique<LimitedInputStream<true>>(opened.release(), bytes);
            // Returning here keeps the requested range; the code after the catch blocks would
            // reset it to the whole content.
            return true;
        }
    } catch (const ShareException& e) {
        source.error(e.getError(), AdcCommand::ERROR_FILE_NOT_AVAILABLE);
        return false;
    } catch (const QueueException& e) {
        source.error(e.getError(), AdcCommand::ERROR_FILE_NOT_AVAILABLE);
        return false;
    } catch (const Exception& e) {
        // Share and queue errors above are passed on in their own words. Other errors, such as a
        // file that cannot be opened or a bad range, go to the local log with path and nicks,
        // while the requester gets only the general text.
        if (!e.getError().empty()) {
            LogManager::getInstance()->postMessage(ResourceManager::getString(ResourceManager::UnableToSendFile) + " " +
                                                       prepared.path + ": " + e.getError() + " (" +
                                                       ClientManager::getInstance()->getNicksText(source.getHintedUser()) +
                                                       ")",
                                                   LogMessage::SEV_ERROR,
                                                   ResourceManager::getString(ResourceManager::MenuTransfers));
        }
        source.error(UserConnection::FILE_NOT_AVAILABLE, AdcCommand::ERROR_FILE_NOT_AVAILABLE);
        return false;
    }
    // Generated streams are sent whole, whatever range was asked for.
    start = 0;
    // The full list already has its size from the unpacked XML. For partial lists and trees the
    // cast requires that the share and the queue return memory streams. A request from 500 for a
    // list of 2000 bytes ends up with start 0 and 2000 bytes.
    if (prepared.type != Transfer::TYPE_FULL_LIST)
        prepared.size = static_cast<int64_t>(static_cast<MemoryInputStream&>(*prepared.stream).getSize());
    bytes = prepared.size;
    return true;
}

std::unique_ptr<InputStream> UploadManager::openPartialList(const std::string& file, bool recursive, bool tthList,
                                                            Prepared& prepared) const {
    prepared.path = file;
    auto* share = ShareManager::getInstance();
    if (!tthList)
        return share->generatePartialList(file, recursive, prepared.profile);
    // A leading slash marks a path in the share; anything else is read as the number of a bundle
    // in the download queue. Text without digits gives 0.
    if (file.front() == '/')
        return share->generateTTHList(file, recursive, prepared.profile);
    BundlePtr bundle;
    auto list = QueueManager::getInstance()->generateTTHList(static_cast<uint32_t>(readLeadingNumber(file)),
                                                             prepared.profile != HIDDEN_PROFILE, bundle);
    // The bundle's name replaces the bare number as the path the upload will carry.
    if (bundle)
        prepared.path = bundle->getName();
    return list;
}

void UploadManager::registerUpload(UserConnection& source, const std::string& file, int64_t start, int64_t bytes,
                                   Prepared& prepared) {
    {
        WLock l(cs);
        // The slot a waiting or called-back user waits for is a standard one: a small file, list,
        // tree or partial chunk fetched meanwhile on a slot of its own leaves its place and the
        // slot it was told of; only a file it waited for and now gets leaves the queue.
        if (prepared.slotType == STANDARD_SLOT || prepared.slotType == MCN_SLOT) {
            removeQueuedUser(source.getUser(), false);
            notifiedUsers.erase(source.getUser());
        } else {
            removeQueuedFile(source.getUser(), prepared.path);
        }
    }
    // A partial upload uses the TTH found in the queue step. For others it comes from the
    // identifier, and a file requested by its path gets a default TTH.
    const TTHValue tth = prepared.partial ? prepared.tth : ShareManager::tthOfIdentifier(file).value_or(TTHValue());
    auto upload = std::make_unique<Upload>(source, prepared.path, tth, std::move(prepared.stream));
    upload->setSegment(Segment(start, bytes));
    // Marks an upload that does not reach the end of the file. Of 1000 bytes, 0 to 400 is chunked;
    // 600 bytes from 400 reach the end and are not, although they are only part of the file.
    if (start + bytes != prepared.size)
        upload->setFlag(Upload::FLAG_UPLOAD_CHUNKED);
    if (prepared.partial)
        upload->setFlag(Upload::FLAG_UPLOAD_PARTIAL);
    upload->setFileSize(prepared.size);
    upload->setType(prepared.type);
    // The segment, flags, size and type must be set before this call: afterwards the upload is in
    // the shared list, where other threads can find it, and the local pointer is empty.
    addUpload(std::move(upload));
    setSlotType(source, prepared.slotType);
}

void UploadManager::addUpload(std::unique_ptr<Upload> upload) {
    const std::string bundleToken = upload->getUserConnection().getLastBundle();
    // Looked up before the lock is taken, because findBundle locks cs itself. A token with no
    // bundle in the map gives null, and the upload then runs without one.
    const auto bundle = bundleToken.empty() ? nullptr : findBundle(bundleToken);
    WLock l(cs);
    if (bundle)
        bundle->addUpload(upload.get());
    // From here the lists hold the upload as a raw pointer, and whoever takes it out of them has
    // to delete it under cs.
    uploads.push_back(upload.release());
}

void UploadManager::startSending(UserConnection& source, Upload& upload) {
    // An upload flagged as resumed keeps the start tick of its first chunk, so its duration spans
    // all the chunks.
    if (!upload.isSet(Upload::FLAG_RESUMED))
        upload.setStart(TimerManager::getTick());
    upload.tick();
    source.setState(UserConnection::STATE_RUNNING);
    if (auto* socket = source.getSocket())
        socket->queueFile(upload.getStream());
    fire(UploadManagerListener::Starting(), &upload);
}

void UploadManager::on(UserConnectionListener::Get, UserConnection* source, const std::string& file,
                       int64_t start) noexcept {
    if (source->getState() != UserConnection::STATE_GET)
        return;
    int64_t bytes = -1;
    // A start of 0 on the wire (the resume position counts from 1) arrives as -1 and is refused.
    if (!prepareUpload(*source, Transfer::names[Transfer::TYPE_FILE], file, start, bytes, "", false, false))
        return;
    // Here the data waits for the downloader's Send, whereas AdcGet starts sending right after its
    // reply. The state is changed before the length goes out, so that the answering Send is
    // accepted.
    source->setState(UserConnection::STATE_SEND);
    const auto* upload = static_cast<const Upload*>(source->getTransfer());
    source->send("$FileLength " + std::to_string(upload->getSegment().getSize()) + "|");
}

void UploadManager::on(UserConnectionListener::Send, UserConnection* source) noexcept {
    // STATE_SEND is set only after a successful prepareUpload, so the connection has a transfer
    // whenever this check passes.
    if (source->getState() != UserConnection::STATE_SEND)
        return;
    startSending(*source, *static_cast<Upload*>(source->getTransfer()));
}

void UploadManager::on(UserConnectionListener::GetListLength, UserConnection* source) noexcept {
    source->send("$Error " + LIST_LENGTH_NOT_SUPPORTED + "|");
    source->disconnect(false);
}

void UploadManager::on(UserConnectionListener::AdcGet, UserConnection* source, const AdcCommand& command) noexcept {
    if (source->getState() != UserConnection::STATE_GET)
        return;
    const std::string& type = command.getParam(0);
    const std::string& file = command.getParam(1);
    const int64_t start = readNumber(command.getParam(2));
    int64_t bytes = readNumber(command.getParam(3));
    std::string sid;
    command.getParam("ID", 0, sid);
    // The flags are looked for from index 4, after type, file, start and count.
    const bool tthList = command.hasFlag("TL", 4);
    if (!prepareUpload(*source, type, file, start, bytes, sid, command.hasFlag("RE", 4), tthList))
        return;

    auto* upload = static_cast<Upload*>(source->getTransfer());
    AdcCommand reply(AdcCommand::CMD_SND, AdcCommand::TYPE_CLIENT);
    reply.addParam(type).addParam(file);
    // Start and size come from the prepared segment, not from the command: a count of -1 has been
    // resolved by now, and lists and trees are sent whole whatever range was asked for.
    reply.addParam(std::to_string(upload->getSegment().getStart()));
    reply.addParam(std::to_string(upload->getSegment().getSize()));
    try {
        if (command.hasFlag("ZL", 4)) {
            // Must come before startSending, which queues the upload's stream as it is at that
            // moment, and before the reply, so that ZL1 is announced only when the filter is in
            // place.
            upload->setFiltered();
            reply.addParam("ZL1");
        }
    } catch (const Exception&) {
        // The connection fails, and with it the upload goes.
        source->disconnect(true);
        return;
    }
    if (tthList && type == Transfer::names[Transfer::TYPE_PARTIAL_LIST])
        reply.addParam("TL1");
    // The reply goes out ahead of the data, since it tells the downloader how many bytes follow.
    source->send(reply);
    startSending(*source, *upload);
}

// Answers a question about a file without taking a slot or changing the state, so the connection
// can go on to send its request.
void UploadManager::on(UserConnectionListener::AdcGfi, UserConnection* source, const AdcCommand& command) noexcept {
    if (source->getState() != UserConnection::STATE_GET)
        return;
    if (command.getParameters().size() < 2) {
        source->send(AdcCommand(AdcCommand::SEV_RECOVERABLE, AdcCommand::ERROR_PROTOCOL_GENERIC, MISSING_PARAMETERS,
                                AdcCommand::TYPE_CLIENT));
        return;
    }
    const auto profile = ClientManager::getInstance()->findShareProfile(*source, "");
    if (profile && command.getParam(0) == Transfer::names[Transfer::TYPE_FILE]) {
        try {
            source->send(ShareManager::getInstance()->getFileInfo(command.getParam(1), *profile));
            return;
        } catch (const ShareException&) {
        }
    }
    // An unknown requester, a type other than file and a failed share lookup all get this same
    // answer.
    source->error(UserConnection::FILE_NOT_AVAILABLE, AdcCommand::ERROR_FILE_NOT_AVAILABLE);
}

void UploadManager::on(UserConnectionListener::BytesSent, UserConnection* source, size_t bytes,
                       size_t actual) noexcept {
    if (auto* upload = static_cast<Upload*>(source->getTransfer())) {
        upload->addPos(static_cast<int64_t>(bytes), static_cast<int64_t>(actual));
        upload->tick();
    }
}

void UploadManager::on(UserConnectionListener::TransmitDone, UserConnection* source) noexcept {
    auto* upload = static_cast<Upload*>(source->getTransfer());
    // A file cut short under its upload ends before the bytes the reply announced: the downloader
    // would wait for the rest, and what it sent next would be read as data.
    if (upload && upload->getPos() < upload->getSegment().getSize()) {
        source->disconnect(true);
        return;
    }
    source->setState(UserConnection::STATE_GET);
    if (!upload)
        return;
    // The chunk ended before the end of the file: the upload waits among the delayed ones for a
    // request that resumeDelayedUpload can continue, and its completion is not announced yet.
    if (upload->isUnfinishedChunk()) {
        removeUpload(upload, true);
        return;
    }
    // The bundle is read under the lock: a UBD may move the upload meanwhile.
    const bool delay = !getBundleToken(*upload).empty();
    {
        // No longer running once its completion is announced: a second tick meanwhile would
        // announce its progress after the completion.
        WLock l(cs);
        uploads.erase(std::remove(uploads.begin(), uploads.end(), upload), uploads.end());
    }
    // Called without cs, so this Complete event reaches its listeners with no lock held. The
    // upload is in neither list at this point, and removeUpload then either parks it, when it has
    // a bundle, or deletes it.
    logUpload(*upload);
    removeUpload(upload, delay);
}

void UploadManager::on(UserConnectionListener::Failed, UserConnection* source, const std::string& error) noexcept {
    // Taking the upload out of the lists first leaves this thread as its only owner, so the events
    // below can fire without the lock.
    const auto taken = takeUpload(*source);
    if (taken.upload) {
        // A delayed upload sent all it was asked for: the close only ends its wait, and a chunk
        // nobody will continue is logged as the timer would log it.
        if (!taken.delayed)
            fire(UploadManagerListener::Failed(), taken.upload, error);
        else if (taken.upload->isUnfinishedChunk())
            logUpload(*taken.upload);
        // Deleted under cs because code holding the lock may still reach the upload through its
        // bundle.
        WLock l(cs);
        delete taken.upload;
    }
    removeConnection(*source);
}

UploadManager::TakenUpload UploadManager::takeUpload(const UserConnection& source) {
    WLock l(cs);
    TakenUpload taken;
    taken.upload = static_cast<Upload*>(source.getTransfer());
    if (!taken.upload)
        return taken;
    // std::remove returns the old end when the upload is not in the list, so comparing the two
    // tells whether it was delayed. The erase then does nothing in that case.
    const auto delayed = std::remove(delayedUploads.begin(), delayedUploads.end(), taken.upload);
    taken.delayed = delayed != delayedUploads.end();
    delayedUploads.erase(delayed, delayedUploads.end());
    uploads.erase(std::remove(uploads.begin(), uploads.end(), taken.upload), uploads.end());
    return taken;
}

// An upload that is already delayed is deleted, whatever delay says. A running one moves to the
// delayed list or is deleted. TransmitDone may have taken it out of the running list beforehand,
// and the erase then finds nothing.
void UploadManager::removeUpload(Upload* upload, bool delay) {
    WLock l(cs);
    const auto delayed = std::find(delayedUploads.begin(), delayedUploads.end(), upload);
    if (delayed != delayedUploads.end()) {
        delayedUploads.erase(delayed);
        delete upload;
        return;
    }
    uploads.erase(std::remove(uploads.begin(), uploads.end(), upload), uploads.end());
    if (delay) {
        delayedUploads.push_back(upload);
    } else {
        delete upload;
    }
}

void UploadManager::logUpload(const Upload& upload) {
    // The settings decide only about the log entry: trees are left out, and file lists need a
    // setting of their own. The Complete event below fires in every case.
    if (settings().getBool(SettingsManager::LogUploads) && upload.getType() != Transfer::TYPE_TREE &&
        (settings().getBool(SettingsManager::LogFilelistTransfers) || !upload.isFileList())) {
        ParameterMap params;
        upload.getParams(upload.getUserConnection(), params);
        LogManager::getInstance()->logToArea(LogManager::UPLOAD, params);
    }
    fire(UploadManagerListener::Complete(), &upload);
}

// Running uploads are searched before delayed ones, so a connection waiting between chunks is
// still found. The pointer may be used only while the caller keeps cs; null means the connection
// has no upload.
Upload* UploadManager::findUpload(const std::string& connectionToken) const {
    for (const auto* list : {&uploads, &delayedUploads}) {
        for (auto* upload : *list) {
            if (upload->getConnectionToken() == connectionToken)
                return upload;
        }
    }
    return nullptr;
}

} // namespace vesk
