/*
 * Keeps the state of one queued file: its sources, running downloads and finished segments, and
 * from these decides which byte range to fetch next. hasSegment checks whether a user may serve
 * the file and asks getNextSegment for a free range, which falls back to findOverlapSegment when
 * nothing is free. Finished ranges enter through addFinishedSegment, which keeps the set merged;
 * progress, completion and part exchange rely on that merged form. Changes to the downloads or the
 * segment limit go through updateSegmentLimit, so that the bundle knows whether the file can take
 * another download. The rest writes the item to the queue file and orders lists of items by size
 * or name.
 */
#include "QueueItem.h"

#include "Bundle.h"
#include "CoreUtil.h"
#include "Download.h"
#include "HashManager.h"
#include "ClientManager.h"
#include "ResourceManager.h"
#include "SimpleXML.h"
#include "SimpleXMLWriter.h"
#include "SettingsManager.h"
#include "TextFormatter.h"
#include "TimerManager.h"
#include "Util.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>

namespace vesk {

namespace {

constexpr int64_t MiB = 1024 * 1024;
constexpr int64_t SMALL_SLOT_LIMIT = 65536 + 256;

SettingsManager& settings() { return *SettingsManager::getInstance(); }

int64_t kibSetting(SettingsManager::IntSetting key) {
    return Util::convertSize(settings().getInt(key), Util::KB);
}

// Both below never add past the limit: a peer may announce a file of nearly the largest size, and
// the plain sums would overflow in its last block.
int64_t roundUpWithin(int64_t x, int64_t block, int64_t limit) {
    // With blocks of 64, 100 becomes 128; under a limit of 120 it becomes 120, because the 28
    // bytes to add are compared with the 20 that are left before anything is added.
    const int64_t rest = x % block;
    if (rest == 0)
        return std::min(x, limit);
    return block - rest >= limit - x ? limit : x + (block - rest);
}

// For start 900, length 200 and limit 1000 the result is 1000. Start must not lie past the limit,
// or the room left would be negative.
int64_t endWithin(int64_t start, int64_t length, int64_t limit) {
    return length >= limit - start ? limit : start + length;
}

int64_t roundDown(int64_t x, int64_t block) { return x - x % block; }

// The size the scan reaches by taking off one block at a time while its range still overlaps a
// segment that begins at `obstacle`: the largest that ends there or before, or, when there is none
// above one block, the size at which the block-level test takes over. Taken in one step, as a fine
// tree and a huge wanted size would otherwise make a step per block of the file for every start.
int64_t shrunkBefore(int64_t start, int64_t current, int64_t obstacle, int64_t block) {
    // Number of blocks that can come off while at least one byte, and at most one block, remains.
    // For start 0, current 640, obstacle 200 and block 64 this is 9; the 440 bytes past the
    // obstacle need 7 blocks off, so the result is 192, which ends before 200.
    const int64_t toBlockLevel = (current - 1) / block;
    if (obstacle <= start)
        return current - toBlockLevel * block;
    const int64_t past = current - (obstacle - start);
    const int64_t toObstacle = past / block + (past % block != 0);
    return current - std::min(toBlockLevel, toObstacle) * block;
}

// Halves go up: with blocks of 64, 150 gives 128 and 160 gives 192. A value below half a block
// gives 0, so getNextSegment calls this only for sizes above one block.
int64_t roundToNearest(int64_t x, int64_t block) {
    const int64_t half = block / 2;
    return (x + half) - ((x + half) % block);
}

// The byte a peer's block number stands for, never past the file's end: the product alone would
// overflow for a file announced as huge. An empty file has blocks of no size.
int64_t partOffset(uint16_t block, int64_t blockSize, int64_t fileSize) {
    if (blockSize <= 0)
        return 0;
    // With blocks of 64 in a file of 150 bytes, block 2 starts at 128, while block 3 exceeds 150 /
    // 64 = 2 and gives the end, 150.
    return block > fileSize / blockSize ? fileSize : block * blockSize;
}

// Matches by user alone and ignores the hub hint, so a user counts as the same source on whichever
// hub it was found. The pointer leads into the list and ends with the entry.
template <typename List>
typename List::value_type* findUser(List& list, const UserPtr& user) {
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const typename List::value_type& s) { return s.getUser().user == user; });
    return it == list.end() ? nullptr : &*it;
}

// Accepts the old volume names such as ".r00"; ".rar" has the same length but a letter in third
// place, so it is not taken for a volume.
bool isRarVolumeExtension(const std::string& ext) {
    return ext.size() == 4 && ext[1] == 'r' && ext[2] >= '0' && ext[2] <= '9';
}

} // namespace

// The parameters hide the members of the same name, hence the explicit this-> where the member is
// meant.
QueueItem::QueueItem(const std::string& target, int64_t size, Priority priority, Flags::MaskType flags,
                     int64_t timeAdded, const TTHValue& tth, const std::string& tempTarget, uint32_t token)
    : QueueItemBase(target, size, priority, timeAdded, token, flags), tthRoot(tth), tempTarget(tempTarget) {
    // Lists and viewed files leave here, so neither the size rules nor the computed segment limit
    // below apply to them.
    if (isSet(FLAG_FILE_LIST) || isSet(FLAG_CLIENT_VIEW)) {
        this->priority = Priority::HIGHEST;
        return;
    }

    // Only an item queued without a priority of its own is graded by size. The limits are tried
    // from the smallest class up and the first that fits wins, so a size equal to a limit still
    // belongs to that class.
    if (priority == Priority::DEFAULT) {
        if (size <= kibSetting(SettingsManager::HighestPrioSize))
            this->priority = Priority::HIGHEST;
        else if (size <= kibSetting(SettingsManager::HighPrioSize))
            this->priority = Priority::HIGH;
        else if (size <= kibSetting(SettingsManager::NormalPrioSize))
            this->priority = Priority::NORMAL;
        else if (size <= kibSetting(SettingsManager::LowPrioSize))
            this->priority = Priority::LOW;
        else if (settings().getBool(SettingsManager::LowestPrio))
            this->priority = Priority::LOWEST;
        else if (settings().getBool(SettingsManager::UseAutoPriorityByDefault)) {
            // Automatic priority starts low; calculateAutoPriority later derives it from the bytes
            // downloaded.
            this->priority = Priority::LOW;
            autoPriority = true;
        } else
            this->priority = Priority::NORMAL;
    }

    maxSegments = getMaxSegments(size);
}

