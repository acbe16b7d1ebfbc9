/*
 * Keeps the state of one queued download: its files, the users who offer them, the running
 * transfers and the XML it is saved as. Files arrive through attachFile and move or leave through
 * detachFile, while the byte sums are republished with each change. For picking, files are also
 * listed per user and priority; addUserFile and removeUserFile keep those lists in step with the
 * source records, and getNextFile walks them from the highest priority down. The running-user
 * calls switch between single-user and multi-user mode, which decides whether sendUBN produces
 * messages. Changes mark the bundle dirty, and a save writes toXml's text through a temporary
 * file.
 */
#include "Bundle.h"

#include "AdcCommand.h"
#include "ClientManager.h"
#include "ConnectionManager.h"
#include "CoreUtil.h"
#include "Download.h"
#include "File.h"
#include "ResourceManager.h"
#include "SettingsManager.h"
#include "TextFormatter.h"
#include "UserConnection.h"
#include "Util.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace vesk {

namespace {

// In seconds: 5 * 86400. Content older than this is downloaded in name order, see initialize.
constexpr int64_t FIVE_DAYS = 432000;
// A bundle file is written here first, then renamed into place.
constexpr const char* SAVE_EXTENSION = ".tmp";

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

// The bytes scaled by a ratio of at least 0; near the largest figure the double is past it.
int64_t scaleBytes(int64_t bytes, double ratio) {
    const double scaled = static_cast<double>(bytes) * ratio;
    // This is 2 to the power of 63, one more than the largest int64_t. That largest value has no
    // exact double, and converting a double of 2^63 or above to int64_t is undefined, so the
    // comparison has to come before the cast.
    constexpr double pastLargest = 9223372036854775808.0;
    return scaled >= pastLargest ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(scaled);
}

// The list must already be sorted. upper_bound puts a file whose name equals an existing one
// behind it, so equal names keep the order in which they came.
void insertInNameOrder(QueueItemList& list, const QueueItemPtr& file) {
    list.insert(std::upper_bound(list.begin(), list.end(), file, QueueItem::AlphaSortOrder()), file);
}

// Avoids shifting the tail by moving the last element into the gap, so the order of the list is
// not kept: removing B from A, B, C, D leaves A, D, C. Use it only for lists whose order carries
// no meaning, not for a user's download list. A value that is not found changes nothing.
template <typename T>
void swapRemove(std::vector<T>& list, const T& value) {
    auto it = std::find(list.begin(), list.end(), value);
    if (it == list.end())
        return;
    *it = std::move(list.back());
    list.pop_back();
}

// Maps a priority to its slot in userQueues. Values outside the range are clamped to the nearest
// end, so the result can index the array without a further check.
size_t priorityIndex(Priority priority) {
    return static_cast<size_t>(std::clamp(static_cast<int>(priority), 0, static_cast<int>(Priority::HIGHEST)));
}

} // namespace

Bundle::Bundle(const std::string& target, int64_t timeAdded, Priority priority, int64_t contentDate, uint32_t token,
               bool dirty, bool fileBundle)
    : QueueItemBase(Util::validatePath(target, !fileBundle), 0, priority, timeAdded, token, 0), fileBundle(fileBundle),
      dirty(dirty) {
    // Token 0 means the bundle has none yet. The registry hands out tokens as text while the queue
    // item base keeps a number, hence the conversion. The destructor gives the token back.
    if (this->token == 0)
        this->token = static_cast<uint32_t>(std::stoul(ConnectionManager::getInstance()->tokens.createToken(0)));
    initialize(contentDate);
    // DEFAULT is a request for automatic priority, not a level to keep: the bundle starts at LOW
    // with autoPriority set, and calculateProgressPriority may then suggest another level.
    if (priority == Priority::DEFAULT) {
        this->priority = Priority::LOW;
        autoPriority = true;
    }
}

// Unlike the other constructor, this one takes the token as given and draws none for 0. Size
// starts at 0, as the file is not attached here; attachFile must follow, or its bytes would be
// missing from the totals.
Bundle::Bundle(const QueueItemPtr& file, int64_t contentDate, uint32_t token, bool dirty)
    : QueueItemBase(file->getTarget(), 0, file->getPriority(), file->getTimeAdded(), token, 0), fileBundle(true),
      dirty(dirty) {
    initialize(contentDate);
    autoPriority = file->getAutoPriority();
}

Bundle::~Bundle() {
    // The manager is tested because getInstance may yield null here, when a bundle outlives it.
    if (auto* connections = ConnectionManager::getInstance())
        connections->tokens.removeToken(getStringToken());
}

