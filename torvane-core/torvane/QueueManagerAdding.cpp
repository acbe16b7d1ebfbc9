// Adding bundles and files to the download queue.
#include "QueueManager.h"

#include "ClientManager.h"
#include "ConnectionManager.h"
#include "CoreUtil.h"
#include "ErrorSummary.h"
#include "Exception.h"
#include "LogManager.h"
#include "ResourceManager.h"
#include "SettingsManager.h"
#include "ShareManager.h"
#include "StringTokenizer.h"
#include "Util.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>

namespace vesk {

namespace {

constexpr size_t MAX_TARGET_LENGTH = 4096;
constexpr int64_t MAX_CLIENT_VIEW_TEXT = 1048576;

void logQueueInfo(const std::string& message, LogMessage::Severity severity = LogMessage::SEV_INFO) {
    LogManager::getInstance()->postMessage(message, severity, text(ResourceManager::SettingsQueue));
}

bool getBool(SettingsManager::BoolSetting key) { return SettingsManager::getInstance()->getBool(key); }

std::string directoryPart(const std::string& path) { return Util::getFilePath(path); }

// Dupes below this size are queued along the other files of a directory.
int64_t minDupeCheckBytes() {
    return static_cast<int64_t>(SettingsManager::getInstance()->getInt(SettingsManager::MinDupeCheckSize)) * 1024;
}

// A file system keeps no longer name: such a file could be downloaded, but never written to its target.
bool hasOverlongName(const std::string& path) {
    for (size_t start = 0; start < path.size();) {
        const size_t end = std::min(path.find('/', start), path.size());
        if (end - start > NAME_MAX)
            return true;
        start = end + 1;
    }
    return false;
}

// The system takes no path of PATH_MAX bytes, and the temporary file adds its extension to the target.
bool fitsWithTemporaryExtension(size_t targetLength) {
    return targetLength + std::strlen(QueueItem::TEMP_EXTENSION) < PATH_MAX;
}

// The spelling of the directory bundle that files for the directory join. Bundles are matched
// without case, but the file system keeps "Rel" and "rel" apart: spelled otherwise, the files would
// go to a second directory beside their bundle's.
std::string spelledAsMergeBundle(const BundleQueue& bundles, const std::string& directory) {
    const auto bundle = bundles.findMergeBundle(directory);
    if (!bundle || bundle->isFileBundle())
        return directory;
    const std::string& target = bundle->getTarget();
    if (directory.size() < target.size() || Util::compareNoCase(directory.substr(0, target.size()), target) != 0)
        return directory;
    return target + directory.substr(target.size());
}

// Whether queued files lie below the directory.
bool hasFilesBelow(const BundleQueue& bundles, const std::string& directory, const BundlePtr& bundle) {
    if (bundles.findPathInfo(directory))
        return true;
    // Other bundles lie below a file bundle's path; below a directory bundle's file there are only
    // its own files, which the bundle's directories count.
    if (!bundle->isFileBundle())
        return false;
    std::vector<BundlePtr> inside;
    bundles.findSubBundles(directory, inside);
    return !inside.empty();
}

// Whether the queue holds a file where the target needs a directory, or files below the target as
// their directory. A file's temporary file counts as the file: the one of the two written second
// could not be opened.
bool isPathTakenOtherwise(const BundleQueue& bundles, const QueuedFileStore& files, const std::string& target,
                          const BundlePtr& bundle) {
    if (hasFilesBelow(bundles, target + '/', bundle) ||
        hasFilesBelow(bundles, target + QueueItem::TEMP_EXTENSION + '/', bundle))
        return true;
    std::string directory = target;
    for (auto slash = directory.rfind('/'); slash != std::string::npos && slash > 0; slash = directory.rfind('/')) {
        directory.resize(slash);
        if (files.findFile(directory))
            return true;
        if (Util::getFileExt(directory) == QueueItem::TEMP_EXTENSION &&
            files.findFile(directory.substr(0, directory.size() - std::strlen(QueueItem::TEMP_EXTENSION))))
            return true;
    }
    return false;
}

// A file downloaded a moment ago keeps its data in its temporary file until it is moved into
// place, and one that could not be moved keeps it there for good.
bool hasDataOnDisk(const QueueItem& file) {
    return Util::fileExists(file.getTarget()) ||
           (file.getStatus() == QueueItem::STATUS_DOWNLOADED && Util::fileExists(file.getTempTarget()));
}

// A dupe below the minimum size is queued along the other files; a larger one fails.
void keepIfSmallDupe(BundleFileAddData& file, const std::string& error, int64_t minDupeSize, ErrorSummary& errors,
                     BundleFileAddDataList& kept, std::vector<bool>& smallDupes, int& failed) {
    const bool small = file.size < minDupeSize;
    errors.add(error, file.name, small);
    if (small) {
        kept.push_back(std::move(file));
        smallDupes.push_back(true);
    } else {
        ++failed;
    }
}

} // namespace

// ---- Checks ----

std::string QueueManager::formatBundleTarget(const std::string& path, int64_t remoteDate) const {
    ParameterMap params;
    params["username"] = std::function<std::string()>(Util::getLoginName);
    const bool useRemote = getBool(SettingsManager::FormatDirRemoteTime) && remoteDate > 0;
    const time_t time = useRemote ? static_cast<time_t>(remoteDate) : std::time(nullptr);
    // Names are appended to it: a directory given without its slash would glue them to its last name.
    return Util::validatePath(Util::formatParams(path, params, nullptr, time), true);
}

void QueueManager::checkSourceUser(const HintedUser& user, const void* caller) const {
    if (!user.user)
        throw QueueException(text(ResourceManager::UnknownUser));
    auto* clients = ClientManager::getInstance();
    if (user.hint.empty())
        throw QueueException(clients->getNicksText(user) + ": " + text(ResourceManager::HubUnknown));
    if (user.user == clients->getOwnUser())
        throw QueueException(text(ResourceManager::NoDownloadsFromSelf));
    const bool noTls = user.user->isSet(User::ONLINE) && !user.user->isSet(User::NMDC) && !user.user->isSet(User::TLS);
    if (noTls && SettingsManager::getInstance()->getInt(SettingsManager::TLSMode) == 2)
        throw QueueException(clients->getNicksText(user) + ": " + text(ResourceManager::SourceNoEncryption));
    if (auto rejection = sourceValidationHook.runHooksError(caller, user))
        throw QueueException(ActionHookRejection::toText(rejection));
}

std::string QueueManager::cleanTargetPath(const std::string& name, const std::string& directory) const {
    if (name.size() + directory.size() > MAX_TARGET_LENGTH)
        throw QueueException(text(ResourceManager::TargetFilenameTooLong));
    if (directory.empty() && (name.empty() || name.front() != '/'))
        throw QueueException(text(ResourceManager::InvalidTargetFile));
    // The name comes from another user: the path rules take out "..", separators at the wrong
    // place and characters that no file name may hold.
    std::string cleaned = Util::validatePath(name);
    // Below a directory the name is relative to it: the separators the path rules keep at a path's
    // start would give the file a second target, which the queue could hold beside the first.
    if (!directory.empty()) {
        cleaned.erase(0, cleaned.find_first_not_of('/'));
        // A doubled backslash is kept only at a path's start: joined to the directory, the name
        // must read back as the queue file's reader cleans the whole path, with one.
        const size_t backslashes = std::min(cleaned.find_first_not_of('\\'), cleaned.size());
        if (backslashes > 1)
            cleaned.erase(1, backslashes - 1);
    }
    // Such a name stands for the directory itself: nothing could ever be written to it.
    if (cleaned.empty() || cleaned.back() == '/')
        throw QueueException(formatText(text(ResourceManager::InvalidPath), name));
    if (hasOverlongName(directory + cleaned) || !fitsWithTemporaryExtension(directory.size() + cleaned.size()))
        throw QueueException(text(ResourceManager::TargetFilenameTooLong));
    return cleaned;
}

std::string QueueManager::checkTargetPath(const std::string& name, const std::string& directory) const {
    std::string cleaned = cleanTargetPath(name, directory);
    if (Util::fileExists(directory + cleaned))
        throw FileException(text(ResourceManager::TargetFileExists));
    return cleaned;
}

void QueueManager::checkBundleFile(const std::string& directory, BundleFileAddData& file, const void* caller) const {
    BundleFileChecks checks;
    checkBundleFile(directory, file, caller, checks);
}

bool QueueManager::isSkipped(const std::string& name, BundleFileChecks& checks) const {
    if (!checks.skipList)
        checks.skipList = getSkipList();
    const auto& skipList = *checks.skipList;
    if (skipList.match(Util::getFileName(name)))
        return true;
    std::string directories = directoryPart(name);
    if (directories != checks.skipTestedDirectory) {
        const StringTokenizer tokenizer(directories, '/');
        const auto& components = tokenizer.getTokens();
        checks.directorySkipped =
            std::any_of(components.begin(), components.end(),
                        [&skipList](const std::string& component) { return skipList.match(component); });
        checks.skipTestedDirectory = std::move(directories);
    }
    return checks.directorySkipped;
}

void QueueManager::checkBundleFile(const std::string& directory, BundleFileAddData& file, const void* caller,
                                   BundleFileChecks& checks) const {
    if (file.size <= 0)
        throw QueueException(text(ResourceManager::ZeroByteQueue));
    if (isSkipped(file.name, checks))
        throw QueueException(text(ResourceManager::SkiplistDownloadMatch));

    file.name = cleanTargetPath(file.name, directory);
    // Such a file would share its path with the temporary file of the one named without it.
    if (Util::getFileExt(file.name) == QueueItem::TEMP_EXTENSION)
        throw QueueException(text(ResourceManager::ForbiddenFileExt));
    if (checks.targets.exists(directory + file.name))
        throw FileException(text(ResourceManager::TargetFileExists));
    checkDupes(directory, file);

    try {
        for (const auto& result : bundleFileValidationHook.runHooksDataThrow(caller, directory, file)) {
            if (result->data.priority != Priority::DEFAULT)
                file.priority = result->data.priority;
        }
    } catch (const HookRejectException& e) {
        throw QueueException(e.getError());
    }

    if (file.priority == Priority::DEFAULT && getHighPrioMatcher()->match(Util::getFileName(file.name)))
        file.priority = getBool(SettingsManager::PrioListHighest) ? Priority::HIGHEST : Priority::HIGH;
}

void QueueManager::checkDupes(const std::string& directory, const BundleFileAddData& file) const {
    if (getBool(SettingsManager::DontDLAlreadyShared)) {
        auto* share = ShareManager::getInstance();
        if (share->isFileShared(file.tth)) {
            const auto paths = share->getRealPaths(file.tth);
            if (!paths.empty())
                throw DupeException(formatText(text(ResourceManager::TthAlreadyShared),
                                               CoreUtil::subtractCommonDirectories(directory, directoryPart(paths.front()))));
        }
    }
    if (getBool(SettingsManager::DontDlAlreadyQueued)) {
        std::string dupe;
        {
            RLock l(queueLock);
            dupe = findQueuedDupe(directory, directory + file.name, file.tth);
        }
        if (!dupe.empty())
            throw DupeException(dupe);
    }
}

std::string QueueManager::findQueuedDupe(const std::string& directory, const std::string& target,
                                         const TTHValue& tth) const {
    QueueItemList queued;
    fileQueue.findFiles(tth, queued);
    // The file queued again is no dupe of itself, whichever of the TTH's files is found first and
    // however its name is spelled.
    const auto isTarget = [&target](const QueueItemPtr& queuedFile) {
        return Util::compareNoCase(queuedFile->getTarget(), target) == 0;
    };
    if (queued.empty() || std::any_of(queued.begin(), queued.end(), isTarget))
        return std::string();
    return formatText(text(ResourceManager::FileAlreadyQueued),
                      CoreUtil::subtractCommonDirectories(directory, queued.front()->getFilePath()));
}

void QueueManager::recheckQueuedDupes(const std::string& directory, BundleFileAddDataList& files,
                                      std::vector<bool>& smallDupes, ErrorSummary& errors, int& failed) const {
    const int64_t minDupeSize = minDupeCheckBytes();
    BundleFileAddDataList kept;
    std::vector<bool> keptSmallDupes;
    for (size_t i = 0; i < files.size(); ++i) {
        auto& file = files[i];
        // Files of the request itself are not queued yet, so those sharing a TTH are no dupes here.
        const auto dupe = smallDupes[i] ? std::string() : findQueuedDupe(directory, directory + file.name, file.tth);
        if (dupe.empty()) {
            kept.push_back(std::move(file));
            keptSmallDupes.push_back(smallDupes[i]);
            continue;
        }
        keepIfSmallDupe(file, dupe, minDupeSize, errors, kept, keptSmallDupes, failed);
    }
    files.swap(kept);
    smallDupes.swap(keptSmallDupes);
}

void QueueManager::runBundleAddHook(std::string& target, BundleAddData& data, const HintedUser& user, bool isFile) {
    for (const auto& result : bundleValidationHook.runHooksDataThrow(nullptr, target, data, user, isFile)) {
        if (!result->data.target.empty())
            target = result->data.target;
        if (result->data.priority != Priority::DEFAULT)
            data.priority = result->data.priority;
    }
}

// ---- Bookkeeping ----

BundlePtr QueueManager::obtainBundle(const std::string& target, Priority priority, int64_t date, bool isFile) {
    if (auto bundle = bundleQueue.findMergeBundle(target)) {
        // Its files are about to be taken away: what joined it now would go with them.
        if (bundle->isSet(Bundle::FLAG_REMOVING))
            throw QueueException(formatText(text(ResourceManager::BundleXRemoved), bundle->getName()));
        return bundle;
    }
    auto bundle = std::make_shared<Bundle>(target, std::time(nullptr), priority, date, 0, true, isFile);
    bundle->deferUserFileOrder();
    return bundle;
}

QueueManager::QueuedFile QueueManager::queueBundleFile(const std::string& target, int64_t size, const TTHValue& tth,
                                                       const HintedUser& user, bool reAddBadSource, Priority priority,
                                                       bool& wantConnection, const BundlePtr& bundle,
                                                       QueueItemList& dropped) {
    // Neither may be on the disk yet, but the one of the two downloaded second could never be written.
    if (isPathTakenOtherwise(bundleQueue, fileQueue, target, bundle))
        throw QueueException(formatText(text(ResourceManager::InvalidPath), target));
    auto queued = fileQueue.add(target, size, 0, priority, std::string(), std::time(nullptr), tth);
    if (!queued.second && checkExistingFile(queued.first, size, tth)) {
        dropped.push_back(queued.first);
        queued = fileQueue.add(target, size, 0, priority, std::string(), std::time(nullptr), tth);
    }

    const auto& file = queued.first;
    // Queued for another purpose (a viewed file): the bundle would count a file it does not hold.
    if (!queued.second && file->getBundle() != bundle)
        throw QueueException(formatText(text(ResourceManager::FileAlreadyQueued),
                                        CoreUtil::subtractCommonDirectories(bundle->getTarget(), file->getFilePath())));
    if (queued.second) {
        if (bundle->getPriority() == Priority::PAUSED && file->getPriority() == Priority::HIGHEST)
            file->setPriority(Priority::HIGH);
        bundleQueue.addBundleItem(file, bundle);
    }

    if (user.user) {
        try {
            if (attachSource(file, user, reAddBadSource ? Flags::MaskType(QueueItem::Source::FLAG_MASK) : 0))
                wantConnection = true;
        } catch (const Exception&) {
            // The file stays queued without this source.
        }
    }
    return queued;
}

bool QueueManager::checkExistingFile(const QueueItemPtr& existing, int64_t size, const TTHValue& tth) {
    if (existing->isDownloaded()) {
        if (!existing->fileExistsOnDisk() && existing->getBundle() && existing->isCompleted()) {
            bundleQueue.removeBundleItem(existing, false);
            fileQueue.remove(existing);
            return true;
        }
        throw FileException(text(ResourceManager::FileAlreadyFinished));
    }
    if (existing->getSize() != size)
        throw QueueException(text(ResourceManager::FileWithDifferentSize));
    if (existing->getTTH() != tth)
        throw QueueException(text(ResourceManager::FileWithDifferentTth));
    return false;
}

bool QueueManager::attachSource(const QueueItemPtr& file, const HintedUser& user, Flags::MaskType exceptions) {
    if (file->isDownloaded())
        throw QueueException(text(ResourceManager::FileAlreadyFinished) + ": " + file->getTargetFileName());
    const bool wantConnection = !file->isPausedPrio();
    const auto duplicate = [&file] {
        return QueueException(text(ResourceManager::DuplicateSource) + ": " + file->getTargetFileName());
    };
    // Every offer that comes here is of the whole file: a partial source, still one or dropped
    // before, would stay limited to the parts it had then, and be left out of the queue file.
    const auto takeAsWholeSource = [&file](QueueItem::Source& source) {
        source.unsetFlag(QueueItem::Source::FLAG_PARTIAL);
        source.setPartialSource(nullptr);
        if (file->getBundle())
            file->getBundle()->setDirty();
    };
    if (auto* known = file->findSource(user.user)) {
        if (file->isFileList())
            return wantConnection;
        if (!known->isSet(QueueItem::Source::FLAG_PARTIAL))
            throw duplicate();
        takeAsWholeSource(*known);
        return wantConnection;
    }
    bool wasBad = false;
    if (file->isBadSourceExcept(user.user, exceptions, wasBad))
        throw duplicate();

    file->addSource(user);
    userQueue.addFile(file, user, wasBad);
    takeAsWholeSource(*file->findSource(user.user));
    return wantConnection;
}

void QueueManager::handleBundleItemsAdded(const BundlePtr& bundle, size_t count, QueueItemList& dropped) {
    if (bundle->getStatus() == Bundle::STATUS_NEW) {
        bundleQueue.addBundle(bundle);
    } else if (bundle->getQueuedFiles().size() == count) {
        readdBundle(bundle, dropped);
    } else {
        bundle->setFlag(Bundle::FLAG_UPDATE_SIZE);
        addBundleUpdate(bundle);
        bundle->setDirty();
    }
}

void QueueManager::readdBundle(const BundlePtr& bundle, QueueItemList& dropped) {
    storeBundleStatus(bundle, Bundle::STATUS_QUEUED);
    for (const auto& file : QueueItemList(bundle->getFinishedFiles())) {
        if (!hasDataOnDisk(*file)) {
            bundleQueue.removeBundleItem(file, false);
            fileQueue.remove(file);
            file->setBundle(nullptr);
            dropped.push_back(file);
        }
    }
    bundle->setTimeFinished(0);
    bundleQueue.addSearchQueue(bundle);
    // Its files changed both ways: the new ones came in, deleted finished ones went.
    bundle->setFlag(Bundle::FLAG_UPDATE_SIZE);
    addBundleUpdate(bundle);
    bundle->setDirty();
    logQueueInfo(formatText(text(ResourceManager::BundleReadded), bundle->getName()));
}

void QueueManager::announceDroppedFiles(const QueueItemList& dropped) {
    for (const auto& file : dropped)
        fire(QueueManagerListener::ItemRemoved(), file, false);
}

void QueueManager::announceBundleAdd(const BundlePtr& bundle, Bundle::Status previousStatus,
                                     const QueuedFileList& files, const QueueItemList& dropped,
                                     const HintedUser& user, bool wantConnection) {
    announceDroppedFiles(dropped);
    if (previousStatus != Bundle::STATUS_NEW) {
        // Files queued into a bundle with none left to download reopened it.
        if (previousStatus >= Bundle::STATUS_DOWNLOADED)
            fire(QueueManagerListener::BundleStatus(), bundle);
        fire(QueueManagerListener::BundleSources(), bundle);
        for (const auto& [file, created] : files) {
            if (created)
                fire(QueueManagerListener::ItemAdded(), file);
            else
                fire(QueueManagerListener::ItemSources(), file);
        }
    } else {
        fire(QueueManagerListener::BundleAdded(), bundle);
        if (getBool(SettingsManager::AutoSearch) && getBool(SettingsManager::AutoAddSource) && !bundle->isPausedPrio()) {
            bundle->setFlag(Bundle::FLAG_SCHEDULE_SEARCH);
            addBundleUpdate(bundle);
        }
    }

    if (user.user) {
        fire(QueueManagerListener::SourceFilesUpdated(), user.user);
        if (wantConnection && user.user->isSet(User::ONLINE))
            ConnectionManager::getInstance()->getDownloadConnection(user, false);
    }
}

// ---- Directory bundles ----

void QueueManager::checkBundleFiles(const std::string& directory, BundleFileAddDataList& files, const void* caller,
                                    ErrorSummary& errors, std::vector<bool>& smallDupes, int& failed) const {
    const int64_t minDupeSize = minDupeCheckBytes();
    BundleFileAddDataList kept;
    BundleFileChecks checks;
    for (auto& file : files) {
        try {
            checkBundleFile(directory, file, caller, checks);
            kept.push_back(std::move(file));
            smallDupes.push_back(false);
        } catch (const QueueException& e) {
            errors.add(e.getError(), file.name, false);
            ++failed;
        } catch (const FileException& e) {
            errors.add(e.getError(), file.name, true);
        } catch (const DupeException& e) {
            keepIfSmallDupe(file, e.getError(), minDupeSize, errors, kept, smallDupes, failed);
        }
    }
    files.swap(kept);
}

OptionalDirectoryAddOutcome QueueManager::createDirectoryBundleHooked(const BundleAddContext& context,
                                                                      BundleAddData& data,
                                                                      BundleFileAddDataList& files,
                                                                      std::string& error) {
    std::string target = context.target;
    try {
        runBundleAddHook(target, data, context.user, false);
    } catch (const HookRejectException& e) {
        error = e.getError();
        return std::nullopt;
    }

    // Cleaned once joined, as the bundle cleans its target: a name ending in "." or starting
    // with "/" would otherwise give the files another directory than their bundle's.
    const std::string parent = formatBundleTarget(target, data.date);
    std::string directory = Util::validatePath(Util::joinDirectory(parent, data.name), true);
    // A name that cleans away would make the target directory itself the bundle, which every later
    // addition there would join and whose removal would take the directory.
    if (directory == parent) {
        error = formatText(text(ResourceManager::InvalidPath), data.name);
        return std::nullopt;
    }
    {
        RLock l(queueLock);
        if (hasBundlesInside(directory, error))
            return std::nullopt;
        directory = spelledAsMergeBundle(bundleQueue, directory);
    }
    if (files.empty()) {
        error = text(ResourceManager::DirEmpty);
        return std::nullopt;
    }
    if (context.user.user) {
        try {
            checkSourceUser(context.user, context.caller);
        } catch (const QueueException& e) {
            error = e.getError();
            return std::nullopt;
        }
    }

    DirectoryAddOutcome outcome;
    ErrorSummary errors(static_cast<int>(files.size()));
    std::vector<bool> smallDupes;
    checkBundleFiles(directory, files, context.caller, errors, smallDupes, outcome.filesFailed);
    const auto smallDupeCount = std::count(smallDupes.begin(), smallDupes.end(), true);
    if (files.empty() || static_cast<size_t>(smallDupeCount) == files.size()) {
        error = errors.getMessage();
        return std::nullopt;
    }
    if (smallDupeCount > 0)
        errors.removeMarked();
    if (context.stillWanted && !context.stillWanted())
        return std::nullopt;

    BundlePtr bundle;
    Bundle::Status previousStatus;
    QueuedFileList queued;
    QueueItemList dropped;
    bool wantConnection = false;
    {
        WLock l(queueLock);
        // Asked again: the hooks of the file checks may wait long, and another request may have
        // queued a bundle inside the directory meanwhile.
        if (hasBundlesInside(directory, error))
            return std::nullopt;
        // A bundle spelled otherwise may have been queued meanwhile too; its files go into its directory.
        directory = spelledAsMergeBundle(bundleQueue, directory);
        // Another request may have queued the same TTH meanwhile as well.
        if (getBool(SettingsManager::DontDlAlreadyQueued)) {
            recheckQueuedDupes(directory, files, smallDupes, errors, outcome.filesFailed);
            if (files.empty() || std::all_of(smallDupes.begin(), smallDupes.end(), [](bool small) { return small; })) {
                error = errors.getMessage();
                return std::nullopt;
            }
        }
        try {
            bundle = obtainBundle(directory, data.priority, data.date, false);
        } catch (const QueueException& e) {
            error = e.getError();
            return std::nullopt;
        }
        previousStatus = bundle->getStatus();
        fileQueue.reserve(files.size());
        for (const auto& file : files) {
            try {
                auto result = queueBundleFile(directory + file.name, file.size, file.tth, context.user, true,
                                              file.priority, wantConnection, bundle, dropped);
                ++(result.second ? outcome.filesQueued : outcome.filesUpdated);
                queued.push_back(std::move(result));
            } catch (const QueueException& e) {
                errors.add(e.getError(), file.name, false);
                ++outcome.filesFailed;
            } catch (const FileException& e) {
                errors.add(e.getError(), file.name, true);
            }
        }
        if (outcome.filesQueued > 0)
            handleBundleItemsAdded(bundle, static_cast<size_t>(outcome.filesQueued), dropped);
    }

    if (queued.empty()) {
        error = errors.getMessage();
        return std::nullopt;
    }
    errors.removeMarked();
    announceBundleAdd(bundle, previousStatus, queued, dropped, context.user, wantConnection);

    outcome.bundleOutcome = {bundle, previousStatus != Bundle::STATUS_NEW};
    if (outcome.filesQueued > 0)
        logDirectoryAdd(directory, outcome);
    error = errors.getMessage();
    return outcome;
}

bool QueueManager::hasBundlesInside(const std::string& directory, std::string& error) const {
    std::vector<BundlePtr> subBundles;
    bundleQueue.findSubBundles(directory, subBundles);
    if (subBundles.empty())
        return false;
    std::vector<std::string> targets;
    for (const auto& bundle : subBundles)
        targets.push_back(bundle->getTarget());
    error = formatText(text(ResourceManager::BundleErrorSubbundles), subBundles.size(), directory,
                       CoreUtil::listSubPaths(directory, targets));
    return true;
}

void QueueManager::logDirectoryAdd(const std::string& directory, const DirectoryAddOutcome& outcome) const {
    const auto& bundle = outcome.bundleOutcome.bundle;
    if (!outcome.bundleOutcome.merged) {
        logQueueInfo(formatText(text(ResourceManager::BundleCreated), bundle->getName(), outcome.filesQueued) + " (" +
                     formatText(text(ResourceManager::TotalSize), Util::formatBytes(bundle->getSize())) + ")");
    } else if (Util::compareNoCase(bundle->getTarget(), directory) == 0) {
        logQueueInfo(formatText(text(ResourceManager::XBundleItemsAdded), outcome.filesQueued, bundle->getName()));
    } else {
        logQueueInfo(formatText(text(ResourceManager::BundleMerged), Util::getLastDir(directory), bundle->getName(),
                                outcome.filesQueued));
    }
}

// ---- File bundles ----

BundleAddOutcome QueueManager::createFileBundleHooked(const BundleAddContext& context, BundleFileAddData& file) {
    std::string target = context.target;
    try {
        runBundleAddHook(target, file, context.user, true);
    } catch (const HookRejectException& e) {
        throw QueueException(e.getError());
    }
    target = formatBundleTarget(target, file.date);
    {
        RLock l(queueLock);
        target = spelledAsMergeBundle(bundleQueue, target);
    }
    if (context.user.user)
        checkSourceUser(context.user, context.caller);
    checkBundleFile(target, file, context.caller);

    std::string path = target + file.name;
    if (file.name.find('/') != std::string::npos) {
        // Directories in the name ("rel/a.bin") may reach a bundle that the target alone does not.
        {
            RLock l(queueLock);
            path = spelledAsMergeBundle(bundleQueue, directoryPart(path)) + Util::getFileName(path);
        }
        // The disk was asked about the path as the request spelled it.
        if (path != target + file.name && Util::fileExists(path))
            throw FileException(text(ResourceManager::TargetFileExists));
    }
    BundlePtr bundle;
    Bundle::Status previousStatus;
    QueuedFile queued;
    QueueItemList dropped;
    bool wantConnection = false;
    {
        WLock l(queueLock);
        // A bundle spelled otherwise may have been queued while the hooks ran.
        const std::string checkedPath = path;
        path = spelledAsMergeBundle(bundleQueue, directoryPart(path)) + Util::getFileName(path);
        if (path != checkedPath && Util::fileExists(path))
            throw FileException(text(ResourceManager::TargetFileExists));
        // Another request may have queued the same TTH while the hooks ran.
        if (getBool(SettingsManager::DontDlAlreadyQueued)) {
            const auto dupe = findQueuedDupe(target, path, file.tth);
            if (!dupe.empty())
                throw DupeException(dupe);
        }
        bundle = obtainBundle(path, file.priority, file.date, true);
        previousStatus = bundle->getStatus();
        queued = queueBundleFile(path, file.size, file.tth, context.user, true, file.priority, wantConnection, bundle,
                                 dropped);
        if (queued.second)
            handleBundleItemsAdded(bundle, 1, dropped);
    }

    announceBundleAdd(bundle, previousStatus, {queued}, dropped, context.user, wantConnection);
    const bool merged = previousStatus != Bundle::STATUS_NEW;
    if (queued.second) {
        if (merged)
            logQueueInfo(formatText(text(ResourceManager::BundleItemAdded), Util::getFileName(path), bundle->getName()));
        else
            logQueueInfo(formatText(text(ResourceManager::FileXQueued), bundle->getName(),
                                    Util::formatBytes(bundle->getSize())));
    }
    return {bundle, merged};
}

// ---- Files to open ----

void QueueManager::checkOpenedItem(const OpenedItemData& item, bool clientView) {
    if (item.size == 0)
        throw QueueException(text(ResourceManager::CantOpenEmptyFile));
    if (clientView && item.isText && item.size > MAX_CLIENT_VIEW_TEXT) {
        const std::string message =
            formatText(text(ResourceManager::ViewedFileTooBig), item.name, Util::formatBytes(item.size));
        logQueueInfo(message, LogMessage::SEV_ERROR);
        throw QueueException(message);
    }
}

QueueItemPtr QueueManager::addOpenedItem(const OpenedItemData& item, bool clientView) {
    checkSourceUser(item.user, item.caller);
    checkOpenedItem(item, clientView);

    const std::string target = buildOpenedItemTarget(item.name, item.tth);
    QueuedFile queued;
    bool wantConnection = false;
    {
        WLock l(queueLock);
        queued = fileQueue.add(target, item.size, clientView ? QueueItem::FLAG_CLIENT_VIEW : QueueItem::FLAG_OPEN,
                               Priority::HIGHEST, std::string(), std::time(nullptr), item.tth);
        wantConnection = attachSource(queued.first, item.user, QueueItem::Source::FLAG_MASK);
    }

    const auto& file = queued.first;
    if (queued.second)
        fire(QueueManagerListener::ItemAdded(), file);
    if (wantConnection || file->usesSmallSlot())
        ConnectionManager::getInstance()->getDownloadConnection(item.user, file->usesSmallSlot());
    return file;
}

std::string QueueManager::buildOpenedItemTarget(const std::string& name, const TTHValue& tth) {
    return Util::getOpenPath() + CoreUtil::makeTthFileName(name, tth);
}

// ---- Sources from what other users offer ----

int QueueManager::attachSourceToFiles(const HintedUser& user, const QueueItemList& files, Flags::MaskType exceptions,
                                      std::vector<BundlePtr>& bundles) {
    QueueItemList taken;
    bool wantConnection = false;
    {
        WLock l(queueLock);
        for (const auto& file : files) {
            // The files were found before the lock: one removed since would be queued again for the user.
            if (!isQueued(file))
                continue;
            const auto& bundle = file->getBundle();
            if (bundle && std::find(bundles.begin(), bundles.end(), bundle) == bundles.end())
                bundles.push_back(bundle);
            try {
                wantConnection = attachSource(file, user, exceptions) || wantConnection;
                taken.push_back(file);
            } catch (const QueueException&) {
                // Not a source of this one.
            }
        }
    }
    if (taken.empty())
        return 0;

    for (const auto& file : taken)
        fire(QueueManagerListener::ItemSources(), file);
    for (const auto& bundle : bundles)
        fire(QueueManagerListener::BundleSources(), bundle);
    fire(QueueManagerListener::SourceFilesUpdated(), user.user);
    if (wantConnection && user.user->isSet(User::ONLINE))
        ConnectionManager::getInstance()->getDownloadConnection(user, false);
    return static_cast<int>(taken.size());
}

int QueueManager::attachSourceToFiles(const HintedUser& user, const QueueItemList& files, Flags::MaskType exceptions) {
    std::vector<BundlePtr> bundles;
    return attachSourceToFiles(user, files, exceptions, bundles);
}

int QueueManager::attachSourceChecked(const HintedUser& user, const QueueItemList& files, Flags::MaskType exceptions) {
    try {
        checkSourceUser(user, nullptr);
    } catch (const QueueException& e) {
        logQueueInfo(formatText(text(ResourceManager::SourceAddError), e.getError()), LogMessage::SEV_WARNING);
        return 0;
    }
    return attachSourceToFiles(user, files, exceptions);
}

void QueueManager::matchTTHList(const std::string& list, const HintedUser& user, Flags::MaskType listFlags) {
    if ((listFlags & QueueItem::FLAG_MATCH_QUEUE) == 0)
        return;
    constexpr size_t TTH_LENGTH = 39;
    std::vector<TTHValue> roots;
    // Lists we make end with a blank, but a last TTH ending the text counts as well.
    for (size_t offset = 0; offset + TTH_LENGTH <= list.size(); offset += TTH_LENGTH + 1)
        roots.emplace_back(list.substr(offset, TTH_LENGTH));
    if (roots.empty())
        return;

    QueueItemList files;
    {
        RLock l(queueLock);
        for (const auto& root : roots)
            fileQueue.findFiles(root, files);
    }
    dropFileLists(files);
    if (!files.empty())
        attachSourceChecked(user, files, QueueItem::Source::FLAG_FILE_NOT_AVAILABLE);
}

} // namespace vesk