// The bundle was given this pointer when the file reached its limit, so it is withdrawn before the
// object goes.
QueueItem::~QueueItem() {
    if (atSegmentLimit && bundle)
        bundle->setFileAtSegmentLimit(this, false);
}

uint8_t QueueItem::getMaxSegments(int64_t size) {
    if (settings().getBool(SettingsManager::SegmentsManual))
        return std::min<uint8_t>(static_cast<uint8_t>(settings().getInt(SettingsManager::NumberOfSegments)), 10);

    // Each step doubles the size bound from 15 MiB on.
    if (size < 2 * MiB)
        return 1;
    if (size < 15 * MiB)
        return 2;
    // The bounds are 30, 60, 120 MiB and so on. A file of 100 MiB passes 30 and 60 and gets 5
    // segments; from 1920 MiB on the count stays at 10.
    uint8_t segments = 3;
    for (int64_t bound = 30 * MiB; segments < 10 && size >= bound; bound *= 2)
        ++segments;
    return segments;
}

// Draws at random until it meets an item that is neither running nor paused, with at most as many
// draws as there are items. If none turns up, the last one drawn is returned all the same, so null
// comes only from an empty list.
QueueItemPtr QueueItem::pickSearchItem(const QueueItemList& items) {
    if (items.empty())
        return nullptr;
    // Has to come before the loop: with a single item the modulo there would divide by zero.
    if (items.size() == 1)
        return items.front();

    QueueItemPtr picked;
    for (size_t tries = 0; tries < items.size(); ++tries) {
        // Modulo one less than the count: the last entry is never drawn among several.
        picked = items[Util::rand() % (items.size() - 1)];
        if (picked->getDownloads().empty() && !picked->isPausedPrio())
            break;
    }
    return picked;
}

// Without a bundle the item's own priority decides. In a bundle, an item of highest priority is
// stopped only by a forced pause, while other items pause when either they or the bundle are
// paused.
bool QueueItem::isPausedPrio() const noexcept {
    if (!bundle)
        return QueueItemBase::isPausedPrio();
    if (priority == Priority::HIGHEST)
        return bundle->getPriority() == Priority::PAUSED_FORCE;
    // The qualified calls reach the plain priority test of the base class instead of an override.
    return bundle->QueueItemBase::isPausedPrio() || QueueItemBase::isPausedPrio();
}

Priority QueueItem::calculateAutoPriority() const {
    return autoPriority ? getProgressPriority(getDownloadedBytes()) : getPriority();
}

// ---- Names and paths ----

std::string QueueItem::getTargetFileName() const { return Util::getFileName(target); }

std::string QueueItem::getFilePath() const { return Util::getFilePath(target); }

// A partial list keeps its target as it is; a full list gets an extension that tells whether it is
// compressed.
std::string QueueItem::getListName() const {
    if (isSet(FLAG_PARTIAL_LIST))
        return target;
    return target + (isSet(FLAG_XML_BZLIST) ? ".xml.bz2" : ".xml");
}

// Gives the path to download to, building it on first use and keeping it in tempTarget. File lists
// get an empty path and leave the member alone; viewed and opened files are written straight to
// their target. The reference is to the member, so a later setTempTarget changes what it shows.
const std::string& QueueItem::resolveTempTarget() {
    if (isSet(FLAG_FILE_LIST)) {
        static const std::string none;
        return none;
    }
    if (isSet(FLAG_CLIENT_VIEW) || isSet(FLAG_OPEN))
        tempTarget = target;
    else if (tempTarget.empty())
        tempTarget = makeTempTarget();
    return tempTarget;
}

// A name that leaves no room for the extension gets a shorter one, kept apart from its neighbours by the TTH.
std::string QueueItem::makeTempTarget() const {
    const std::string extension = TEMP_EXTENSION;
    const auto name = getTargetFileName();
    // NAME_MAX limits a single path component, so the file name is measured with its extension and
    // the directory is left out.
    if (name.size() + extension.size() <= NAME_MAX)
        return target + extension;
    return getFilePath() + CoreUtil::makeTthFileName(name, tthRoot, NAME_MAX - extension.size()) + extension;
}

void QueueItem::setTempTarget(const std::string& path) {
    if (!isSet(FLAG_FILE_LIST))
        tempTarget = path;
}

bool QueueItem::fileExistsOnDisk() const {
    // Relies on the order of the status values: those before STATUS_DOWNLOADED mean the data is
    // still in the temporary file.
    return Util::fileExists(status < STATUS_DOWNLOADED ? tempTarget : target);
}

// ---- Sources ----

void QueueItem::addSource(const HintedUser& user) {
    // A user who was dropped earlier comes back as the old entry, with its flags, blocked hubs and
    // hub hint; the hint passed in is then not used. The current sources are not searched, so the
    // caller must know that the user is not among them.
    auto bad = std::find_if(badSources.begin(), badSources.end(),
                            [&](const Source& s) { return s.getUser().user == user.user; });
    if (bad != badSources.end()) {
        sources.push_back(std::move(*bad));
        badSources.erase(bad);
        return;
    }
    sources.emplace_back(user);
}

void QueueItem::removeSource(const UserPtr& user, Flags::MaskType reason) {
    auto it = std::find_if(sources.begin(), sources.end(), [&](const Source& s) { return s.getUser().user == user; });
    if (it == sources.end())
        return;
    // The reason is set before the move, so that it travels to the bad list, where
    // isBadSourceExcept and getBadReasonText read it.
    it->setFlag(reason);
    badSources.push_back(std::move(*it));
    sources.erase(it);
}