// Settles what depends on the content's age, for both constructors. Without a date, the content is
// placed exactly at the edge of the recent window and recent stays false. With a window of 48
// hours, content dated 24 hours ago is recent and content dated 72 hours ago is not.
void Bundle::initialize(int64_t date) {
    const int hours = SettingsManager::getInstance()->getInt(SettingsManager::RecentBundleHours);
    const int64_t current = now();
    contentDate = date;
    // Compared by difference: a date read from a bundle file may lie anywhere up to the largest number.
    if (contentDate > 0)
        recent = hours > 0 && current - contentDate < static_cast<int64_t>(hours) * 3600;
    else
        contentDate = current - static_cast<int64_t>(hours) * 3600;
    // Chooses the order of each user's files: by name for content older than five days, shuffled
    // for newer content. An undated bundle is dated back by the recent window, so it gets name
    // order only if that window is longer than 120 hours.
    seqOrder = contentDate < current - FIVE_DAYS;
    if (SettingsManager::getInstance()->getBool(SettingsManager::UseSlowDisconnectingDefault))
        setFlag(FLAG_DROP_SLOW_SOURCES);
}

const std::string& Bundle::getStatusId(Status status) {
    // Indexed by Status, so the texts must stay in the order of the enum; a new status needs its
    // text at the same position. The range test returns the empty text for a value outside the
    // enum.
    static const std::string ids[] = {"new",        "queued", "download_error", "recheck",  "downloaded",
                                      "completion_validation_running", "completion_validation_error", "completed",
                                      "shared"};
    static const std::string none;
    return status >= STATUS_NEW && status <= STATUS_SHARED ? ids[status] : none;
}

std::string Bundle::formatSpeed(int64_t bytesPerSecond) {
    if (bytesPerSecond < 1024)
        return std::to_string(bytesPerSecond) + "b";
    if (bytesPerSecond < 1048576)
        return Util::formatDecimal(static_cast<double>(bytesPerSecond) / 1024.0, 2) + "k";
    return Util::formatDecimal(static_cast<double>(bytesPerSecond) / 1048576.0, 2) + "m";
}

std::string Bundle::getName() const {
    if (fileBundle)
        return Util::getFileName(target);
    // A directory target ends in a separator, and what follows the last separator would be empty.
    // Cutting it first turns "/dl/Show/" into "/dl/Show", whose last part is "Show".
    return Util::getFileName(target.substr(0, target.size() - 1));
}

// ---- Files ----

void Bundle::attachFile(const QueueItemPtr& file) {
    // A downloaded file counts with its full size as finished, a queued one only with the segments
    // it already has, so a partly loaded file of 100 bytes with 30 done adds 100 to the size and
    // 30 to the finished bytes.
    if (file->isDownloaded()) {
        finishedFiles.push_back(file);
        addFileBytes(file->getSize(), file->getSize());
    } else {
        queuedFiles.push_back(file);
        addFileBytes(file->getSize(), file->getDownloadedSegments());
    }
    setDirty();
}

// With finished set, the file only moves from the queued to the finished list and the totals stay,
// as its bytes still belong to the bundle. Otherwise it leaves the bundle and its bytes are taken
// off. The file must be one of this bundle's, since the subtraction on the queued path does not
// depend on finding it.
void Bundle::detachFile(const QueueItemPtr& file, bool finished) {
    if (!finished && file->isDownloaded()) {
        removeFinishedFile(file);
        return;
    }
    swapRemove(queuedFiles, file);
    if (finished) {
        finishedFiles.push_back(file);
        return;
    }
    // Tells sendUBDUpdates to include the new size in its next messages.
    setFlag(FLAG_UPDATE_SIZE);
    subtractFileBytes(file->getSize(), file->getDownloadedSegments());
}

void Bundle::removeFinishedFile(const QueueItemPtr& file) {
    // Tested before the subtraction: a second call for the same file would otherwise take its
    // bytes off the totals twice.
    if (std::find(finishedFiles.begin(), finishedFiles.end(), file) == finishedFiles.end())
        return;
    subtractFileBytes(file->getSize(), file->getDownloadedSegments());
    swapRemove(finishedFiles, file);
}

void Bundle::detachAllFiles() {
    if (!queuedFiles.empty())
        setFlag(FLAG_UPDATE_SIZE);
    // The bytes are taken off while the lists still hold the files; clearing first would leave
    // nothing to subtract and the totals would stay too high.
    for (const auto* files : {&queuedFiles, &finishedFiles}) {
        for (const auto& file : *files)
            subtractFileBytes(file->getSize(), file->getDownloadedSegments());
    }
    queuedFiles.clear();
    finishedFiles.clear();
}

void Bundle::getDirectoryFiles(const std::string& directory, QueueItemList& out) const {
    // When the whole bundle is asked for, each queued file matches and the path comparison is
    // skipped. Finished files are not returned in either case.
    const bool whole = directory == target;
    for (const auto& file : queuedFiles)
        if (whole || CoreUtil::isSubPath(file->getTarget(), directory))
            out.push_back(file);
}

QueueItemList Bundle::getFailedFiles() const {
    QueueItemList failed;
    for (const auto& file : finishedFiles)
        if (file->getStatus() == QueueItem::STATUS_VALIDATION_ERROR)
            failed.push_back(file);
    return failed;
}

