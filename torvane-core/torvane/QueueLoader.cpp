#include "QueueLoader.h"

#include "ClientManager.h"
#include "ConnectionManager.h"
#include "CoreUtil.h"
#include "Exception.h"
#include "LogManager.h"
#include "QueueManager.h"
#include "ResourceManager.h"
#include "TextFormatter.h"
#include "Util.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

namespace vesk {

namespace {

constexpr size_t MAX_TARGET_LENGTH = 4096;

// Names are literals: with their length known here the compare is a few inline loads, not a
// library call for every attribute of every element.
template <size_t N>
bool isNamed(const std::string& text, const char (&name)[N]) noexcept {
    return text.size() == N - 1 && std::memcmp(text.data(), name, N - 1) == 0;
}

// As SimpleXMLReader::getAttrib, without making a string of the name for every lookup; the size
// of the list when the attribute is missing.
template <size_t N>
size_t findAttribute(const StringPairList& attribs, const char (&name)[N], size_t hint) noexcept {
    const size_t start = std::min(hint, attribs.size());
    for (size_t i = start; i < attribs.size(); ++i)
        if (isNamed(attribs[i].first, name))
            return i;
    for (size_t i = 0; i < start; ++i)
        if (isNamed(attribs[i].first, name))
            return i;
    return attribs.size();
}

template <size_t N>
const std::string& attribute(const StringPairList& attribs, const char (&name)[N], size_t hint) {
    static const std::string empty;
    const size_t i = findAttribute(attribs, name, hint);
    return i < attribs.size() ? attribs[i].second : empty;
}

// The element's target, cleaned; none when no file of a bundle may have it.
std::string* cleanTarget(StringPairList& attribs) {
    const size_t targetAt = findAttribute(attribs, "Target", 0);
    if (targetAt == attribs.size())
        return nullptr;
    std::string& target = attribs[targetAt].second;
    if (target.size() > MAX_TARGET_LENGTH || !Util::isAbsolutePath(target))
        return nullptr;
    // Cleaned in the reader's own string: a clean target, nearly every one, is neither copied nor
    // allocated again for the next element.
    target = Util::cleanPath(std::move(target), false);
    return target.empty() ? nullptr : &target;
}

bool isInDirectory(const std::string& directory, const std::string& path) {
    // Most targets are written with their bundle's own letter case.
    return CoreUtil::isParentOrExactLower(directory, path) || CoreUtil::isParentOrExactPath(directory, path);
}

// Only the daemon's own temporary files: a path naming another file would have the downloads write
// into it and a removal of the queued file delete it. The file's own path is derived again instead.
const std::string& storedTempTarget(const std::string& path) {
    static const std::string none;
    const std::string_view extension(QueueItem::TEMP_EXTENSION);
    const bool temporary = Util::isAbsolutePath(path) && path.size() > extension.size() &&
                           path.compare(path.size() - extension.size(), extension.size(), extension) == 0;
    return temporary ? path : none;
}

int64_t nowOr(int64_t time) { return time == 0 ? static_cast<int64_t>(std::time(nullptr)) : time; }

std::string formatOne(ResourceManager::StringId id, const std::string& value) {
    return TextFormatter::format(ResourceManager::getString(id), {[value](const std::string&) { return value; }});
}

} // namespace

QueueLoader::QueueLoader(QueueManager& manager) : manager(manager), queueLocked(manager.queueLock, boost::defer_lock) {}

int32_t QueueLoader::parseInt(const std::string& text) noexcept {
    size_t i = 0;
    // A digit is never a blank in any locale: values as written skip the locale's test.
    while (i < text.size() && (text[i] < '0' || text[i] > '9') && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    uint32_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10u + static_cast<uint32_t>(text[i] - '0');
    return static_cast<int32_t>(negative ? 0u - value : value);
}

int64_t QueueLoader::parseInt64(const std::string& text) noexcept {
    // Plain digits that cannot overflow are most values; the rest take strtoll's rules.
    constexpr size_t SAFE_DIGITS = 18;
    if (text.empty() || text.size() > SAFE_DIGITS)
        return std::strtoll(text.c_str(), nullptr, 10);
    int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::strtoll(text.c_str(), nullptr, 10);
        value = value * 10 + (c - '0');
    }
    return value;
}

size_t QueueLoader::countFileElements(InputStream& stream) {
    static constexpr std::string_view TAGS[] = {"<Download", "<Finished"};
    constexpr size_t TAG_LENGTH = 9;
    constexpr size_t CARRIED = TAG_LENGTH - 1;
    constexpr size_t BLOCK = 256 * 1024;
    // The block is read behind the last bytes of the one before: a tag may start there.
    std::vector<char> buffer(CARRIED + BLOCK);
    size_t kept = 0;
    size_t count = 0;
    for (;;) {
        size_t length = BLOCK;
        const size_t got = stream.read(buffer.data() + kept, length);
        if (got == 0)
            break;
        const size_t filled = kept + got;
        const char* const data = buffer.data();
        // A tag that may still go on past the end is counted with the next block.
        const size_t checked = filled < TAG_LENGTH ? 0 : filled - TAG_LENGTH + 1;
        for (const char* at = static_cast<const char*>(std::memchr(data, '<', checked)); at;
             at = static_cast<const char*>(std::memchr(at + 1, '<', checked - static_cast<size_t>(at + 1 - data)))) {
            const std::string_view text(at, TAG_LENGTH);
            count += text == TAGS[0] || text == TAGS[1] ? 1 : 0;
        }
        kept = filled - checked;
        std::memmove(buffer.data(), data + filled - kept, kept);
    }
    return count;
}

void QueueLoader::reserveFiles(size_t count) {
    WLock l(manager.queueLock);
    manager.fileQueue.reserve(count);
}

Priority QueueLoader::readPriority(const std::string& text, int version) {
    // Raised in 64 bits: the largest 32-bit value plus one would overflow.
    const int64_t value = static_cast<int64_t>(parseInt(text)) + (version == 1 ? 1 : 0);
    return static_cast<Priority>(std::clamp<int64_t>(value, 0, static_cast<int64_t>(Priority::HIGHEST)));
}

void QueueLoader::startTag(const std::string& name, StringPairList& attribs, bool simple) {
    if (!skippedRoot.empty())
        return;
    // Taken as it came, a root inside another would leave files under a bundle never handed over.
    if ((inBundle || inFile) && (isNamed(name, "Bundle") || isNamed(name, "File")))
        throw Exception("Bundle element inside another");
    if (!inDownloads && isNamed(name, "Downloads")) {
        inDownloads = true;
    } else if (!inFile && isNamed(name, "File")) {
        readFileRoot(attribs, simple);
    } else if (!inBundle && isNamed(name, "Bundle")) {
        readBundleRoot(attribs, simple);
    } else if (!inBundle && !inDownloads && !inFile) {
        return;
    } else if (currentFile && isNamed(name, "Segment")) {
        readSegment(attribs);
    } else if (currentFile && isNamed(name, "Source")) {
        readSource(attribs);
    } else if (!currentFile && isNamed(name, "Download")) {
        readDownload(attribs, simple);
    } else if (isNamed(name, "Finished") && (inBundle || inFile)) {
        readFinished(attribs);
    }
}

void QueueLoader::readBundleRoot(StringPairList& attribs, bool simple) {
    version = parseInt(attribute(attribs, "Version", 0));
    if (version == 0 || version > 2)
        throw Exception("Non-supported directory bundle version");
    const std::string& token = attribute(attribs, "Token", 2);
    if (token.empty())
        throw Exception("Missing bundle token");
    const std::string& target = attribute(attribs, "Target", 1);
    // Every path lies below an empty target: such a bundle would take in each download added later.
    if (!Util::isAbsolutePath(target))
        throw Exception("Invalid bundle target");

    const int64_t added = nowOr(parseInt64(attribute(attribs, "Added", 3)));
    const int64_t date = parseInt64(attribute(attribs, "Date", 4));
    const bool autoSearch = parseInt(attribute(attribs, "AddedByAutoSearch", 5)) > 0;
    const std::string& priorityText = attribute(attribs, "Priority", 6);
    const int64_t resumeTime = parseInt64(attribute(attribs, "ResumeTime", 7));
    const int64_t timeFinished = parseInt64(attribute(attribs, "TimeFinished", 7));

    // Registered as the number it names: "01" or "4294967297" would otherwise pass beside "1" and
    // give a second bundle of one token, each overwriting the other's file. A token that names no
    // number is replaced by a fresh one, which the bundle registers.
    const auto bundleToken = static_cast<uint32_t>(parseInt(token));
    if (passOverRoot(bundleToken, simple, "Bundle"))
        return;
    const auto copy = findQueuedCopy(bundleToken, false);
    if (copy && copy->getTarget() == Util::validatePath(target, true)) {
        passedOver = true;
        if (!simple)
            skippedRoot = "Bundle";
        return;
    }
    if (bundleToken != 0 && !ConnectionManager::getInstance()->tokens.addToken(std::to_string(bundleToken), 0))
        throw Exception("Duplicate bundle token");
    const Priority priority = priorityText.empty() ? Priority::DEFAULT : readPriority(priorityText, version);
    refusePendingBundle();
    currentBundle = std::make_shared<Bundle>(target, added, priority, date, bundleToken, false, false);
    currentBundle->setTimeFinished(timeFinished);
    currentBundle->setAddedByAutoSearch(autoSearch);
    currentBundle->setResumeTime(resumeTime);
    currentBundle->deferUserFileOrder();
    checkedDirectory.clear();
    inBundle = true;
}

void QueueLoader::readFileRoot(StringPairList& attribs, bool simple) {
    version = parseInt(attribute(attribs, "Version", 0));
    if (version == 0 || version > 2)
        throw Exception("Non-supported file bundle version");
    const std::string& token = attribute(attribs, "Token", 1);
    if (token.empty())
        throw Exception("Missing bundle token");
    if (passOverRoot(static_cast<uint32_t>(parseInt(token)), simple, "File"))
        return;
    fileToken = static_cast<uint32_t>(parseInt(token));
    fileCopyOf = simple ? BundlePtr() : findQueuedCopy(fileToken, true);
    fileDate = parseInt64(attribute(attribs, "Date", 2));
    fileAddedByAutoSearch = parseInt(attribute(attribs, "AddedByAutoSearch", 3)) > 0;
    fileResumeTime = parseInt64(attribute(attribs, "ResumeTime", 6));
    // Files written before the bundle's own priority was kept name none: the bundle then takes its file's.
    const std::string& priorityText = attribute(attribs, "Priority", 4);
    if (!priorityText.empty())
        filePriority = readPriority(priorityText, version);
    fileAutoPriority = parseInt(attribute(attribs, "AutoPriority", 5)) == 1;
    inFile = true;
}

BundlePtr QueueLoader::findQueuedCopy(uint32_t token, bool fileBundle) {
    if (!passOverMoved || token == 0)
        return BundlePtr();
    lockQueue();
    auto queued = manager.bundleQueue.findBundle(token);
    // Released as at the end of a bundle: one passed over may be the file's last.
    unlockQueue();
    // A token this file gave twice is still refused.
    if (!queued || queued->isFileBundle() != fileBundle ||
        std::find(loadedBundles.begin(), loadedBundles.end(), queued) != loadedBundles.end())
        return BundlePtr();
    return queued;
}

bool QueueLoader::passOverRoot(uint32_t token, bool simple, const char* root) {
    const bool left = passOverMoved && unread && token != 0 &&
                      unread->count(Bundle::bundleFileOf(token)) != 0;
    const bool readBefore =
        onlyTokens && std::find(onlyTokens->begin(), onlyTokens->end(), token) == onlyTokens->end();
    if (!left && !readBefore)
        return false;
    if (left)
        leftTokens.push_back(token);
    if (!simple)
        skippedRoot = root;
    return true;
}

bool QueueLoader::passOverFileCopy(const std::string& target) {
    if (!inFile || !fileCopyOf)
        return false;
    // One of another file is still refused as a duplicate.
    const bool copy = fileCopyOf->getTarget() == target;
    fileCopyOf.reset();
    if (!copy)
        return false;
    resetFileRoot();
    passedOver = true;
    skippedRoot = "File";
    return true;
}

void QueueLoader::readDownload(StringPairList& attribs, bool simple) {
    const int64_t size = parseInt64(attribute(attribs, "Size", 1));
    // Adding refuses these too; -1 would stand for a file of unknown size, downloaded without end.
    if (size <= 0)
        return;

    std::string* const target = cleanTarget(attribs);
    const std::string& tthText = attribute(attribs, "TTH", 3);
    if (!target || tthText.empty() || passOverFileCopy(*target))
        return;
    const TTHValue tth(tthText);
    // The store's index reads start here and overlap the checks below.
    lockQueue();
    const auto keys = manager.fileQueue.prepare(*target, tth);
    if (targets.exists(*target))
        return;
    if (inBundle && currentBundle && !isInBundleDirectory(*target))
        return;

    const int64_t added = nowOr(parseInt64(attribute(attribs, "Added", 2)));
    // The flag is the user's choice and the priority what it had reached: both come back as saved.
    const bool autoPriority = parseInt(attribute(attribs, "AutoPriority", 5)) == 1;
    const std::string& priorityText = attribute(attribs, "Priority", 4);
    const Priority priority =
        autoPriority && priorityText.empty() ? Priority::DEFAULT : readPriority(priorityText, version);
    const std::string& tempTarget = storedTempTarget(attribute(attribs, "TempTarget", 5));
    const int maxSegments = parseInt(attribute(attribs, "MaxSegments", 6));

    auto [file, created] = manager.fileQueue.add(keys, *target, size, 0, priority, tempTarget, added, tth);
    // Its finished ranges are no data of the queued file, and its sources have other content.
    if (!created && file->getTTH() != tth) {
        unlockQueue();
        LogManager::getInstance()->postMessage("The file " + *target + " is queued already with another TTH; " +
                                                   tthText + " was not loaded for it",
                                               LogMessage::SEV_WARNING,
                                               ResourceManager::getString(ResourceManager::SettingsQueue));
        return;
    }
    if (created) {
        addedFiles.push_back(file);
        file->setMaxSegments((maxSegments & 0xFF) != 0 ? static_cast<uint8_t>(maxSegments) : 1);
        // Before its file bundle is made, which takes the flag from it.
        file->setAutoPriority(autoPriority);
        if (inBundle && currentBundle)
            manager.bundleQueue.addBundleItem(file, currentBundle);
        else if (inDownloads)
            createFileBundle(file, Util::rand());
        else if (inFile)
            createFileBundle(file, fileToken);
    }
    if (!simple) {
        currentFile = file;
    } else if (inDownloads && currentBundle && currentBundle->isFileBundle()) {
        // An empty element has no end tag, where a legacy file's bundle is handed over.
        handOverBundle();
    }
}

// The files of a directory come one after another: its test is made once.
bool QueueLoader::isInBundleDirectory(const std::string& target) {
    const size_t slash = target.rfind('/');
    const std::string_view directory(target.data(), slash == std::string::npos ? target.size() : slash + 1);
    if (directory != checkedDirectory) {
        checkedDirectory.assign(directory);
        checkedDirectoryInBundle = isInDirectory(currentBundle->getTarget(), checkedDirectory);
    }
    return checkedDirectoryInBundle;
}

void QueueLoader::readFinished(StringPairList& attribs) {
    // Removing a bundle with its files deletes them: one outside its directory is none of them.
    const std::string* const target = cleanTarget(attribs);
    if (!target || (inBundle && currentBundle && !isInBundleDirectory(*target)) || passOverFileCopy(*target))
        return;
    const int64_t size = parseInt64(attribute(attribs, "Size", 1));
    const int64_t added = parseInt64(attribute(attribs, "Added", 2));
    const std::string& tth = attribute(attribs, "TTH", 3);
    const int64_t timeFinished = parseInt64(attribute(attribs, "TimeFinished", 4));
    const std::string& lastSource = attribute(attribs, "LastSource", 5);
    if (size <= 0 || tth.empty() || added == 0 || !targets.exists(*target))
        return;

    lockQueue();
    auto [file, created] = manager.fileQueue.add(*target, size, 0, Priority::DEFAULT, std::string(), added, TTHValue(tth));
    if (!created)
        return;
    addedFiles.push_back(file);
    file->setStatus(QueueItem::STATUS_COMPLETED);
    file->addFinishedSegment(Segment(0, size));
    file->setTimeFinished(timeFinished);
    file->setLastSource(lastSource);
    if (inFile)
        createFileBundle(file, fileToken);
    else if (currentBundle)
        manager.bundleQueue.addBundleItem(file, currentBundle);
}

void QueueLoader::createFileBundle(const QueueItemPtr& file, uint32_t bundleToken) {
    if (!ConnectionManager::getInstance()->tokens.addToken(std::to_string(bundleToken), 0)) {
        manager.fileQueue.remove(file);
        addedFiles.pop_back();
        throw Exception("Duplicate token");
    }
    refusePendingBundle();
    currentBundle = std::make_shared<Bundle>(file, fileDate, bundleToken, false);
    currentBundle->setTimeFinished(file->getTimeFinished());
    currentBundle->setAddedByAutoSearch(fileAddedByAutoSearch);
    currentBundle->setResumeTime(fileResumeTime);
    if (filePriority) {
        currentBundle->setPriority(*filePriority);
        currentBundle->setAutoPriority(fileAutoPriority);
    }
    manager.bundleQueue.addBundleItem(file, currentBundle);
}

// A bundle begun inside one still being read (a legacy list inside a file bundle, a bundle inside a
// legacy download) would drop that one, and leave its files queued outside any bundle.
void QueueLoader::refusePendingBundle() const {
    if (currentBundle)
        throw Exception("Bundle element inside another");
}

void QueueLoader::readSegment(StringPairList& attribs) {
    const int64_t start = parseInt64(attribute(attribs, "Start", 0));
    const int64_t size = parseInt64(attribute(attribs, "Size", 1));
    // Compared without adding: the numbers come from a file that may be damaged.
    if (size <= 0 || start < 0 || start > currentFile->getSize() || size > currentFile->getSize() - start)
        return;
    lockQueue();
    currentFile->addFinishedSegment(Segment(start, size));
}

void QueueLoader::readSource(StringPairList& attribs) {
    const std::string& cid = attribute(attribs, "CID", 0);
    const std::string& nick = attribute(attribs, "Nick", 1);
    const std::string& hubHint = attribute(attribs, "HubHint", 2);
    const UserPtr user = loadSourceUser(cid, hubHint, nick);
    if (!user)
        return;
    try {
        if (hubHint.empty())
            throw QueueException(nick + ": " + ResourceManager::getString(ResourceManager::HubUnknown));
        lockQueue();
        manager.attachSource(currentFile, HintedUser(user, hubHint), 0);
    } catch (const Exception& e) {
        unlockQueue();
        LogManager::getInstance()->postMessage(formatOne(ResourceManager::SourceAddError, e.getError()),
                                               LogMessage::SEV_WARNING,
                                               ResourceManager::getString(ResourceManager::SettingsQueue));
    }
}

UserPtr QueueLoader::loadSourceUser(const std::string& cid, const std::string& hubHint, const std::string& nick) {
    for (const auto& loaded : loadedUsers)
        if (loaded.cid == cid && loaded.hubHint == hubHint && loaded.nick == nick)
            return loaded.user;
    // The client manager is never called under the queue lock.
    unlockQueue();
    auto* clients = ClientManager::getInstance();
    UserPtr user =
        clients ? clients->loadUser(cid, hubHint, nick, static_cast<uint32_t>(std::time(nullptr))) : UserPtr();
    LoadedUser loaded{cid, hubHint, nick, user};
    if (loadedUsers.size() < LOADED_USERS_KEPT)
        loadedUsers.push_back(std::move(loaded));
    else
        loadedUsers[nextLoadedUser++ % LOADED_USERS_KEPT] = std::move(loaded);
    return user;
}

void QueueLoader::endTag(const std::string& name) {
    if (!skippedRoot.empty()) {
        if (name == skippedRoot)
            skippedRoot.clear();
        return;
    }
    if (!inDownloads && !inBundle && !inFile)
        return;
    if (isNamed(name, "Downloads")) {
        inDownloads = false;
        unlockQueue();
    } else if (isNamed(name, "Bundle")) {
        inBundle = false;
        finishBundle(formatOne(ResourceManager::NoFilesWereLoaded, currentBundle ? currentBundle->getTarget() : ""));
    } else if (isNamed(name, "File")) {
        resetFileRoot();
        finishBundle(ResourceManager::getString(ResourceManager::NoFilesFromFile));
    } else if (isNamed(name, "Download")) {
        if (inDownloads && currentBundle && currentBundle->isFileBundle()) {
            lockQueue();
            handOverBundle();
        }
        currentFile.reset();
    }
}

void QueueLoader::resetFileRoot() {
    fileToken = 0;
    fileDate = 0;
    fileAddedByAutoSearch = false;
    fileResumeTime = 0;
    filePriority.reset();
    fileAutoPriority = false;
    fileCopyOf.reset();
    inFile = false;
}

void QueueLoader::finishBundle(const std::string& error) {
    if (!currentBundle || (currentBundle->getQueuedFiles().empty() && currentBundle->getFinishedFiles().empty())) {
        noFiles = true;
        throw Exception(error);
    }
    lockQueue();
    handOverBundle();
    unlockQueue();
}

void QueueLoader::handOverBundle() {
    // One covered by a bundle already queued stays out, and so must its files: queued outside the
    // queue's bundles, nothing would list, save or remove them. Its file is left for the next start.
    if (!manager.addLoadedBundle(currentBundle))
        removeAddedFiles();
    loadedBundles.push_back(std::move(currentBundle));
    addedFiles.clear();
    currentBundle.reset();
}

void QueueLoader::removeAddedFiles() {
    for (const auto& file : addedFiles) {
        // The bundle never joined the queue, but its files were counted and their directories indexed.
        if (file->getBundle())
            manager.bundleQueue.removeBundleItem(file, false);
        manager.userQueue.removeFile(file, false);
        manager.fileQueue.remove(file);
        file->setBundle(nullptr);
    }
    addedFiles.clear();
}

void QueueLoader::rollback() {
    lockQueue();
    removeAddedFiles();
    currentFile.reset();
    currentBundle.reset();
    unlockQueue();
}

void QueueLoader::lockQueue() {
    if (queueLocked.owns_lock()) {
        if (++lockedElements < ELEMENTS_PER_LOCK)
            return;
        // Other threads get their turn between batches.
        queueLocked.unlock();
    }
    queueLocked.lock();
    lockedElements = 0;
}

void QueueLoader::unlockQueue() {
    if (queueLocked.owns_lock())
        queueLocked.unlock();
}

} // namespace vesk