// Tells whether the user is a bad source for a reason outside the exceptions. isBad is only ever
// set to true here, so the caller has to start it as false. A source that is bad only for an
// excepted reason gives false with isBad true.
bool QueueItem::isBadSourceExcept(const UserPtr& user, Flags::MaskType exceptions, bool& isBad) const {
    const Source* bad = findBadSource(user);
    if (!bad)
        return false;
    isBad = true;
    // The xor takes the exceptions out of the mask, which holds as long as they are bits of
    // FLAG_MASK; a bit outside it would be added instead.
    return (bad->getFlags() & (exceptions ^ Source::FLAG_MASK)) != 0;
}

QueueItem::Source* QueueItem::findSource(const UserPtr& user) { return findUser(sources, user); }

const QueueItem::Source* QueueItem::findSource(const UserPtr& user) const {
    // The cast lets one search template serve both versions; the search changes nothing and the
    // result is const again.
    return findUser(const_cast<SourceList&>(sources), user);
}

QueueItem::Source* QueueItem::findBadSource(const UserPtr& user) { return findUser(badSources, user); }

const QueueItem::Source* QueueItem::findBadSource(const UserPtr& user) const {
    return findUser(const_cast<BadSourceList&>(badSources), user);
}

size_t QueueItem::countOnlineUsers() const {
    return std::count_if(sources.begin(), sources.end(),
                         [](const Source& s) { return s.getUser().user->isSet(User::ONLINE); });
}

void QueueItem::getOnlineUsers(std::vector<HintedUser>& out) const {
    for (const auto& source : sources)
        if (source.getUser().user->isSet(User::ONLINE))
            out.push_back(source.getUser());
}

void QueueItem::blockSourceHub(const HintedUser& user) {
    // Blocks the hub in the hint for this source alone. A user who is not a current source is
    // ignored.
    if (Source* source = findSource(user.user))
        source->getBlockedHubs().insert(user.hint);
}

bool QueueItem::isHubBlocked(const UserPtr& user, const std::string& url) const {
    const Source* source = findSource(user);
    return source && source->getBlockedHubs().count(url) > 0;
}

// The blocked hubs are owned through a unique pointer, so a copy needs a set of its own; blocking
// a hub on one copy leaves the other as it was.
QueueItem::Source::Source(const Source& other)
    : Flags(other), partialSource(other.partialSource), user(other.user),
      blockedHubs(other.blockedHubs ? std::make_unique<OrderedStringSet>(*other.blockedHubs) : nullptr) {}

QueueItem::Source& QueueItem::Source::operator=(const Source& other) {
    // The copy is made first and then moved in, so a failed allocation leaves this object
    // unchanged. This needs a move assignment in the class: without one the temporary would select
    // this operator again, endlessly.
    if (this != &other)
        *this = Source(other);
    return *this;
}

const OrderedStringSet& QueueItem::Source::getBlockedHubs() const noexcept {
    // The set is allocated only by the first block, so readers of a source without one share this
    // empty set.
    static const OrderedStringSet none;
    return blockedHubs ? *blockedHubs : none;
}

OrderedStringSet& QueueItem::Source::getBlockedHubs() {
    if (!blockedHubs)
        blockedHubs = std::make_unique<OrderedStringSet>();
    return *blockedHubs;
}

// Settles the hub to download through; the result tells whether the choice was made here or hubUrl
// was fine as it stood. A hub that is not blocked is kept with false. Otherwise the first online
// hub that is not blocked replaces it, and if there is none, hubUrl stays although the result is
// true.
bool QueueItem::Source::updateDownloadHubUrl(const OrderedStringSet& onlineHubs, std::string& hubUrl,
                                             bool useSourceHub) const {
    if (useSourceHub) {
        hubUrl = user.hint;
        return true;
    }
    const auto& blocked = getBlockedHubs();
    if (blocked.count(hubUrl) == 0)
        return false;
    for (const auto& hub : onlineHubs) {
        if (blocked.count(hub) == 0) {
            hubUrl = hub;
            break;
        }
    }
    return true;
}

std::string QueueItem::Source::getBadReasonText() const {
    // The order is the precedence: a source flagged with both a bad tree and slowness is reported
    // with the invalid tree. No matching flag gives an empty text.
    static const std::pair<Flags::MaskType, ResourceManager::StringId> reasons[] = {
        {FLAG_FILE_NOT_AVAILABLE, ResourceManager::FileNotAvailable},
        {FLAG_BAD_TREE, ResourceManager::InvalidTree},
        {FLAG_NO_NEED_PARTS, ResourceManager::NoNeededPart},
        {FLAG_NO_TTHF, ResourceManager::SourceTooOld},
        {FLAG_SLOW_SOURCE, ResourceManager::SlowUser},
        {FLAG_UNTRUSTED, ResourceManager::CertificateNotTrusted},
        {FLAG_TTH_INCONSISTENCY, ResourceManager::TthInconsistency},
    };
    for (const auto& [flag, text] : reasons)
        if (isSet(flag))
            return ResourceManager::getString(text);
    return std::string();
}

// ---- Running downloads ----

void QueueItem::addDownload(Download* download) {
    // Only the pointer is kept and the item never deletes it, so a download must be removed here
    // before it is destroyed.
    downloads.push_back(download);
    updateSegmentLimit();
}

// Ends the one download of that connection, whereas removeDownloads drops whatever the user is
// running on this file. An unknown token changes nothing.
void QueueItem::removeDownload(const std::string& connectionToken) {
    auto it = std::find_if(downloads.begin(), downloads.end(),
                           [&](const Download* d) { return d->getConnectionToken() == connectionToken; });
    if (it != downloads.end())
        downloads.erase(it);
    updateSegmentLimit();
}

void QueueItem::removeDownloads(const UserPtr& user) {
    downloads.erase(std::remove_if(downloads.begin(), downloads.end(),
                                   [&](const Download* d) { return d->getUser() == user; }),
                    downloads.end());
    updateSegmentLimit();
}

void QueueItem::setMaxSegments(uint8_t value) {
    // Lowering the limit stops no running download; it only keeps getNextSegment from giving out
    // further ones until enough have ended.
    maxSegments = value;
    updateSegmentLimit();
}