// Relies on the order of the file statuses: those above the validation error count as complete. A
// bundle with no files at all gives true, because all_of holds for an empty list.
bool Bundle::filesCompleted() const {
    return queuedFiles.empty() && std::all_of(finishedFiles.begin(), finishedFiles.end(), [](const QueueItemPtr& f) {
               return f->getStatus() > QueueItem::STATUS_VALIDATION_ERROR;
           });
}

// ---- Byte counters ----

void Bundle::addFileBytes(int64_t fileSize, int64_t finished) noexcept {
    fileBytes.add(fileSize);
    finishedBytes.add(finished);
    publishByteTotals();
}

void Bundle::subtractFileBytes(int64_t fileSize, int64_t finished) noexcept {
    fileBytes.subtract(fileSize);
    finishedBytes.subtract(finished);
    publishByteTotals();
}

// Other code reads size and finishedSegments, not the sums behind them. Adding and subtracting
// happen on the sums, so that taking one of two huge files away again gives the right figure,
// which a total already cut off at the maximum could not.
void Bundle::publishByteTotals() noexcept {
    size = fileBytes.get();
    publishFinishedBytes();
}

void Bundle::publishFinishedBytes() noexcept {
    finishedSegments = finishedBytes.get();
}

// For progress within files already attached: only the finished bytes move, the size stays. The
// bundle becomes dirty so that the segment reaches the queue file.
void Bundle::addFinishedSegment(int64_t bytes) {
    finishedBytes.add(bytes);
    publishFinishedBytes();
    setDirty();
}

void Bundle::removeFinishedSegment(int64_t bytes) noexcept {
    finishedBytes.subtract(bytes);
    publishFinishedBytes();
    // The saved segments would otherwise be trusted again at the next start.
    setDirty();
}

int64_t Bundle::getDownloadedBytes() const noexcept {
    // Both parts may be close to the largest number, so they are added through the saturating sum
    // instead of with a plain +, which could overflow.
    SaturatingTotal downloaded;
    downloaded.add(finishedSegments);
    downloaded.add(currentDownloaded);
    return downloaded.get();
}

// Clears the running figures, so that getDownloadedBytes no longer adds bytes of transfers on top
// of the finished ones. A timeFinished above 0 is also what makes toXml write it for a directory
// bundle.
void Bundle::markFinished() {
    speed = 0;
    currentDownloaded = 0;
    timeFinished = now();
}

// With a size of 1000, 400 bytes loaded and a speed of 50, this gives 12. A result of 0 also
// stands for an unknown time, when no speed has been measured; allowAutoSearch treats it that way.
int64_t Bundle::getSecondsLeft() const noexcept {
    // Read once: the download side may zero it between the test and the division.
    const int64_t current = speed;
    return current > 0 ? (size - getDownloadedBytes()) / current : 0;
}

// ---- Sources and per-user files ----

Bundle::SourceList::iterator Bundle::findSource(SourceList& list, const UserPtr& user) {
    return std::find_if(list.begin(), list.end(), [&](const BundleSource& s) { return s.user.user == user; });
}

Bundle::SourceList::const_iterator Bundle::findSource(const SourceList& list, const UserPtr& user) {
    return std::find_if(list.begin(), list.end(), [&](const BundleSource& s) { return s.user.user == user; });
}

// Places a file by the bundle's order. The first two files are appended as they come, even in name
// order, and orderUserFiles reproduces exactly that. While ordering is deferred, name-ordered
// files are appended too.
void Bundle::insertUserFile(QueueItemList& list, const QueueItemPtr& file) const {
    if (list.size() < 2) {
        list.push_back(file);
    } else if (seqOrder && userOrderDeferred) {
        list.push_back(file);
    } else if (seqOrder) {
        insertInNameOrder(list, file);
    } else {
        list.push_back(file);
        // The new file trades places with a random one, possibly itself: added to three files, it
        // may land at any index from 0 to 3, and index 3 leaves it at the end.
        std::swap(list.back(), list[Util::rand() % list.size()]);
    }
}

// Returns true when the user had no file in this bundle before, so the caller learns of a new
// source. The user's list is chosen by the file's priority at this moment.
bool Bundle::addUserFile(const QueueItemPtr& file, const HintedUser& user, bool wasBadSource) {
    insertUserFile(userQueues[priorityIndex(file->getPriority())][user.user], file);

    // The file no longer counts against the user. The bad record goes away with its last file,
    // after which isBadSource is false for the user.
    if (wasBadSource) {
        auto bad = findSource(badSources, user.user);
        if (bad != badSources.end()) {
            bad->size.subtract(file->getSize());
            if (--bad->files == 0)
                badSources.erase(bad);
        }
    }

    auto source = findSource(sources, user.user);
    if (source != sources.end()) {
        ++source->files;
        source->size.add(file->getSize());
        return false;
    }
    sources.emplace_back(user, file->getSize() - file->getDownloadedSegments());
    return true;
}