// The old bundle is told before the switch, as it could not be reached afterwards and would go on
// counting this file as full. The new one then learns the current state, which updateSegmentLimit
// would not report, since it speaks up only on a change.
void QueueItem::setBundle(BundlePtr value) {
    if (atSegmentLimit && bundle)
        bundle->setFileAtSegmentLimit(this, false);
    bundle = std::move(value);
    if (atSegmentLimit && bundle)
        bundle->setFileAtSegmentLimit(this, true);
}

// A file of unknown or no size has no segments to count.
void QueueItem::updateSegmentLimit() {
    // The test for running downloads matters when maxSegments is 0: an idle file would otherwise
    // count as full.
    const bool atLimit = size > 0 && !downloads.empty() && downloads.size() >= maxSegments;
    // The bundle hears only of changes. With a limit of 3, the third download reports true, a
    // fourth reports nothing, and false follows when fewer than 3 are left.
    if (atLimit == atSegmentLimit)
        return;
    if (bundle)
        bundle->setFileAtSegmentLimit(this, atLimit);
    atSegmentLimit = atLimit;
}

// ---- Progress ----

int64_t QueueItem::getDownloadedSegments() const {
    // The plain sum is the number of distinct bytes only because mergeDone leaves no overlapping
    // ranges in the set.
    int64_t total = 0;
    for (const auto& segment : done)
        total += segment.getSize();
    return total;
}

// Adds the bytes that running downloads have received so far, which enter the finished set only
// through addFinishedSegment. The figure can therefore fall when a download is removed before
// that.
int64_t QueueItem::getDownloadedBytes() const {
    int64_t total = getDownloadedSegments();
    for (const auto* download : downloads)
        total += download->getPos();
    return total;
}

int64_t QueueItem::getAverageSpeed() const {
    int64_t total = 0;
    for (const auto* download : downloads)
        total += download->getAverageSpeed();
    return total;
}

int64_t QueueItem::getSecondsLeft() const {
    const int64_t speed = getAverageSpeed();
    // Zero speed would divide by zero, so 0 stands for an unknown time as well as for less than a
    // second.
    return speed == 0 ? 0 : (size - getDownloadedBytes()) / speed;
}

std::string QueueItem::getStatusString(int64_t downloaded, bool waiting) const {
    switch (status) {
    case STATUS_NEW:
    case STATUS_QUEUED:
        // A pause hides the difference between waiting and running; the waiting flag counts only
        // for an unpaused item in one of these two states.
        if (isPausedPrio())
            return formatPercent(ResourceManager::PausedPct, getPercentage(downloaded));
        return formatPercent(waiting ? ResourceManager::WaitingPct : ResourceManager::RunningPct,
                             getPercentage(downloaded));
    case STATUS_DOWNLOADED:
        return ResourceManager::getString(ResourceManager::Downloaded);
    case STATUS_VALIDATION_RUNNING:
        return ResourceManager::getString(ResourceManager::ValidatingContent);
    case STATUS_VALIDATION_ERROR:
        return ActionHookRejection::toText(hookError);
    case STATUS_COMPLETED:
        return ResourceManager::getString(ResourceManager::Finished);
    }
    return std::string();
}

// Appends to the three lists without clearing them. The entries of running and runningDone belong
// together by position: a download of bytes 100 to 200 that has received 30 adds (100, 100) to the
// first and (100, 30) to the second.
void QueueItem::getSegmentMap(std::vector<Segment>& running, std::vector<Segment>& runningDone,
                              std::vector<Segment>& finished) const {
    for (const auto* download : downloads) {
        running.push_back(download->getSegment());
        runningDone.emplace_back(download->getSegment().getStart(), download->getPos());
    }
    finished.insert(finished.end(), done.begin(), done.end());
}

// ---- Block size and slots ----

int64_t QueueItem::getBlockSize() {
    // -1 means that the size was not looked up yet. Without a known hash tree the file size stands
    // in, which makes the file a single block and sends getNextSegment down its undivided path.
    const int64_t cached = blockSize;
    if (cached != -1)
        return cached;
    auto* hashManager = HashManager::getInstance();
    const int64_t treeBlock = hashManager ? hashManager->getTreeBlockSize(tthRoot) : 0;
    const int64_t found = treeBlock > 0 ? treeBlock : getSize();
    blockSize = found;
    return found;
}

// A partial list qualifies whatever its size. Otherwise the file must be viewed, must not be a
// file list, and may have at most 65792 bytes.
bool QueueItem::usesSmallSlot() const noexcept {
    if (isSet(FLAG_PARTIAL_LIST))
        return true;
    if (size > SMALL_SLOT_LIMIT)
        return false;
    return isSet(FLAG_CLIENT_VIEW) && !isSet(FLAG_FILE_LIST);
}

// ---- Segments ----