// Returns true when this was the user's last file here and the source record is gone. The list is
// looked up by the file's present priority, so a file must be removed before its priority changes
// and added again afterwards; otherwise it would stay behind in the old list.
bool Bundle::removeUserFile(const QueueItemPtr& file, const UserPtr& user, Flags::MaskType reasonFlags) {
    auto& queue = userQueues[priorityIndex(file->getPriority())];
    auto list = queue.find(user);
    if (list != queue.end()) {
        auto it = std::find(list->second.begin(), list->second.end(), file);
        // A plain erase, as the rest of the list must keep its download order. An emptied list is
        // dropped with its user just below.
        if (it != list->second.end())
            list->second.erase(it);
        if (list->second.empty())
            queue.erase(list);
    }

    auto source = findSource(sources, user);
    if (source == sources.end())
        return false;

    // Any reason flag records the user as a bad source as well; 0 removes the file without a mark.
    // This has to precede the erase further down, because the new record copies its user from the
    // source.
    if (reasonFlags != 0) {
        auto bad = findSource(badSources, user);
        if (bad != badSources.end()) {
            ++bad->files;
            bad->flags |= reasonFlags;
            bad->size.add(file->getSize());
        } else {
            badSources.emplace_back(source->user, file->getSize(), reasonFlags);
        }
    }

    source->size.subtract(file->getSize());
    if (--source->files > 0)
        return false;
    sources.erase(source);
    return true;
}

// Sends the file to the back so that the user's other files of that priority come first at the
// next pick: rotating A in A, B, C gives B, C, A. With fewer than two files there is nothing to
// change.
void Bundle::rotateUserFile(const QueueItemPtr& file, const UserPtr& user) {
    auto& queue = userQueues[priorityIndex(file->getPriority())];
    auto list = queue.find(user);
    if (list == queue.end() || list->second.size() < 2)
        return;
    auto it = std::find(list->second.begin(), list->second.end(), file);
    if (it != list->second.end())
        std::rotate(it, std::next(it), list->second.end());
}

void Bundle::orderUserFiles() {
    if (!userOrderDeferred)
        return;
    // Reset before the order is looked at, so that later inserts are placed one by one again, also
    // in a bundle that shuffles its files.
    userOrderDeferred = false;
    if (!seqOrder)
        return;
    const QueueItem::AlphaSortOrder before;
    for (auto& queue : userQueues) {
        for (auto& [user, list] : queue) {
            // The order of inserting one by one: the first two files stay as they came, so a
            // sort gives it only when they came in order.
            if (list.size() < 3)
                continue;
            if (!before(list[1], list[0])) {
                QueueItem::AlphaSortOrder::sort(list);
                continue;
            }
            // Here the first two are out of name order, so a sort would give another result. The
            // list is rebuilt instead: the first two go back unchanged and the others are inserted
            // as insertUserFile would have done.
            QueueItemList arrived;
            arrived.swap(list);
            list.assign(arrived.begin(), arrived.begin() + 2);
            for (auto file = arrived.begin() + 2; file != arrived.end(); ++file)
                insertInNameOrder(list, *file);
        }
    }
}

// The bad sources are kept, so a user marked before is still known as bad.
void Bundle::clearUserFiles() {
    for (auto& queue : userQueues)
        queue.clear();
    sources.clear();
}

QueueItemPtr Bundle::getNextFile(const UserPtr& user, const OrderedStringSet& onlineHubs, std::string& lastError,
                                 Priority minPriority, int64_t wantedSize, int64_t lastSpeed, DownloadSlotKind slotKind,
                                 bool allowOverlap) const {
    // Goes down from HIGHEST and stops at minPriority, with 0 as the floor because p becomes an
    // array index. A file of a lower priority is considered only when none of the higher lists
    // gives a segment.
    for (int p = static_cast<int>(Priority::HIGHEST); p >= std::max(0, static_cast<int>(minPriority)); --p) {
        const auto& queue = userQueues[static_cast<size_t>(p)];
        auto list = queue.find(user);
        if (list == queue.end())
            continue;
        if (auto file = getNextListFile(list->second, user, onlineHubs, lastError, wantedSize, lastSpeed, slotKind,
                                        allowOverlap))
            return file;
    }
    return nullptr;
}