Segment QueueItem::getNextSegment(int64_t blockSize, int64_t wantedSize, int64_t lastSpeed,
                                  const PartialSourcePtr& partialSource, bool allowOverlap) const {
    // Length -1 stands for a file whose size is not known yet. It differs from 0, so hasSegment
    // takes it as something to fetch.
    if (blockSize == 0 || size == -1)
        return Segment(0, -1);

    // The undivided path: one download at a time, which fetches the first gap. With blocks of 64
    // and 0 to 100 and 300 to 400 finished, the start is rounded down to 64 and the end up to 320,
    // giving 256 bytes from 64.
    if (!settings().getBool(SettingsManager::MultiChunk) || blockSize >= size) {
        if (!downloads.empty())
            return findOverlapSegment(blockSize, lastSpeed, partialSource, allowOverlap);
        if (done.empty())
            return Segment(0, size);
        const auto first = done.begin();
        if (first->getStart() > 0)
            return Segment(0, roundUpWithin(first->getStart(), blockSize, size));
        // A block finished only in part is fetched again whole: rounded up, its rest would be skipped.
        const int64_t start = roundDown(first->getEnd(), blockSize);
        const auto second = std::next(first);
        const int64_t end = second == done.end() ? getSize() : roundUpWithin(second->getStart(), blockSize, size);
        return Segment(start, end - start);
    }

    // Start -1 marks a refusal that has nothing to do with free blocks; getNoSegmentReason tells
    // the two apart by it.
    if (isPausedPrio() || downloads.size() >= maxSegments)
        return Segment(-1, 0);

    // The parts come as pairs of block numbers, so even positions hold where a range begins and
    // the next one where it ends.
    std::vector<int64_t> positions;
    if (partialSource) {
        for (const auto block : partialSource->parts)
            positions.push_back(partOffset(block, blockSize, size));
    }

    // Chunks shrink as the file fills up. At half done the factor is 1 - 0.25 = 0.75, so a wanted
    // 1 MiB becomes 768 KiB; from about 87 percent on the factor stays at a quarter.
    const double progress = static_cast<double>(getDownloadedBytes()) / static_cast<double>(size);
    // A connection's chunk size doubles after each quick segment and may near the largest number,
    // which the product would pass. Any larger figure names the same ranges of a real file.
    constexpr int64_t WANTED_LIMIT = int64_t(1) << 62;
    const double scaled = static_cast<double>(wantedSize) * std::max(1.0 - progress * progress, 0.25);
    const int64_t wanted = scaled < static_cast<double>(WANTED_LIMIT) ? static_cast<int64_t>(scaled) : WANTED_LIMIT;
    const int64_t targetSize = wanted > blockSize ? roundToNearest(wanted, blockSize) : blockSize;

    if (size <= 0)
        return findOverlapSegment(blockSize, lastSpeed, partialSource, allowOverlap);

    std::vector<Segment> neededParts;
    // The scan goes from the front: at each start it tries the target size, shrinks the range
    // until it is free or one block long, and then moves on past it.
    int64_t start = 0;
    int64_t current = targetSize;
    while (start < size) {
        // A range is cut at the file's end, so each size above the rest, rounded up to a block,
        // names the same range: shrunk block by block from a huge target, it would not end.
        current = std::min(current, roundUpWithin(size - start, blockSize, INT64_MAX));
        const int64_t end = endWithin(start, current, size);
        const Segment candidate(start, end - start);

        // A range of several blocks must touch nothing finished, but a single block counts as
        // finished only when one segment covers it whole. With blocks of 64 and bytes 0 to 100
        // finished, the block from 64 to 128 is still given out, and fetched whole.
        bool blocked = std::any_of(done.begin(), done.end(), [&](const Segment& finished) {
            if (current > blockSize)
                return candidate.overlaps(finished);
            return finished.getStart() <= start && finished.getEnd() >= end;
        });
        // Running downloads are stricter: any overlap blocks even a single block, so that two
        // sources do not load the same bytes unless findOverlapSegment decides so.
        blocked = blocked || std::any_of(downloads.begin(), downloads.end(), [&](const Download* d) {
            return candidate.overlaps(d->getSegment());
        });

        if (blocked) {
            if (current > blockSize) {
                // The nearest beginning among the segments in the way decides how far to shrink;
                // one that begins at or before start forces the size down to one block. The same
                // start is then tried again.
                int64_t obstacle = end;
                for (const auto& finished : done) {
                    if (candidate.overlaps(finished))
                        obstacle = std::min(obstacle, finished.getStart());
                }
                for (const auto* d : downloads) {
                    if (candidate.overlaps(d->getSegment()))
                        obstacle = std::min(obstacle, d->getSegment().getStart());
                }
                current = shrunkBefore(start, current, obstacle, blockSize);
                continue;
            }
        } else if (!partialSource) {
            return candidate;
        } else {
            // For a partial source a free range is not returned at once. Its overlaps with the
            // peer's parts are collected: a range from 0 to 256 and a part from 128 to 512 give
            // 128 to 256.
            for (size_t i = 0; i + 1 < positions.size(); i += 2) {
                const int64_t b = positions[i];
                const int64_t e = positions[i + 1];
                const int64_t partStart = std::max(start, b);
                const int64_t partEnd = std::min(end, e);
                // A peer's pair may end where it begins, or before: it holds none of the range.
                if (((b <= start && start < e) || (start <= b && b < end)) && partEnd > partStart)
                    neededParts.emplace_back(partStart, partEnd - partStart);
            }
        }
        // Reached when a single block is blocked, or when a free range has been compared with the
        // peer's parts. The next start gets the full target size again.
        start = end;
        current = targetSize;
    }

    if (neededParts.empty())
        return findOverlapSegment(blockSize, lastSpeed, partialSource, allowOverlap);

    // One of the collected ranges is drawn at random, so peers that hold the same parts need not
    // all be asked for the same one. The list is not empty here, which keeps the modulo valid.
    const Segment& part = neededParts[Util::rand() % neededParts.size()];
    return Segment(part.getStart(), std::min(part.getSize(), targetSize));
}

// Lets a faster source take over the rest of a slow running segment. An empty segment means that
// there is nothing to take over. The speed test up front also protects the division by lastSpeed
// below.
Segment QueueItem::findOverlapSegment(int64_t blockSize, int64_t lastSpeed, const PartialSourcePtr& partialSource,
                                      bool allowOverlap) const {
    if (!allowOverlap || partialSource || !bundle || lastSpeed <= 0 ||
        !settings().getBool(SettingsManager::OverlapSlowUser) || downloads.empty())
        return Segment(0, 0);

    const uint64_t now = TimerManager::getTick();
    for (const auto* download : downloads) {
        const Segment& running = download->getSegment();
        // Skips segments that already are overlapped, downloads that have not started, and those
        // running for fewer than 4000 ticks, whose speed says little yet.
        if (running.getOverlapped() || download->getStart() == 0 || now < download->getStart() + 4000)
            continue;
        const int64_t secondsLeft = download->getSecondsLeft();
        if (secondsLeft < 20)
            continue;

        // Goes back to the last block boundary, since a block is checked as a whole: at position
        // 150 with blocks of 64 the new segment starts 128 bytes into the old one. It is taken if,
        // say, 6 seconds would be needed against 41 left, as 6 is below 20 + 1.
        const int64_t aligned = download->getPos() - download->getPos() % blockSize;
        const int64_t remaining = running.getSize() - aligned;
        // Twice the new source's time, compared by halving the other side: for a huge segment
        // from a slow source the doubled time would not fit.
        if (remaining / lastSpeed < secondsLeft / 2 + secondsLeft % 2)
            return Segment(running.getStart() + aligned, remaining, true);
    }
    return Segment(0, 0);
}

// Tells whether this user could be given work on the file now; nothing is reserved, so the answer
// holds only until the downloads or segments change. lastError is written for some refusals only
// and otherwise keeps its former text, so false does not imply a fresh reason.
bool QueueItem::hasSegment(const UserPtr& user, const OrderedStringSet& onlineHubs, std::string& lastError,
                           int64_t wantedSize, int64_t lastSpeed, DownloadSlotKind slotKind, bool allowOverlap) {
    if (isPausedPrio())
        return false;

    const Source* source = findSource(user);
    if (!source)
        return false;
    const auto& blocked = source->getBlockedHubs();
    // The check for an empty set is needed: all_of is true for an empty list of online hubs and
    // would refuse a source that has no blocked hub.
    if (!blocked.empty() && std::all_of(onlineHubs.begin(), onlineHubs.end(),
                                        [&](const std::string& hub) { return blocked.count(hub) > 0; })) {
        lastError = ResourceManager::getString(ResourceManager::NoAccessOnlineHubs);
        return false;
    }

    // A full file list of a user outside NMDC is fetched only through the hub in the source's
    // hint, so that hub has to be online.
    if (!user->isSet(User::NMDC) && isSet(FLAG_FILE_LIST) && !isSet(FLAG_PARTIAL_BUNDLE_LIST) &&
        onlineHubs.count(source->getUser().hint) == 0) {
        lastError = ResourceManager::getString(ResourceManager::UserOffline);
        return false;
    }

    if (done.size() == 1 && done.begin()->getStart() == 0 && done.begin()->getSize() == size)
        return false;

    // A small slot serves nothing but small items, and a normal slot of a multi-connection user
    // leaves those to the small one. Other slot kinds pass both tests.
    if (slotKind == SLOT_SMALL && !usesSmallSlot())
        return false;
    if (slotKind == SLOT_MCN_NORMAL && usesSmallSlot())
        return false;

    // With nothing running, something is left to fetch, as the finished case was ruled out above;
    // no range has to be worked out.
    if (downloads.empty())
        return true;

    // While the hash tree is being loaded the blocks cannot be divided, and lists and viewed files
    // are fetched by one download at a time. The front entry exists because of the check before.
    if (downloads.front()->getType() == Download::TYPE_TREE || isSet(FLAG_FILE_LIST) || isSet(FLAG_CLIENT_VIEW))
        return false;

    const Segment next = getNextSegment(getBlockSize(), wantedSize, lastSpeed, source->getPartialSource(), allowOverlap);
    if (next.getSize() != 0)
        return true;
    lastError = getNoSegmentReason(next);
    return false;
}

const std::string& QueueItem::getNoSegmentReason(const Segment& choice) const {
    // Start -1 comes from getNextSegment when the item is paused or at its segment limit. A file
    // below the minimum segment size gets the same text, as there is no point in waiting for a
    // block of it.
    if (choice.getStart() == -1 || size < kibSetting(SettingsManager::MinSegmentSize))
        return ResourceManager::getString(ResourceManager::NoFilesAvailable);
    return ResourceManager::getString(ResourceManager::NoFreeBlock);
}

void QueueItem::addFinishedSegment(const Segment& segment) {
    // Taken before the insert, as the bundle gets the difference: with 0 to 100 finished, adding
    // 50 to 150 raises the total from 100 to 150, so the bundle is told 50.
    const int64_t before = getDownloadedSegments();
    done.insert(segment);
    mergeDone();
    // Counted by what the union grew, so that a range finished twice is not counted twice.
    if (bundle)
        bundle->addFinishedSegment(getDownloadedSegments() - before);
}

void QueueItem::mergeDone() {
    if (done.size() < 2)
        return;
    SegmentSet merged;
    Segment current = *done.begin();
    for (auto it = std::next(done.begin()); it != done.end(); ++it) {
        // Ranges that only touch are joined too, so 0 to 64 and 64 to 128 become 0 to 128, which
        // is what lets segmentsDone look for a single segment. The larger end is kept because the
        // next range may lie wholly inside the current one. One pass is enough only because the
        // set is ordered by start.
        if (current.getEnd() >= it->getStart()) {
            current = Segment(current.getStart(), std::max(current.getEnd(), it->getEnd()) - current.getStart());
        } else {
            merged.insert(current);
            current = *it;
        }
    }
    merged.insert(current);
    done.swap(merged);
}

bool QueueItem::segmentsDone() const noexcept {
    return done.size() == 1 && done.begin()->getStart() == 0 && done.begin()->getSize() == size;
}

// Tells whether a peer holds something that is missing here. With blocks of 64 and 0 to 128
// finished, the pair 0, 2 offers nothing new, while 1, 3 reaches to 192 and is needed.
bool QueueItem::isNeededPart(const PartsInfo& parts, int64_t blockSize) const {
    // This position only moves forward across the pairs, so the parts are expected in ascending
    // order.
    auto finished = done.begin();
    for (size_t i = 0; i + 1 < parts.size(); i += 2) {
        const int64_t begin = partOffset(parts[i], blockSize, size);
        const int64_t end = partOffset(parts[i + 1], blockSize, size);
        // A range past the file's end holds none of it.
        if (begin >= end)
            continue;
        while (finished != done.end() && finished->getEnd() <= begin)
            ++finished;
        if (finished == done.end() || finished->getStart() > begin || finished->getEnd() < end)
            return true;
    }
    return false;
}