// The first file of the list with a segment for the user. A file at its segment limit has none
// without overlapping, so it is passed over unasked; lastError still ends as asking every file
// would leave it, by asking afterwards the last of those passed over since the last error.
QueueItemPtr Bundle::getNextListFile(const QueueItemList& files, const UserPtr& user,
                                     const OrderedStringSet& onlineHubs, std::string& lastError, int64_t wantedSize,
                                     int64_t lastSpeed, DownloadSlotKind slotKind, bool allowOverlap) const {
    auto hasSegment = [&](QueueItem& file, std::string& error) {
        return file.hasSegment(user, onlineHubs, error, wantedSize, lastSpeed, slotKind, allowOverlap);
    };
    // With overlapping allowed, a file at its limit may still have a segment to give, so then none
    // is passed over.
    const bool passFull = !allowOverlap && !filesAtSegmentLimit.empty();
    std::vector<QueueItem*> passed;
    std::string error;
    QueueItemPtr found;
    for (const auto& file : files) {
        if (passFull && filesAtSegmentLimit.count(file.get()) > 0) {
            passed.push_back(file.get());
            continue;
        }
        if (passed.empty()) {
            if (hasSegment(*file, lastError))
                return file;
            continue;
        }
        error.clear();
        if (hasSegment(*file, error)) {
            found = file;
            break;
        }
        // An error from this later file would have overwritten those of the files passed over
        // before it, so these no longer need asking. Take A at its limit, B failing with an error,
        // C at its limit and D with a segment: B's error is kept, A is forgotten, and only C is
        // asked afterwards.
        if (!error.empty()) {
            lastError.swap(error);
            passed.clear();
        }
    }
    // Backwards, because the last error wins: the first one met from the end is the one to keep.
    // The results of these calls are ignored; only the error text matters.
    for (auto file = passed.rbegin(); file != passed.rend(); ++file) {
        error.clear();
        hasSegment(**file, error);
        if (!error.empty()) {
            lastError.swap(error);
            break;
        }
    }
    return found;
}

// The set holds plain pointers, used only as keys and never followed. A file must be taken out
// before it is destroyed, or a new file at the same address would be taken for it.
void Bundle::setFileAtSegmentLimit(const QueueItem* file, bool atLimit) {
    if (atLimit)
        filesAtSegmentLimit.insert(file);
    else
        filesAtSegmentLimit.erase(file);
}

// Appends to out without clearing it, from the lowest priority to the highest, the reverse of the
// order in which getNextFile looks.
void Bundle::getUserFiles(const UserPtr& user, QueueItemList& out) const {
    for (const auto& queue : userQueues) {
        auto list = queue.find(user);
        if (list != queue.end())
            out.insert(out.end(), list->second.begin(), list->second.end());
    }
}

void Bundle::getSourceUsers(std::vector<HintedUser>& out) const {
    for (const auto& source : sources)
        out.push_back(source.user);
}

// Gives the average number of online sources per queued file, rounded down, not a count of
// distinct users. Three online users with 2, 2 and 1 files in a bundle of two queued files give 5
// / 2 = 2.
int Bundle::countOnlineUsers() const {
    if (queuedFiles.empty())
        return 0;
    int files = 0;
    for (const auto& source : sources)
        if (source.user.user->isSet(User::ONLINE))
            files += source.files;
    return files / static_cast<int>(queuedFiles.size());
}

// The speed covers online sources only, while the second figure is the average number of sources
// per queued file, offline ones included: sources with 3 and 2 files over four queued files give
// 1.25.
std::pair<int64_t, double> Bundle::getPrioInfo() const {
    int64_t speedSum = 0;
    double files = 0;
    for (const auto& source : sources) {
        if (source.user.user->isSet(User::ONLINE))
            speedSum += source.user.user->getSpeed();
        files += source.files;
    }
    return {speedSum, queuedFiles.empty() ? 0.0 : files / static_cast<double>(queuedFiles.size())};
}

std::unordered_map<QueueItemPtr, std::pair<int64_t, double>> Bundle::getFileBalanceInfo() const {
    std::unordered_map<QueueItemPtr, std::pair<int64_t, double>> info;
    for (const auto& file : queuedFiles) {
        if (!file->getAutoPriority())
            continue;
        int64_t speedSum = 0;
        double points = 0;
        for (const auto& source : file->getSources()) {
            const bool online = source.getUser().user->isSet(User::ONLINE);
            if (online)
                speedSum += source.getUser().user->getSpeed();
            // An offline source weighs twice as much as an online one: two online and one offline
            // source give 4 points. Files whose priority was set by hand are left out of the
            // result.
            points += online ? 1.0 : 2.0;
        }
        info.emplace(file, std::make_pair(speedSum, points));
    }
    return info;
}

// A priority set by hand is returned unchanged; only an automatic one follows the progress.
Priority Bundle::calculateProgressPriority() const {
    return autoPriority ? getProgressPriority(getDownloadedBytes()) : getPriority();
}

// ---- Running downloads ----

void Bundle::removeDownload(Download* download) {
    auto it = std::find(downloads.begin(), downloads.end(), download);
    if (it != downloads.end())
        downloads.erase(it);
}

bool Bundle::sendUBD(const UserPtr& user, AdcCommand& command) const {
    auto* clients = ClientManager::getInstance();
    return clients && clients->sendAdcCommand(command, user->getCID(), true, true, std::string(), std::string());
}