// A file of more blocks than a part number holds is announced only as far as the numbers reach:
// wrapped, they would name blocks not here, or a range ending before it begins.
void QueueItem::getPartialInfo(PartsInfo& parts, int64_t blockSize) const {
    constexpr int64_t lastNumber = std::numeric_limits<uint16_t>::max();
    // At most 510 numbers, which is 255 pairs, however many segments are finished.
    const size_t limit = std::min<size_t>(done.size() * 2, 510);
    for (const auto& segment : done) {
        const int64_t first = segment.getStart() / blockSize;
        if (parts.size() >= limit || first >= lastNumber)
            break;
        parts.push_back(static_cast<uint16_t>(first));
        // The end is the number after the last block and is rounded up, so the short last block of
        // a file counts: in a file of 300 bytes with blocks of 64, the segment from 128 to 300
        // gives 2 and 5.
        parts.push_back(static_cast<uint16_t>(std::min((segment.getEnd() - 1) / blockSize + 1, lastNumber)));
    }
}

// Tells whether the byte at start is finished and cuts length to what can be served from there.
// With 0 to 100 finished, start 60 and length 64 give true and 40. On false, length is unchanged.
bool QueueItem::isChunkDownloaded(int64_t start, int64_t& length) const {
    if (length <= 0)
        return false;
    for (const auto& segment : done) {
        if (segment.getStart() <= start && start < segment.getEnd()) {
            length = std::min(length, segment.getEnd() - start);
            return true;
        }
    }
    return false;
}

// The bundle is told first, because the amount to take back is the sum of the segments that are
// about to be cleared.
void QueueItem::resetDownloaded() {
    if (bundle)
        bundle->removeFinishedSegment(getDownloadedSegments());
    done.clear();
}

// ---- Queue file ----

namespace {

// Hubs set nicks, and API callers hub addresses, of any length; one the reader could not take back
// would make the whole bundle's file unreadable. Both only hint at the user, so a cut one does.
std::string storableHint(const std::string& text) {
    return SimpleXMLWriter::cutToAttribute(text);
}

} // namespace

void QueueItem::appendAttribute(std::string& out, const char* name, const std::string& value) {
    out += ' ';
    out += name;
    out += "=\"";
    // Values are copied for escaping only when they need it; the others go straight to the output.
    // The attribute name is written as given, so it must be plain.
    if (SimpleXML::needsEscape(value, true)) {
        std::string escaped = value;
        SimpleXML::escape(escaped, true);
        out += escaped;
    } else {
        out += value;
    }
    out += '"';
}

const std::string& QueueItem::SourceElements::get(const HintedUser& user) {
    // Elements are kept by user and hub hint, because the nick is looked up for that hint and the
    // same user may differ between hubs. The key is a plain pointer, so the cache must not outlive
    // the users. The returned reference holds only until another hint of the same user is added.
    auto& hints = byUser[user.user.get()];
    for (const auto& [hint, element] : hints)
        if (hint == user.hint)
            return element;

    std::string element = "\t\t<Source";
    appendAttribute(element, "CID", user.user->getCID().toBase32());
    auto* clients = ClientManager::getInstance();
    appendAttribute(element, "Nick", clients ? storableHint(clients->getNick(user.user, user.hint)) : std::string());
    if (!user.hint.empty())
        appendAttribute(element, "HubHint", storableHint(user.hint));
    element += "/>\r\n";
    hints.emplace_back(user.hint, std::move(element));
    return hints.back().second;
}

void QueueItem::save(std::string& out) const {
    // A cache for this one item; a caller that saves many files with the same sources passes its
    // own to the other overload and so builds each element once.
    SourceElements sourceElements;
    save(out, sourceElements);
}

void QueueItem::save(std::string& out, SourceElements& sourceElements) const {
    auto attribute = [&out](const char* name, const std::string& value) { appendAttribute(out, name, value); };
    const bool finished = segmentsDone();
    out += finished ? "\t<Finished\t" : "\t<Download\t";
    attribute("Target", target);
    attribute("Size", std::to_string(size));
    attribute("Added", std::to_string(timeAdded));
    attribute("TTH", tthRoot.toBase32());
    // A finished file is one closed element without priority, segments or sources, as there is
    // nothing left to resume.
    if (finished) {
        attribute("TimeFinished", std::to_string(timeFinished));
        // Escaped like every other value: a nick may hold any character.
        attribute("LastSource", storableHint(lastSource));
        out += "/>\r\n";
        return;
    }

    // From here on the element stays open, since segments and sources follow as children. The
    // temporary path is written only when there are finished segments whose data lies in it.
    attribute("Priority", std::to_string(static_cast<int>(getPriority())));
    if (!done.empty())
        attribute("TempTarget", tempTarget);
    attribute("AutoPriority", autoPriority ? "1" : "0");
    attribute("MaxSegments", std::to_string(maxSegments));
    out += ">\r\n";
    for (const auto& segment : done) {
        out += "\t\t<Segment";
        attribute("Start", std::to_string(segment.getStart()));
        attribute("Size", std::to_string(segment.getSize()));
        out += "/>\r\n";
    }
    for (const auto& source : sources) {
        // Partial sources are left out of the saved list.
        if (!source.isSet(Source::FLAG_PARTIAL))
            out += sourceElements.get(source.getUser());
    }
    out += "\t</Download>\r\n";
}

// ---- Orderings ----

bool QueueItem::SizeSortOrder::operator()(const QueueItemPtr& a, const QueueItemPtr& b) const {
    if (a->isSet(FLAG_PARTIAL_LIST))
        return true;
    if (b->isSet(FLAG_PARTIAL_LIST))
        return false;
    const int64_t limit = kibSetting(SettingsManager::HighestPrioSize);
    if (b->isFileList() && a->getSize() < limit)
        return true;
    if (a->isFileList() && b->getSize() < limit)
        return false;
    return a->getSize() < b->getSize();
}

bool QueueItem::AlphaSortOrder::operator()(const QueueItemPtr& a, const QueueItemPtr& b) const {
    return before(a->getTarget(), b->getTarget());
}