AdcCommand Bundle::makeUBD() const {
    AdcCommand command(AdcCommand::CMD_UBD, AdcCommand::TYPE_UDP);
    command.addParam("BU", getStringToken());
    return command;
}

// Counts connections per user, so a user with several transfers appears once in runningUsers. The
// result is true whenever one user runs alone, also when this is a further connection of that same
// user.
bool Bundle::addRunningUser(const UserConnection& connection) {
    const UserPtr& user = connection.getUser();
    auto running = runningUsers.find(user);
    const bool added = running == runningUsers.end();
    if (!added) {
        ++running->second;
    } else {
        // Called when a second user joins, before the newcomer is entered: singleUser must already
        // be false when the first message to the newcomer is built below, as it states the mode.
        if (runningUsers.size() == 1)
            setSingleUserMode(false);
        runningUsers.emplace(user, 1);
    }

    if (connection.isSet(UserConnection::FLAG_UBN1)) {
        AdcCommand command(AdcCommand::CMD_UBD, AdcCommand::TYPE_UDP);
        command.addParam("TO", connection.getToken());
        command.addParam("BU", getStringToken());
        if (added) {
            command.addParam("SI", std::to_string(size));
            command.addParam("NA", getName());
            command.addParam("DL", std::to_string(getDownloadedBytes()));
            command.addParam(singleUser ? "SU1" : "MU1");
            command.addParam("AD1");
            // Only a user whose first message could be sent is kept for later updates. If others
            // were already listed, the last reported figures are zeroed, because sendUBN reports
            // changes only and the newcomer has seen none.
            if (sendUBD(user, command)) {
                if (!ubnUsers.empty()) {
                    lastSpeed = 0;
                    lastDownloaded = 0;
                }
                ubnUsers.push_back(connection.getHintedUser());
            }
        } else {
            command.addParam("CH1");
            sendUBD(user, command);
        }
    }
    return runningUsers.size() == 1;
}

bool Bundle::removeRunningUser(const UserConnection& connection, bool reportRemoval) {
    const UserPtr& user = connection.getUser();
    auto running = runningUsers.find(user);
    if (running != runningUsers.end()) {
        // The user stays a running one until the last of its connections is gone. That last one is
        // announced with FI1; an earlier one with RM1, and only if the caller asks for it.
        if (--running->second == 0) {
            runningUsers.erase(running);
            if (runningUsers.size() == 1)
                setSingleUserMode(true);
            if (connection.isSet(UserConnection::FLAG_UBN1)) {
                AdcCommand command = makeUBD();
                command.addParam("FI1");
                sendUBD(user, command);
                auto ubn = std::find_if(ubnUsers.begin(), ubnUsers.end(),
                                        [&](const HintedUser& u) { return u.user == user; });
                if (ubn != ubnUsers.end())
                    ubnUsers.erase(ubn);
            }
        } else if (connection.isSet(UserConnection::FLAG_UBN1) && reportRemoval) {
            AdcCommand command(AdcCommand::CMD_UBD, AdcCommand::TYPE_UDP);
            command.addParam("TO", connection.getToken());
            command.addParam("RM1");
            sendUBD(user, command);
        }
    }

    if (!runningUsers.empty())
        return false;
    // With nobody running, the figures of the last transfers must not linger: currentDownloaded
    // would still be added to the finished bytes.
    speed = 0;
    currentDownloaded = 0;
    return true;
}

void Bundle::setSingleUserMode(bool single) {
    // In single-user mode sendUBN returns before it compares figures, so the old ones would go
    // stale. From zero, the first positive speed after the return to several users counts as a
    // change.
    if (single) {
        lastSpeed = 0;
        lastDownloaded = 0;
    }
    singleUser = single;
    if (ubnUsers.empty())
        return;

    AdcCommand command = makeUBD();
    command.addParam("UD1");
    if (single) {
        command.addParam("SU1");
        command.addParam("DL", std::to_string(finishedSegments));
    } else {
        command.addParam("MU1");
    }
    sendUBD(ubnUsers.front().user, command);
}