// Sorting a large bundle compares each target many times, so the targets are read once: the
// .rar rule can hold only when both last dots lie in the part the two share.
bool QueueItem::AlphaSortOrder::before(const std::string& ta, const std::string& tb) {
    const size_t common = std::min(ta.size(), tb.size());
    // Index of the first byte in which the two differ, or common when one target is the beginning
    // of the other.
    const size_t differ = static_cast<size_t>(std::mismatch(ta.begin(), ta.begin() + common, tb.begin()).first - ta.begin());
    const auto hasDotFrom = [differ](const std::string& t) { return t.find('.', differ) != std::string::npos; };
    if (!hasDotFrom(ta) && !hasDotFrom(tb)) {
        const auto dot = ta.rfind('.', differ == 0 ? 0 : differ - 1);
        if (dot != std::string::npos && dot < differ) {
            const std::string extA = ta.substr(dot);
            const std::string extB = tb.substr(dot);
            // Puts the first volume ahead of the numbered ones: "a.rar" and "a.r00" differ at
            // index 3 and share their last dot at index 1, so "a.rar" goes first although '0'
            // sorts before 'a'.
            if (Util::stricmp(extA, ".rar") == 0 && isRarVolumeExtension(extB))
                return true;
            if (Util::stricmp(extB, ".rar") == 0 && isRarVolumeExtension(extA))
                return false;
        }
    }
    if (differ == common)
        return ta.size() < tb.size();
    // Compared as unsigned bytes, so characters beyond ASCII sort after it whatever the sign of
    // char, and in the same order as the integers of NameKey.
    return static_cast<unsigned char>(ta[differ]) < static_cast<unsigned char>(tb[differ]);
}

namespace {

// A target with the 16 bytes after the part every target of the list shares, big-endian and
// zero-padded, so that most comparisons are two integer compares. Its length and last dot are
// copied too: reading them through the target missed the cache at nearly every comparison.
struct NameKey {
    uint64_t high = 0;
    uint64_t low = 0;
    const std::string* target = nullptr;
    uint32_t length = 0;
    uint32_t lastDot = NO_DOT;
    uint32_t index = 0;

    static constexpr uint32_t NO_DOT = UINT32_MAX;
};

// The first byte lands in the highest place, which makes comparing the integers the same as
// comparing the bytes in order. The text "ab" from 0 gives 0x61, 0x62 and six zero bytes.
uint64_t readBigEndian(const std::string& text, size_t from) {
    uint64_t value = 0;
    for (size_t i = 0; i < 8; ++i)
        value = value << 8 | (from + i < text.size() ? static_cast<unsigned char>(text[from + i]) : 0u);
    return value;
}

// The value must not be 0, for which the builtin has no defined result. Applied to the xor of two
// different heads, it gives the index of the first differing byte.
size_t leadingZeroBytes(uint64_t value) { return static_cast<size_t>(__builtin_clzll(value)) / 8; }

// The list must not be empty. The length only ever shrinks from target to target, and what is left
// is common to the whole list, so the keys can start behind it.
size_t sharedPrefixLength(const QueueItemList& files) {
    const std::string& first = files.front()->getTarget();
    size_t shared = first.size();
    for (const auto& file : files) {
        const std::string& target = file->getTarget();
        // Most targets share the whole prefix found so far: one wide compare tells.
        if (target.size() >= shared && std::memcmp(first.data(), target.data(), shared) == 0)
            continue;
        const size_t common = std::min(shared, target.size());
        shared = static_cast<size_t>(std::mismatch(first.begin(), first.begin() + common, target.begin()).first -
                                     first.begin());
    }
    return shared;
}

// AlphaSortOrder::before on two keys. The heads decide alone where they differ at a byte both
// targets have and either target has a dot after it, which rules out the .rar rule.
struct NameKeyOrder {
    size_t shared;

    bool operator()(const NameKey& a, const NameKey& b) const {
        if (a.high != b.high || a.low != b.low) {
            // Turns the difference back into an index in the full target: with 20 shared bytes and
            // equal high parts, a difference in the third byte of the low part is at 20 + 8 + 2 =
            // 30.
            const size_t differ = shared + (a.high != b.high ? leadingZeroBytes(a.high ^ b.high)
                                                             : 8 + leadingZeroBytes(a.low ^ b.low));
            const auto hasDotFrom = [differ](const NameKey& key) {
                return key.lastDot != NameKey::NO_DOT && key.lastDot >= differ;
            };
            // The length check keeps the zero padding of a short target from being taken for a
            // real byte.
            if (differ < std::min(a.length, b.length) && (hasDotFrom(a) || hasDotFrom(b)))
                return a.high != b.high ? a.high < b.high : a.low < b.low;
        }
        // Decides the remaining cases: equal heads, one target ending inside the head, or a last
        // dot that may fall under the .rar rule.
        return QueueItem::AlphaSortOrder::before(*a.target, *b.target);
    }
};

} // namespace

void QueueItem::AlphaSortOrder::sort(QueueItemList& files) {
    if (files.size() < 2)
        return;
    const size_t shared = sharedPrefixLength(files);
    // The keys point to the targets inside the items, so the items must stay alive and keep their
    // targets until the sort is done.
    std::vector<NameKey> keys(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string& target = files[i]->getTarget();
        const size_t lastDot = target.rfind('.');
        keys[i] = {readBigEndian(target, shared),
                   readBigEndian(target, shared + 8),
                   &target,
                   static_cast<uint32_t>(target.size()),
                   lastDot == std::string::npos ? NameKey::NO_DOT : static_cast<uint32_t>(lastDot),
                   static_cast<uint32_t>(i)};
    }
    // A bundle saved in name order comes back in it.
    if (std::is_sorted(keys.begin(), keys.end(), NameKeyOrder{shared}))
        return;
    // Stable, so items with equal targets keep the order they came in.
    std::stable_sort(keys.begin(), keys.end(), NameKeyOrder{shared});
    QueueItemList sorted;
    sorted.reserve(files.size());
    // Each index was taken from the unsorted list and occurs once, so every item is moved out
    // exactly once before the lists are swapped.
    for (const auto& key : keys)
        sorted.push_back(std::move(files[key.index]));
    files.swap(sorted);
}

} // namespace vesk