// Refreshes speed, currentDownloaded and actual from the running downloads, then collects messages
// in out for the caller to send. Returns false, with the old figures left in place, when no
// download has a measurable speed yet.
bool Bundle::sendUBN(UbnList& out) {
    int64_t speedSum = 0;
    int64_t posSum = 0;
    double ratioSum = 0;
    int counted = 0;
    for (const auto* download : downloads) {
        if (download->getAverageSpeed() <= 0 || download->getStart() == 0)
            continue;
        speedSum += download->getAverageSpeed();
        posSum += download->getPos();
        ratioSum += download->getPos() > 0
                        ? static_cast<double>(download->getActual()) / static_cast<double>(download->getPos())
                        : 1.0;
        ++counted;
    }
    // Each counted download adds a positive speed, so past this test counted is at least 1 and the
    // division below has a divisor.
    if (speedSum == 0)
        return false;

    currentDownloaded = posSum;
    speed = speedSum;
    const double ratio = ratioSum / counted;
    const int64_t downloaded = getDownloadedBytes();
    // Applies the average ratio of actual to nominal bytes to the whole amount: downloads at 800
    // of 1000 and 1000 of 1000 average 0.9, so 10000 downloaded bytes give 9000. The average is
    // not weighted by size. A ratio of 0 falls back to the plain count.
    actual = ratio == 0 ? downloaded : scaleBytes(downloaded, ratio);

    if (singleUser || ubnUsers.empty())
        return true;

    std::string speedText;
    // Speed is reported only when it moved by more than a tenth of the last reported value: after
    // 1000, a speed of 1100 is silent and 1101 is sent. Since lastSpeed changes only on a report,
    // slow drift adds up until it is told.
    if (std::llabs(speed - lastSpeed) > lastSpeed / 10) {
        speedText = formatSpeed(speed);
        lastSpeed = speed;
    }
    double percent = 0;
    // The same idea for progress, with a step of half a percent of the size: for 1000000 bytes,
    // more than 5000 must have changed. A percent left at 0 means there is nothing to report.
    if (std::llabs(lastDownloaded - downloaded) > size / 200) {
        percent = getPercentage(downloaded);
        lastDownloaded = downloaded;
    }

    if (speedText.empty() && percent <= 0)
        return true;
    for (const auto& user : ubnUsers) {
        AdcCommand command(AdcCommand::CMD_UBN, AdcCommand::TYPE_UDP);
        command.addParam("BU", getStringToken());
        if (!speedText.empty())
            command.addParam("DS", speedText);
        if (percent > 0)
            command.addParam("PE", Util::formatDecimal(percent, 2));
        out.emplace_back(user.user->getCID(), command);
    }
    return true;
}

void Bundle::sendUBDUpdates() {
    if (ubnUsers.empty())
        return;
    // Read and cleared once before the loop, so that each listed user gets the same message. With
    // no such users the method returned earlier and the flag stays set for a later call.
    const bool sizeChanged = isSet(FLAG_UPDATE_SIZE);
    unsetFlag(FLAG_UPDATE_SIZE);
    for (const auto& user : ubnUsers) {
        AdcCommand command = makeUBD();
        if (sizeChanged)
            command.addParam("SI", std::to_string(size));
        command.addParam("UD1");
        sendUBD(user.user, command);
    }
}

// ---- Searching, partial sharing, errors, saving ----

bool Bundle::allowAutoSearch() const {
    if (isSet(FLAG_SCHEDULE_SEARCH))
        return false;
    // The limit is compared with the average number of online sources per file, so a bundle that
    // is well supplied is not searched for.
    if (countOnlineUsers() >= SettingsManager::getInstance()->getInt(SettingsManager::AutoSearchLimit))
        return false;
    // Also stops a bundle with no queued files, as all_of is true for an empty list.
    if (std::all_of(queuedFiles.begin(), queuedFiles.end(), [](const QueueItemPtr& f) { return f->isPausedPrio(); }))
        return false;
    const int64_t secondsLeft = getSecondsLeft();
    // A bundle with 1 to 19 seconds left is about to finish and is not searched for; 0 lets the
    // search go ahead, as it is what an unknown time gives.
    return secondsLeft == 0 || secondsLeft >= 20;
}

// Reads the setting again, so the answer follows both the passing of time and a changed window,
// and stores it for isRecent.
bool Bundle::checkRecent() {
    const int hours = SettingsManager::getInstance()->getInt(SettingsManager::RecentBundleHours);
    // By difference, as at construction: the date may be up to the largest number.
    recent = hours > 0 && now() - contentDate < static_cast<int64_t>(hours) * 3600;
    return recent;
}

bool Bundle::isFinishNotifyUser(const UserPtr& user) const {
    return std::any_of(finishNotifyUsers.begin(), finishNotifyUsers.end(),
                       [&](const auto& entry) { return entry.first.user == user; });
}

void Bundle::addFinishNotifyUser(const HintedUser& user, const std::string& remoteToken) {
    // Each user is entered once, with the token of the first call; a later call with another token
    // changes nothing. Bad sources are refused.
    if (!isFinishNotifyUser(user.user) && !isBadSource(user.user))
        finishNotifyUsers.emplace_back(user, remoteToken);
}

void Bundle::removeFinishNotifyUser(const UserPtr& user) {
    auto it = std::find_if(finishNotifyUsers.begin(), finishNotifyUsers.end(),
                           [&](const auto& entry) { return entry.first.user == user; });
    if (it != finishNotifyUsers.end())
        finishNotifyUsers.erase(it);
}

void Bundle::setHookError(const ActionHookRejectionPtr& rejection) {
    hookError = rejection;
    // The text is stored as well because getStatusString shows lastError for the failed statuses.
    lastError = ActionHookRejection::toText(rejection);
}

std::string Bundle::getStatusString() const {
    switch (status) {
    case STATUS_NEW:
    case STATUS_QUEUED: {
        const double percent = getPercentage(getDownloadedBytes());
        // Paused is tested before speed, so a paused bundle whose transfers are still running down
        // is shown as paused.
        if (isPausedPrio())
            return formatPercent(ResourceManager::PausedPct, percent);
        return formatPercent(speed > 0 ? ResourceManager::RunningPct : ResourceManager::WaitingPct, percent);
    }
    case STATUS_DOWNLOAD_ERROR:
    case STATUS_VALIDATION_ERROR:
        return lastError;
    case STATUS_RECHECK:
        return ResourceManager::getString(ResourceManager::Rechecking);
    case STATUS_DOWNLOADED:
        return ResourceManager::getString(ResourceManager::Downloaded);
    case STATUS_VALIDATION_RUNNING:
        return ResourceManager::getString(ResourceManager::ValidatingContent);
    case STATUS_COMPLETED:
        return ResourceManager::getString(ResourceManager::Finished);
    case STATUS_SHARED:
        return ResourceManager::getString(ResourceManager::Shared);
    }
    return std::string();
}

// Ignored while the bundle is new, so attaching files during filling does not mark it. getDirty
// and takeDirty also answer false in that status.
void Bundle::setDirty() noexcept {
    if (status != STATUS_NEW)
        dirty = true;
}

// ---- Queue file ----

std::string Bundle::getBundleFile() const { return bundleFileOf(getToken()); }

std::string Bundle::bundleFileOf(uint32_t token) {
    return Util::getPath(Util::UserConfig) + "Bundles/Bundle" + std::to_string(token) + ".xml";
}

std::string Bundle::toXml() const {
    std::string out;
    // About what one file's element takes, so that the text is not copied as it grows.
    constexpr size_t BYTES_PER_FILE = 384;
    // One element more than there are files, for the header and the closing tag: nine files
    // reserve 3840 bytes.
    out.reserve(BYTES_PER_FILE * (queuedFiles.size() + finishedFiles.size() + 1));
    out += "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n";
    auto attribute = [&out](const char* name, const std::string& value) {
        QueueItem::appendAttribute(out, name, value);
    };
    out += fileBundle ? "<File" : "<Bundle";
    attribute("Version", "2");
    if (!fileBundle)
        attribute("Target", target);
    attribute("Token", getStringToken());
    if (!fileBundle)
        attribute("Added", std::to_string(timeAdded));
    attribute("Date", std::to_string(contentDate));
    attribute("AddedByAutoSearch", addedByAutoSearch ? "1" : "0");
    if (!fileBundle) {
        // A directory bundle writes its priority only when it was set by hand; an automatic one
        // leaves the attribute out.
        if (!autoPriority)
            attribute("Priority", std::to_string(static_cast<int>(getPriority())));
        if (timeFinished > 0)
            attribute("TimeFinished", std::to_string(timeFinished));
    } else {
        // Its file keeps a priority of its own (the one its size gave, say), so the file's element
        // cannot stand for the bundle's.
        attribute("Priority", std::to_string(static_cast<int>(getPriority())));
        attribute("AutoPriority", autoPriority ? "1" : "0");
    }
    if (resumeTime > 0)
        attribute("ResumeTime", std::to_string(resumeTime));
    out += ">\r\n";
    QueueItem::SourceElements sourceElements;
    for (const auto& file : finishedFiles)
        file->save(out, sourceElements);
    for (const auto& file : queuedFiles)
        file->save(out, sourceElements);
    out += fileBundle ? "</File>\r\n" : "</Bundle>\r\n";
    return out;
}

void Bundle::writeBundleFile(const std::string& path, const std::string& document) {
    const std::string temporary = path + SAVE_EXTENSION;
    {
        File file(temporary, File::WRITE, File::CREATE | File::TRUNCATE, File::BUFFER_SEQUENTIAL);
        file.write(document.data(), document.size());
        // The data must be on disk before the rename, or a crash could leave the final name on an
        // incomplete file. The enclosing block ends the File object before the rename. If a step
        // here throws, the old bundle file is still untouched.
        file.flush(true);
    }
    // Renaming over the old file replaces it in one step: a crash leaves the old or the new file.
    File::renameFile(temporary, path);
}

void Bundle::save() {
    // A change made while the file is written sets the flag again.
    dirty = false;
    try {
        writeBundleFile(getBundleFile(), toXml());
    } catch (const FileException&) {
        // Nothing new was stored, so the bundle must stay due for another save; the caller still
        // gets the exception.
        dirty = true;
        throw;
    }
}

void Bundle::deleteBundleFile() const {
    const std::string path = getBundleFile();
    File::deleteFile(path + ".bak");
    // A save cut short leaves its temporary file, which nothing else would remove once the bundle is gone.
    File::deleteFile(path + SAVE_EXTENSION);
    File::deleteFile(path);
}

} // namespace vesk
