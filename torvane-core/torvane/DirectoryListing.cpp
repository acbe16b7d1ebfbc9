/*
 * Holds one user's file list as a tree and runs the work on it: loading whole or partial lists,
 * moving the client's location, searching, comparing and queueing. The work goes through
 * addAsyncTask, which queues it for a browsed listing and runs it in place otherwise; runTask
 * turns exceptions into log lines and events. Other threads share the tree and location under
 * treeLock and the search results under searchLock. A load that replaces content takes the old
 * content out first, puts it back on failure, and on success ends in finishLoad, which settles the
 * location before listeners are told.
 */
#include "DirectoryListing.h"

#include "BZUtils.h"
#include "ClientManager.h"
#include "CoreUtil.h"
#include "DirectSearch.h"
#include "Exception.h"
#include "File.h"
#include "FilteredStream.h"
#include "ListLoader.h"
#include "LogManager.h"
#include "MemoryStreams.h"
#include "OnlineUser.h"
#include "QueueManager.h"
#include "ReadAheadInputStream.h"
#include "ShareRefreshTask.h"
#include "ResourceManager.h"
#include "SearchQuery.h"
#include "SearchResult.h"
#include "SettingsManager.h"
#include "ShareManager.h"
#include "SimpleXMLReader.h"
#include "TimerManager.h"

#include <boost/regex.hpp>

#include <algorithm>
#include <climits>
#include <iterator>
#include <ctime>
#include <limits>
#include <new>

namespace vesk {

namespace {

// Sizes and counts can come from another user's list, so sums stop at the limit instead of
// overflowing, which is undefined for signed integers. An overflow needs both operands of one
// sign, so the sign of b tells which limit was passed: max + 1 gives max, min + -1 gives min.
int64_t saturatingAdd(int64_t a, int64_t b) noexcept {
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return sum;
}

int saturatingAdd(int a, int b) noexcept {
    int sum;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? INT_MAX : INT_MIN;
    return sum;
}

bool endsWithNoCase(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           Util::compareNoCase(text.substr(text.size() - suffix.size()), suffix) == 0;
}

void refuseLongPath(const std::string& path) {
    if (path.size() > DirectoryListing::MAX_PATH_LENGTH)
        throw Exception(formatText(ResourceManager::getString(ResourceManager::InvalidPath), path));
}

std::unique_ptr<MemoryInputStream> readOwnPartialList(const std::string& virtualPath, bool recursive,
                                                      std::optional<int> profile) {
    auto stream = ShareManager::getInstance()->generatePartialList(virtualPath, recursive, profile);
    if (!stream)
        throw Exception(ResourceManager::getString(ResourceManager::FileNotAvailable));
    return stream;
}

} // namespace

// ---- File ----

struct DirectoryListing::File::Content {
    explicit Content(Directory* parent) noexcept : parent(parent) {}

    // The entries reach their parent through this, so a file carries no parent pointer of its own.
    Directory* parent;
    std::vector<File> files;
    // The directory's file names end to end; an entry finds its own by offset and length. Growing
    // the string may move it, so a view from getName holds only until the next addFile.
    std::string names;
};

DirectoryListing::File::File(const Content* content, uint32_t nameOffset, uint32_t nameLength, int64_t size,
                             const TTHValue& tth, int64_t remoteDate) noexcept
    : content(content), size(size), tth(tth), remoteDate(remoteDate), nameOffset(nameOffset),
      nameLength(nameLength), dupe(DUPE_NONE) {}

std::string_view DirectoryListing::File::getName() const noexcept {
    return std::string_view(content->names).substr(nameOffset, nameLength);
}

DirectoryListing::Directory* DirectoryListing::File::getParent() const noexcept { return content->parent; }

std::string DirectoryListing::File::getAdcPath() const { return getParent()->getAdcPath().append(getName()); }

// With a profile, the file's virtual path is resolved in that profile's share. Without one, the
// lookup goes by dupe mark and TTH, wherever the file lies in this list.
void DirectoryListing::File::getLocalPaths(std::vector<std::string>& out, const std::optional<int>& profile) const {
    if (profile) {
        ShareManager::getInstance()->getRealPathsByVirtualPath(getAdcPath(), out, profile);
        return;
    }
    for (auto& path : CoreUtil::getDupePaths(getDupe(), tth))
        out.push_back(std::move(path));
}

// ---- Directory ----

DirectoryListing::Directory::Directory(Directory* parent, std::string name, Type type, int64_t updateDate,
                                       const DirectoryContentInfo& contentInfo, int64_t partialSize,
                                       int64_t remoteDate)
    : partialSize(partialSize), parent(parent), type(type), remoteDate(remoteDate), updateDate(updateDate),
      contentInfo(contentInfo), name(std::move(name)) {}

// ---- FileRange ----

DirectoryListing::File::Ptr DirectoryListing::FileRange::iterator::operator*() const {
    // The pointer shares ownership of the directory's whole file storage and merely points at one
    // entry, so a held file keeps its name readable even after the directory has dropped its
    // files.
    return File::Ptr(*owner, &(*owner)->files[index]);
}

size_t DirectoryListing::FileRange::size() const noexcept { return content ? content->files.size() : 0; }

// ---- Directory ----

DirectoryListing::Directory::~Directory() { clearContent(); }

// Takes the subtree apart with a work list instead of letting destructors nest. A long chain of
// directories would otherwise need stack space for every level.
void DirectoryListing::Directory::clearContent() {
    clearFiles();
    // Only the last owner of a child takes it apart; others (a search's result set) keep it whole.
    std::vector<Ptr> pending;
    for (auto& child : directories)
        pending.push_back(std::move(child.second));
    directories.clear();
    while (!pending.empty()) {
        Ptr last = std::move(pending.back());
        pending.pop_back();
        if (last.use_count() != 1)
            continue;
        for (auto& child : last->directories)
            pending.push_back(std::move(child.second));
        // Emptied before the last pointer goes, so the child's destructor finds nothing to descend
        // into.
        last->directories.clear();
    }
}

// Leaves the directory without children and files, but with its type, counts and date, for a load
// to fill again. The children taken out still name this directory as their parent, so the result
// belongs back here, through restoreContent.
DirectoryListing::Directory::SavedContent DirectoryListing::Directory::takeContent() noexcept {
    SavedContent saved{std::move(directories), std::move(files), type, contentInfo, updateDate};
    directories.clear();
    files.reset();
    return saved;
}

void DirectoryListing::Directory::restoreContent(SavedContent&& saved) noexcept {
    // Drops whatever a failed load left behind. The saved objects themselves then return, so
    // pointers held since before the load are part of the tree again.
    clearContent();
    directories = std::move(saved.directories);
    files = std::move(saved.files);
    type = saved.type;
    contentInfo = saved.contentInfo;
    updateDate = saved.updateDate;
}

// The dupe check can come before the directory enters its parent's map, as its path needs only the
// parent pointer. An empty size text counts as 0. A virtual directory is not entered here, and a
// name the parent already has throws and leaves the earlier directory in place.
DirectoryListing::Directory::Ptr DirectoryListing::Directory::create(Directory* parent, const std::string& name,
                                                                     Type type, int64_t updateDate, bool checkDupe,
                                                                     const DirectoryContentInfo& contentInfo,
                                                                     const std::string& sizeText,
                                                                     int64_t remoteDate) {
    const int64_t size = sizeText.empty() ? 0 : ListLoader::readSize(sizeText);
    Ptr directory(new Directory(parent, name, type, updateDate, contentInfo, size, remoteDate));
    if (checkDupe)
        directory->setDupe(CoreUtil::checkDirectoryDupe(directory->getAdcPath(), size));
    if (parent && type != TYPE_VIRTUAL) {
        const auto [existing, inserted] = parent->directories.emplace(name, directory);
        if (!inserted) {
            throw AbortException("The directory " + directory->getAdcPath() + " contains items with duplicate names (" +
                                 name + ", " + existing->second->getName() + ")");
        }
    }
    return directory;
}

// A directory without files has no storage at all; the common empty vector lets callers loop
// without a null check.
const std::vector<DirectoryListing::File>& DirectoryListing::Directory::fileEntries() const noexcept {
    static const std::vector<File> none;
    return files ? files->files : none;
}

// Copy on write: file pointers handed out share the storage, so while somebody holds one, changes
// go to a copy and the holder's entries stay as they were. Copied entries still point at the old
// storage, hence the loop that turns them to the new one.
DirectoryListing::File::Content& DirectoryListing::Directory::writableFiles() {
    if (!files) {
        files = std::make_shared<File::Content>(this);
    } else if (files.use_count() > 1) {
        auto copy = std::make_shared<File::Content>(*files);
        for (auto& file : copy->files)
            file.content = copy.get();
        files = std::move(copy);
    }
    return *files;
}

// The entry must lie in this directory's current storage, since that storage is what the new
// pointer keeps alive.
DirectoryListing::File::Ptr DirectoryListing::Directory::share(const File& file) const {
    return File::Ptr(files, const_cast<File*>(&file));
}

DirectoryListing::File& DirectoryListing::Directory::addFile(const std::string& fileName, int64_t size,
                                                             const TTHValue& tth, int64_t date) {
    // Both limits are checked before anything changes, as offsets are 32 bits wide. With "a.txt"
    // stored, adding "b.nfo" gives offset 5 and length 5. The returned reference holds only until
    // the files change again, which may move the entries.
    const size_t namesBefore = files ? files->names.size() : 0;
    if (fileName.size() > File::MAX_NAME_LENGTH || namesBefore + fileName.size() > std::numeric_limits<uint32_t>::max())
        throw Exception("The file names of " + getAdcPath() + " are too long");
    auto& content = writableFiles();
    const auto offset = static_cast<uint32_t>(content.names.size());
    content.names += fileName;
    content.files.push_back(File(&content, offset, static_cast<uint32_t>(fileName.size()), size, tth, date));
    return content.files.back();
}

void DirectoryListing::Directory::trimFiles() {
    // Shrinking may move the entries, and file pointers handed out point straight at them, so
    // shared storage keeps its spare capacity.
    if (!files || files.use_count() > 1)
        return;
    files->files.shrink_to_fit();
    files->names.shrink_to_fit();
}

// Matches by identity, not by name, and looks only at direct children.
void DirectoryListing::Directory::removeDirectories(const std::unordered_set<const Directory*>& removed) {
    for (auto child = directories.begin(); child != directories.end();) {
        if (removed.count(child->second.get()))
            child = directories.erase(child);
        else
            ++child;
    }
}

DirectoryListing::Directory::Ptr DirectoryListing::Directory::findChild(const std::string& childName) const {
    auto child = directories.find(childName);
    return child == directories.end() ? nullptr : child->second;
}

// Climbs towards the root collecting directories, then joins their names in reverse: for b inside
// a the chain is b, a and the path "/a/b/". The root's own name is left out, as the first slash
// stands for it. Parents are plain pointers, so those above must still exist.
std::string DirectoryListing::Directory::getAdcPath() const {
    if (!parent)
        return "/";
    std::vector<const Directory*> chain;
    for (auto* directory = this; directory->parent; directory = directory->parent)
        chain.push_back(directory);
    std::string path = "/";
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        path += (*it)->name;
        path += '/';
    }
    return path;
}

// An incomplete directory answers with the size it was created with, without descending. The flag
// covers only direct virtual children and is not passed on: a normal child leaves out its own
// virtual ones, while a virtual child that is counted includes those nested in it.
int64_t DirectoryListing::Directory::getTotalSize(bool countVirtual) const {
    if (!isComplete())
        return partialSize;
    int64_t total = 0;
    for (const auto& file : fileEntries())
        total = saturatingAdd(total, file.getSize());
    for (const auto& entry : directories) {
        const auto& child = *entry.second;
        if (child.type == TYPE_VIRTUAL && !countVirtual)
            continue;
        total = saturatingAdd(total, child.getTotalSize(child.type == TYPE_VIRTUAL));
    }
    return total;
}

// Each counted child adds one for itself plus what it holds: two subdirectories with 3 files
// between them, beside 2 files here, give 2 directories and 5 files. An incomplete directory adds
// the counts it was given, or nothing when either is negative.
void DirectoryListing::Directory::addContentInfo(DirectoryContentInfo& info, bool countVirtual) const {
    if (!isComplete()) {
        if (contentInfo.directories >= 0 && contentInfo.files >= 0) {
            info.directories = saturatingAdd(info.directories, contentInfo.directories);
            info.files = saturatingAdd(info.files, contentInfo.files);
        }
        return;
    }
    for (const auto& entry : directories) {
        const auto& child = *entry.second;
        if (child.type == TYPE_VIRTUAL && !countVirtual)
            continue;
        info.directories = saturatingAdd(info.directories, 1);
        child.addContentInfo(info, countVirtual);
    }
    info.files = saturatingAdd(info.files, static_cast<int>(std::min<size_t>(fileEntries().size(), INT_MAX)));
}

DirectoryContentInfo DirectoryListing::Directory::getContentInfo(bool countVirtual) const {
    // These counts may be negative, unlike the sums below, which start at 0.
    if (!isComplete())
        return contentInfo;
    DirectoryContentInfo info(0, 0);
    addContentInfo(info, countVirtual);
    return info;
}

bool DirectoryListing::Directory::findIncomplete() const {
    if (!isComplete())
        return true;
    for (const auto& entry : directories) {
        if (entry.second->findIncomplete())
            return true;
    }
    return false;
}

void DirectoryListing::Directory::getHashList(std::unordered_set<TTHValue>& out) const {
    for (const auto& entry : directories)
        entry.second->getHashList(out);
    for (const auto& file : fileEntries())
        out.insert(file.getTTH());
}

// Removes the files whose hash is in the set, children first, so that a directory emptied below is
// gone before its parent is judged. One that was empty already goes too, but the directory this is
// called on stays. Removed files leave their names in the name string, so the offsets of the
// others still hold.
void DirectoryListing::Directory::filterList(const std::unordered_set<TTHValue>& hashes) {
    for (auto child = directories.begin(); child != directories.end();) {
        child->second->filterList(hashes);
        if (child->second->directories.empty() && child->second->fileEntries().empty())
            child = directories.erase(child);
        else
            ++child;
    }
    const auto& current = fileEntries();
    const auto listed = [&hashes](const File& file) { return hashes.count(file.getTTH()) > 0; };
    // With nothing to remove, returning here spares the copy that writableFiles would make of
    // shared storage.
    if (std::none_of(current.begin(), current.end(), listed))
        return;
    auto& remaining = writableFiles().files;
    remaining.erase(std::remove_if(remaining.begin(), remaining.end(), listed), remaining.end());
}

void DirectoryListing::Directory::findFiles(const boost::regex& expression, std::vector<File::Ptr>& out) const {
    for (const auto& file : fileEntries()) {
        const auto name = file.getName();
        if (boost::regex_search(name.begin(), name.end(), expression))
            out.push_back(share(file));
    }
    for (const auto& entry : directories)
        entry.second->findFiles(expression, out);
}

// Collects paths of directories to open, not the matches themselves. For "/a/b/", a match on the
// name b adds "/a/", and a matching file inside adds "/a/b/"; one such file is enough, as the path
// would be the same for the next.
void DirectoryListing::Directory::search(std::set<std::string>& results, SearchQuery& query) const {
    if (query.matchesDirectory(name)) {
        // The client lands in the directory that holds the match.
        const auto path = parent ? parent->getAdcPath() : std::string("/");
        const auto size = getTotalSize(false);
        if (!results.count(path) && size >= query.minSize && size <= query.maxSize)
            results.insert(path);
    }
    for (const auto& file : fileEntries()) {
        if (query.matchesFile(std::string(file.getName()), file.getSize(), file.getRemoteDate(), file.getTTH())) {
            results.insert(getAdcPath());
            break;
        }
    }
    for (const auto& entry : directories) {
        // Looked at before going down, not before each insert, so the set can end one above the
        // limit: with a limit of 1, a directory matching by name and by file adds two paths. With
        // 0 or less, no subdirectory is searched.
        if (results.size() >= static_cast<size_t>(std::max(query.maxResults, 0)))
            return;
        if (entry.second->type != TYPE_VIRTUAL)
            entry.second->search(results, query);
    }
}

namespace {

bool isShare(DupeType type) { return CoreUtil::isShareDupe(type); }
bool isQueue(DupeType type) { return CoreUtil::isQueueDupe(type); }
bool isQueueOrFinished(DupeType type) { return isQueue(type) || CoreUtil::isFinishedDupe(type); }

// Folds a child's mark into the directory's. With no mark yet, the first child's is taken over,
// while a later share or queue mark gives only a partial one, since the children before it brought
// none. A share mark meeting a queue mark gives DUPE_SHARE_QUEUE. A partial first child does not
// lower a full mark, which at that point can only be the directory's own.
DupeType mergeChildDupe(DupeType current, DupeType child, bool first) {
    if (current == DUPE_NONE) {
        if (first)
            return child;
        if (isShare(child))
            return DUPE_SHARE_PARTIAL;
        if (isQueue(child))
            return DUPE_QUEUE_PARTIAL;
        return child == DUPE_SHARE_QUEUE ? DUPE_SHARE_QUEUE : current;
    }
    switch (child) {
    case DUPE_SHARE_QUEUE:
        return DUPE_SHARE_QUEUE;
    case DUPE_SHARE_FULL:
        return isQueue(current) ? DUPE_SHARE_QUEUE : current;
    case DUPE_SHARE_PARTIAL:
        if (isQueue(current))
            return DUPE_SHARE_QUEUE;
        return current == DUPE_SHARE_FULL && !first ? DUPE_SHARE_PARTIAL : current;
    case DUPE_QUEUE_FULL:
        return isShare(current) ? DUPE_SHARE_QUEUE : current;
    case DUPE_QUEUE_PARTIAL:
        if (isShare(current))
            return DUPE_SHARE_QUEUE;
        return current == DUPE_QUEUE_FULL && !first ? DUPE_QUEUE_PARTIAL : current;
    default:
        return current;
    }
}

// From DUPE_NONE, a full mark needs the first counted file to bring it and no subdirectories,
// because anything earlier brought no mark. With file a unmarked and file b shared, a leaves
// DUPE_NONE and b gives DUPE_SHARE_PARTIAL.
DupeType mergeFileDupe(DupeType current, DupeType file, bool first, bool hasChildren) {
    if (current == DUPE_NONE) {
        if (file == DUPE_SHARE_FULL)
            return first && !hasChildren ? DUPE_SHARE_FULL : DUPE_SHARE_PARTIAL;
        if (isQueueOrFinished(file))
            return first && !hasChildren ? DUPE_QUEUE_FULL : DUPE_QUEUE_PARTIAL;
        return current;
    }
    if (current == DUPE_SHARE_FULL && file != DUPE_SHARE_FULL)
        return DUPE_SHARE_PARTIAL;
    if (current == DUPE_QUEUE_FULL && !isQueueOrFinished(file))
        return DUPE_QUEUE_PARTIAL;
    if ((isShare(current) && isQueueOrFinished(file)) || (isQueue(current) && file == DUPE_SHARE_FULL))
        return DUPE_SHARE_QUEUE;
    return current;
}

} // namespace

DupeType DirectoryListing::Directory::checkDupes() {
    // Every load of a list marks the whole tree again.
    dupe = ownDupe;
    bool first = true;
    for (const auto& entry : directories) {
        dupe = mergeChildDupe(dupe, entry.second->checkDupes(), first);
        first = false;
    }

    // The files start their own count of first, but go on from the mark the children gave.
    first = true;
    const bool hasChildren = !directories.empty();
    for (const auto& file : fileEntries()) {
        // Empty files are passed over wholly: they neither change the mark nor use up first.
        if (file.getSize() <= 0)
            continue;
        dupe = mergeFileDupe(dupe, file.getDupe(), first, hasChildren);
        first = false;
    }
    return dupe;
}

void DirectoryListing::Directory::getLocalPaths(std::vector<std::string>& out, const std::optional<int>& profile) const {
    const auto path = getVirtualPath();
    auto* share = ShareManager::getInstance();
    if (profile) {
        share->getRealPathsByVirtualPath(path, out, profile);
        return;
    }
    for (auto& realPath : share->getDirPaths(path))
        out.push_back(std::move(realPath));
}

DirectoryListing::VirtualDirectory::VirtualDirectory(Directory* parent, const std::string& name,
                                                     const std::string& fullAdcPath)
    : Directory(parent, name, TYPE_VIRTUAL, static_cast<int64_t>(std::time(nullptr)), DirectoryContentInfo(), 0, 0),
      fullAdcPath(fullAdcPath) {}

DirectoryListing::VirtualDirectory::Ptr DirectoryListing::VirtualDirectory::create(const std::string& fullAdcPath,
                                                                                   Directory* parent,
                                                                                   const std::string& name) {
    // A taken name gets a number, counted from 0: with "x" and "x (0)" present, the new one is "x
    // (1)". Unlike Directory::create with this type, the directory is then entered in its parent
    // here.
    auto uniqueName = name;
    for (int n = 0; parent->directories.count(uniqueName); ++n)
        uniqueName = name + " (" + std::to_string(n) + ")";
    Ptr directory(new VirtualDirectory(parent, uniqueName, fullAdcPath));
    parent->directories.emplace(uniqueName, directory);
    return directory;
}

// ---- Listing ----

DirectoryListing::DirectoryListing(const HintedUser& user, bool partial, const std::string& fileName,
                                   bool isBrowsing, bool isOwnList)
    : TrackableDownloadItem(isOwnList || (!partial && Util::fileExists(fileName))), partial(partial),
      fileName(fileName), isOwnList(isOwnList), isBrowsing(isBrowsing),
      root(Directory::create(nullptr, "/", Directory::TYPE_INCOMPLETE_NO_CHILDREN, 0)), hintedUser(user),
      tasks(isBrowsing, Thread::NORMAL, [this](DispatcherQueue::Callback& task) { runTask(task); }) {
    // Done last, when the members stand, as events may come in as soon as the listing is
    // registered.
    if (auto* clients = ClientManager::getInstance())
        clients->addListener(this);
    if (auto* share = ShareManager::getInstance(); share && isOwnList)
        share->addListener(this);
}

DirectoryListing::~DirectoryListing() {
    // A task still running may join the timer again: it ends before the listing leaves anything.
    tasks.stop();
    tasks.join();
    stopTracking();
    leaveTimer();
    if (auto* clients = ClientManager::getInstance())
        clients->removeListener(this);
    if (auto* share = ShareManager::getInstance(); share && isOwnList)
        share->removeListener(this);
}

void DirectoryListing::leaveTimer() {
    if (auto* timer = TimerManager::getInstance())
        timer->removeListener(this);
}

// Only a path that starts and ends with a slash names a directory; the final slash is also why
// find succeeds on each pass. For "/a/b/" the loop cuts "a" from 1 to 2 and "b" from 3 to 4, then
// begin is 5, the length. "/" gives the root whatever start is. The caller sees to treeLock.
DirectoryListing::Directory::Ptr DirectoryListing::findDirectory(const std::string& path,
                                                                 const Directory& start) const {
    if (path.size() > MAX_PATH_LENGTH || path.empty() || path.front() != '/' || path.back() != '/')
        return nullptr;
    if (path == "/")
        return root;

    Directory::Ptr found;
    const Directory* current = &start;
    size_t begin = 1;
    while (begin < path.size()) {
        const auto end = path.find('/', begin);
        // An empty component ("//") names nothing.
        if (end == begin)
            return nullptr;
        found = current->findChild(path.substr(begin, end - begin));
        if (!found)
            return nullptr;
        current = found.get();
        begin = end + 1;
    }
    return found;
}

// Makes the missing directories as incomplete ones, so that a location can be shown before its
// content is here. It is more lenient than findDirectory: repeated slashes are skipped and no
// final one is needed. It adds to the tree, so treeLock must be held for writing.
DirectoryListing::Directory* DirectoryListing::createBaseDirectory(const std::string& path, int64_t date) {
    refuseLongPath(path);
    Directory* current = root.get();
    size_t begin = 0;
    while (begin < path.size()) {
        auto end = path.find('/', begin);
        if (end == std::string::npos)
            end = path.size();
        if (end > begin) {
            const auto name = path.substr(begin, end - begin);
            auto child = current->findChild(name);
            if (!child) {
                child = Directory::create(current, name, Directory::TYPE_INCOMPLETE_CHILDREN, date, true);
            }
            current = child.get();
        }
        begin = end + 1;
    }
    return current;
}

bool DirectoryListing::checkDupesWhileLoading() const {
    return !isOwnList && isBrowsing && SettingsManager::getInstance()->getBool(SettingsManager::DupesInFilelists);
}

void DirectoryListing::loadXML(InputStream& stream, bool updating, const std::string& base, int64_t listDate) {
    ListLoader loader(*this, updating, base, checkDupesWhileLoading(), listDate, loadLimits.maxEntries);
    // Taken before parsing, which may drop directories on the client's path. Afterwards
    // keepLocationInTree can look the path up again or climb to what is left of it. A caller that
    // has moved the location to the root beforehand gets "/" here and must keep the older path
    // itself.
    const auto currentPath = getCurrentPathUnlocked();
    try {
        SimpleXMLReader(&loader).parse(stream, loadLimits.maxBytes);
        // Well-formed XML without a listing would otherwise pass for an empty directory.
        if (updating && !loader.hasReadListing())
            throw SimpleXMLException("No file listing found");
    } catch (...) {
        loader.abandonOpenDirectories();
        // The directories emptied may have held the client's.
        keepLocationInTree(currentPath);
        throw;
    }
    // A directory listed whole again drops the subdirectories it held before, maybe the client's or
    // one above it, and other threads read the location as soon as the tree lock is let go.
    if (updating)
        keepLocationInTree(currentPath);
}

// An own list is not read from a file but generated from the share, recursively from the root.
// Other lists are read by extension; for .bz2 the streams are declared so that a reader is
// destroyed before the stream it reads from.
void DirectoryListing::loadFile() {
    if (isOwnList) {
        loadOwnPartialXml("/", true);
        return;
    }

    vesk::File file(fileName, vesk::File::READ, 0, vesk::File::BUFFER_SEQUENTIAL);
    const auto modified = static_cast<int64_t>(file.getLastModifiedTime());
    root->setUpdateDate(modified);
    const auto dot = fileName.rfind('.');
    const auto extension = dot == std::string::npos ? std::string() : fileName.substr(dot);
    if (Util::compareNoCase(extension, ".bz2") == 0) {
        FilteredInputStream<UnBZFilter, false> unpacked(&file);
        // Decompression takes most of a big list's load: the tree is built while it goes on.
        ReadAheadInputStream ahead(unpacked);
        loadXML(ahead, false, "/", modified);
    } else if (Util::compareNoCase(extension, ".xml") == 0) {
        loadXML(file, false, "/", modified);
    }
}

void DirectoryListing::loadPartialXml(const std::string& xml, const std::string& base) {
    MemoryInputStream stream(xml);
    loadXML(stream, true, base, static_cast<int64_t>(std::time(nullptr)));
}

void DirectoryListing::loadOwnPartialXml(const std::string& virtualPath, bool recursive) {
    // Generated before parsing starts, so a directory that the share refuses throws while the tree
    // is untouched.
    const auto stream = readOwnPartialList(virtualPath, recursive, getShareProfileUnlocked());
    loadXML(*stream, true, virtualPath, static_cast<int64_t>(std::time(nullptr)));
}

std::string DirectoryListing::getFileName() const {
    RLock l(treeLock);
    return fileName;
}

void DirectoryListing::setFileName(const std::string& name) {
    WLock l(treeLock);
    fileName = name;
}

std::optional<int> DirectoryListing::getShareProfile() const {
    RLock l(treeLock);
    return getShareProfileUnlocked();
}

// For an own list fileName holds the profile number as text, so "3" means profile 3. This variant
// takes no lock and serves callers that hold treeLock already.
std::optional<int> DirectoryListing::getShareProfileUnlocked() const {
    if (!isOwnList)
        return std::nullopt;
    return Util::toInt(fileName);
}

// "nick.ABC.xml.bz2" loses .bz2, then .xml, then everything from the last dot, which leaves
// "nick". Dots inside a nick survive: "a.b.ABC.xml" gives "a.b". When no dot remains, the text for
// an unknown nick is returned.
std::string DirectoryListing::getNickFromFileName(const std::string& path) {
    auto name = Util::getFileName(path);
    if (endsWithNoCase(name, ".bz2"))
        name.erase(name.size() - 4);
    if (endsWithNoCase(name, ".xml"))
        name.erase(name.size() - 4);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos)
        return ResourceManager::getString(ResourceManager::Unknown);
    return name.substr(0, dot);
}

std::string DirectoryListing::getNick(bool firstOnly) const {
    auto* clients = ClientManager::getInstance();
    const auto user = getHintedUser();
    // For an offline user the list itself is asked first: the settings for an own list, the file
    // name for a whole one. A partial list has neither source and falls through to the client
    // manager, as for an online user.
    if (!user.user->isSet(User::ONLINE)) {
        std::string nick;
        if (isOwnList)
            nick = SettingsManager::getInstance()->getStr(SettingsManager::Nick);
        else if (!partial)
            nick = getNickFromFileName(getFileName());
        if (!nick.empty())
            return nick;
    }
    if (firstOnly)
        return clients->getNick(user.user, user.hint);
    return clients->getNicksText(user);
}

void DirectoryListing::getShareInfo(int64_t& totalSize, size_t& totalFiles) const {
    if (isOwnList) {
        // The share adds its totals to what it is given, and the caller's values mean "unknown".
        int64_t profileSize = 0;
        size_t profileFiles = 0;
        ShareManager::getInstance()->getProfileInfo(*getShareProfile(), profileSize, profileFiles);
        totalSize = profileSize;
        totalFiles = profileFiles;
        // An own list is reached through no hub: each hub is told the share of its own profile,
        // which need not be this one.
        return;
    }
    // With nothing advertised, the caller's values stay as they were. A negative file count
    // becomes 0 first, as the conversion would turn -1 into a huge number.
    if (const auto advertised = ClientManager::getInstance()->getShareInfo(getHintedUser())) {
        totalSize = advertised->first;
        totalFiles = static_cast<size_t>(std::max(advertised->second, 0));
    }
}

HintedUser DirectoryListing::getDownloadSourceUser() const {
    auto user = getHintedUser();
    if (!user.hint.empty() && (isOwnList || user.user != ClientManager::getInstance()->getOwnUser()))
        return user;
    return HintedUser();
}

// Takes the totals as they are now, so that readers get them without walking the tree. They go
// stale when the directory's content changes, which is why loads come back here even if the client
// stays put. Needs treeLock held for writing.
void DirectoryListing::setCurrentLocation(const Directory::Ptr& directory) {
    LocationInfo location;
    location.totalSize = directory->getTotalSize(false);
    location.files = static_cast<int>(std::min<size_t>(directory->getFiles().size(), INT_MAX));
    location.directories = static_cast<int>(std::min<size_t>(directory->getDirectories().size(), INT_MAX));
    location.directory = directory;
    currentLocation = std::move(location);
}

DirectoryListing::LocationInfo DirectoryListing::getCurrentLocation() const {
    RLock l(treeLock);
    // The copied directory pointer keeps the directory alive for the caller, even if a load drops
    // it from the tree meanwhile.
    return currentLocation;
}

bool DirectoryListing::isLoaded() const {
    RLock l(treeLock);
    return currentLocation.directory && currentLocation.directory->getLoading() == LOAD_NONE;
}

HintedUser DirectoryListing::getHintedUser() const {
    RLock l(treeLock);
    return hintedUser;
}

std::string DirectoryListing::getHubUrl() const {
    RLock l(treeLock);
    return hintedUser.hint;
}

void DirectoryListing::onStateChanged() {
    addAsyncTask([this] { fire(DirectoryListingListener::StateChanged()); });
}

void DirectoryListing::onUserUpdated(const UserPtr& user) {
    // A hub can repeat the user's info faster than a busy task thread gets to it: one waiting
    // announcement covers them all, as listeners read the user's state when it comes.
    if (user != hintedUser.user || userUpdatePending.exchange(true))
        return;
    addAsyncTask([this] {
        // Cleared before firing, so an update that arrives while listeners read the state gets an
        // announcement of its own.
        userUpdatePending = false;
        fire(DirectoryListingListener::UserUpdated());
    });
}

void DirectoryListing::on(ClientManagerListener::UserConnected, const OnlineUser& user, bool) noexcept {
    onUserUpdated(user.getUser());
}

void DirectoryListing::on(ClientManagerListener::UserUpdated, const OnlineUser& user) noexcept {
    onUserUpdated(user.getUser());
}

void DirectoryListing::on(ClientManagerListener::UserDisconnected, const UserPtr& user, bool) noexcept {
    onUserUpdated(user);
}

void DirectoryListing::on(ShareManagerListener::RefreshCompleted, const ShareRefreshTask& task, bool succeeded,
                          const ShareRefreshStats&) noexcept {
    if (!succeeded || !partial)
        return;
    const auto profile = getShareProfile();
    std::string lastReloaded;
    for (const auto& realPath : task.dirs) {
        const auto path = ShareManager::getInstance()->realToVirtualAdc(realPath, profile);
        // An empty path has no place in this profile. Neighbouring folders that map to the same
        // virtual directory are reloaded once.
        if (path.empty() || path == lastReloaded)
            continue;
        {
            RLock l(treeLock);
            // What was not opened here needs no refresh; it is loaded when the client goes there.
            if (!findDirectory(path))
                continue;
        }
        addOwnListLoadTask(path, true);
        lastReloaded = path;
    }
}

// ---- Tasks ----

void DirectoryListing::addAsyncTask(DispatcherQueue::Callback&& task) {
    // A listing that is not browsed runs the task on the caller's thread before this returns.
    // Callers therefore let go of treeLock and searchLock first, or the task would ask for a lock
    // that its own thread holds.
    if (isBrowsing)
        tasks.addTask(std::move(task));
    else
        runTask(task);
}

void DirectoryListing::logLoadFailure(const std::string& reason) const {
    LogManager::getInstance()->postMessage(
        formatText(ResourceManager::getString(ResourceManager::ListLoadFailed), getNick(false), reason),
        LogMessage::SEV_ERROR, ResourceManager::getString(ResourceManager::FileLists));
}

// The failure also stays in the listing's state: a client that ignores the event would otherwise
// be shown a first load that failed as loading for good.
void DirectoryListing::reportLoadFailure(const std::string& reason) {
    if (!reason.empty())
        setLastError(reason);
    fire(DirectoryListingListener::LoadingFailed(), reason);
}

// The last stop for what a task throws, as nothing may leave this function. The specific handlers
// stand before the one for Exception, which would otherwise take what derives from it. A refusal
// by the share is reported but not logged, and a queue error gives only a status message, without
// marking a load as failed.
void DirectoryListing::runTask(const DispatcherQueue::Callback& task) noexcept {
    try {
        task();
    } catch (const std::bad_alloc&) {
        const auto& text = ResourceManager::getString(ResourceManager::OutOfMemory);
        logLoadFailure(text);
        reportLoadFailure(text);
    } catch (const AbortException& e) {
        // A closing listing ends its load without a text: nothing to tell anybody.
        const std::string text = e.what();
        if (!text.empty())
            logLoadFailure(text);
        reportLoadFailure(text);
    } catch (const ShareException& e) {
        reportLoadFailure(e.what());
    } catch (const QueueException& e) {
        fire(DirectoryListingListener::StatusMessage(), "Queueing failed:" + std::string(e.what()));
    } catch (const Exception& e) {
        logLoadFailure(e.what());
        reportLoadFailure(getNick(false) + ": " + e.what());
    }
}

std::string DirectoryListing::getCurrentPathUnlocked() const {
    return currentLocation.directory ? currentLocation.directory->getAdcPath() : std::string();
}

void DirectoryListing::addFullListTask(const std::string& initialDirectory) {
    addAsyncTask([this, initialDirectory] { fullListTask(initialDirectory); });
}

void DirectoryListing::fullListTask(const std::string& initialDirectory) {
    const auto start = static_cast<int64_t>(TimerManager::getTick());
    const bool wasPartial = partial;
    partial = false;
    fire(DirectoryListingListener::LoadingStarted(), false);
    std::string currentPath;
    {
        WLock l(treeLock);
        currentPath = getCurrentPathUnlocked();
        // Taken out so that the new list's directories do not meet old ones of the same name,
        // which Directory::create refuses. The client waits at the root meanwhile; currentPath
        // remembers where it was, for finishLoad to bring it back if the new list has that
        // directory.
        auto previous = root->takeContent();
        keepLocationInTree(currentPath);
        try {
            loadFile();
        } catch (...) {
            // The user keeps browsing what was loaded before; the failure is reported by the runner.
            root->restoreContent(std::move(previous));
            partial = wasPartial;
            keepLocationInTree(currentPath);
            throw;
        }
    }
    finishLoad(start, initialDirectory, currentPath, false);
}

void DirectoryListing::addPartialListLoadTask(const std::string& xml, const std::string& base, bool background,
                                              DispatcherQueue::Callback&& completion) {
    addAsyncTask([this, xml, base, background, completion = std::move(completion)] {
        partialListTask(xml, base, background, completion);
    });
}

void DirectoryListing::addOwnListLoadTask(const std::string& virtualPath, bool background) {
    addPartialListLoadTask(std::string(), virtualPath, background);
}

void DirectoryListing::partialListTask(const std::string& xml, const std::string& base, bool background,
                                       const DispatcherQueue::Callback& completion) {
    // A whole list may have been loaded while this task waited; a part arriving after it is
    // dropped.
    if (!partial)
        return;

    std::string currentPath;
    bool baseMissing;
    {
        RLock l(treeLock);
        currentPath = getCurrentPathUnlocked();
        const auto directory = findDirectory(base);
        baseMissing = !directory || !directory->isComplete();
    }
    fire(DirectoryListingListener::LoadingStarted(), baseMissing);
    try {
        WLock l(treeLock);
        // Read before clearing: a failed load finishes nothing, so the client keeps the content it was shown.
        const auto ownList = isOwnList ? readOwnPartialList(base, false, getShareProfileUnlocked()) : nullptr;
        // A reload: what the user no longer shares must go.
        std::optional<Directory::SavedContent> previous;
        const auto reloaded = findDirectory(base);
        // An incomplete directory is not emptied, as it may hold subdirectories that were loaded
        // on their own. With nothing saved, a failure has nothing to restore either.
        if (reloaded && reloaded->isComplete()) {
            previous = reloaded->takeContent();
            keepLocationInTree(currentPath);
        }
        try {
            if (ownList)
                loadXML(*ownList, true, base, static_cast<int64_t>(std::time(nullptr)));
            else
                loadPartialXml(xml, base);
        } catch (...) {
            // Part of a list would pass for the whole directory: the user keeps what was loaded before.
            if (previous) {
                reloaded->restoreContent(std::move(*previous));
                keepLocationInTree(currentPath);
            }
            throw;
        }
    } catch (...) {
        // The write lock went with the inner scope, so endFailedLoad can take it again. Without
        // this step the base would stay marked as loading, and directoryChangeTask would not ask
        // for it again.
        endFailedLoad(base);
        throw;
    }
    finishLoad(0, base, currentPath, background);
    if (completion)
        completion();
}

// Decides where the client stands after a load, with treeLock held for writing. It stays if its
// directory survived a load elsewhere. Otherwise it returns to its old path, or goes to the loaded
// directory when that path is gone or is an incomplete one at or below the base. With the client
// in "/a/b/" and "/a/" reloaded without b, it lands in "/a/"; if b came back complete, it returns
// to b.
std::pair<std::string, DirectoryLoadType> DirectoryListing::placeAfterLoad(const std::string& base,
                                                                          const std::string& currentPath,
                                                                          bool background) {
    if (checkDupesWhileLoading()) {
        root->checkDupes();
        root->setDupe(DUPE_NONE);
    }

    auto loaded = findDirectory(base);
    if (!loaded)
        loaded = root;
    auto target = findDirectory(currentPath.empty() ? base : currentPath);
    // A load elsewhere leaves the client where it is, but may have changed what its directory holds.
    const bool stays = base != currentPath && target && target == currentLocation.directory;
    if (!stays && (!target || (!target->isComplete() &&
                               (base == currentPath || CoreUtil::isParentOrExactPath(base, currentPath))))) {
        target = loaded;
    }
    setCurrentLocation(target);
    read = false;

    // directoryChangeTask leaves the type it asked for on the directory, and that type is
    // reported. A load without such a request counts as a change only if it is not a background
    // one and the client ends up in the loaded directory.
    DirectoryLoadType type = loaded->getLoading();
    if (type == LOAD_NONE)
        type = background || target != loaded ? LOAD_BACKGROUND : LOAD_CHANGE;
    // Lets the directory be asked for again.
    loaded->setLoading(LOAD_NONE);
    return {loaded->getAdcPath(), type};
}

// Climbs from the wanted path to the nearest directory still in the tree: with "/a/b/c/" wanted
// and b gone, "/a/b/" fails as well and "/a/" is taken. The climb ends at "/" at the latest, which
// findDirectory answers with the root. Before the first load there is no location to keep.
void DirectoryListing::keepLocationInTree(const std::string& currentPath) {
    if (!currentLocation.directory)
        return;
    auto path = currentPath;
    auto directory = findDirectory(path);
    while (!directory) {
        path = Util::getParentDir(path);
        directory = findDirectory(path);
    }
    // Also when the client stays: its directory's content may have changed, and its totals with it.
    setCurrentLocation(directory);
}

// Only takes the loading mark off: the client does not move and no LoadingFinished is fired. The
// caller reports the error, and a directory without the mark causes no event.
void DirectoryListing::endFailedLoad(const std::string& base) {
    {
        WLock l(treeLock);
        const auto directory = findDirectory(base);
        if (!directory || directory->getLoading() == LOAD_NONE)
            return;
        directory->setLoading(LOAD_NONE);
    }
    onStateChanged();
}

void DirectoryListing::finishLoad(int64_t startTick, const std::string& base, const std::string& currentPath,
                                  bool background) {
    std::pair<std::string, DirectoryLoadType> outcome;
    {
        WLock l(treeLock);
        // Location and loading mark are settled in one locked step. The events come after the lock
        // is released, as listeners may read the listing while handling them.
        outcome = placeAfterLoad(base, currentPath, background);
    }
    onStateChanged();
    fire(DirectoryListingListener::LoadingFinished(), startTick, outcome.first, outcome.second);
}

void DirectoryListing::addDirectoryChangeTask(const std::string& adcPath, DirectoryLoadType type, bool forceQueue) {
    addAsyncTask([=] { directoryChangeTask(adcPath, type, forceQueue); });
}

// Works in two steps: the client is moved at once, to an empty placeholder if need be, and the
// content is fetched afterwards if it is missing. In a whole list an unknown path is ignored,
// since nothing more can be fetched.
void DirectoryListing::directoryChangeTask(const std::string& adcPath, DirectoryLoadType type, bool forceQueue) {
    Directory::Ptr directory;
    bool moved = false;
    {
        WLock l(treeLock);
        if (partial) {
            if (isOwnList && !findDirectory(adcPath))
                refuseUnsharedDirectory(adcPath);
            createBaseDirectory(adcPath, static_cast<int64_t>(std::time(nullptr)));
        }
        directory = findDirectory(adcPath);
        if (!directory)
            return;
        // A background load fetches the directory without taking the client there.
        if (type != LOAD_BACKGROUND && getCurrentPathUnlocked() != adcPath) {
            setCurrentLocation(directory);
            moved = true;
        }
    }
    clearLastError();
    if (moved)
        fire(DirectoryListingListener::DirectoryChanged(), adcPath, type);

    // A complete directory is fetched again only for LOAD_RELOAD, and one with a load under way is
    // left to that load.
    if (!partial || directory->getLoading() != LOAD_NONE || (directory->isComplete() && type != LOAD_RELOAD))
        return;
    if (!isOwnList && !hintedUser.user->isSet(User::ONLINE) && !forceQueue) {
        fire(DirectoryListingListener::StatusMessage(), ResourceManager::getString(ResourceManager::UserOffline));
        return;
    }
    {
        WLock l(treeLock);
        // Set before the request goes out, so that a second change to the same directory stops at
        // the check above, and a load that ends quickly finds the mark to clear.
        directory->setLoading(type);
    }
    onStateChanged();
    if (isOwnList)
        addOwnListLoadTask(adcPath, false);
    else
        queuePartialList(adcPath);
}

// The share can tell what it has: a directory made for a path it does not have would stay in the
// own list, shown as the share's, and never be filled.
void DirectoryListing::refuseUnsharedDirectory(const std::string& adcPath) const {
    // Filled but not looked at: only whether the share throws matters here. The caller holds
    // treeLock, hence the profile getter without a lock.
    ShareManager::DirectoryList found;
    try {
        ShareManager::getInstance()->findVirtuals(adcPath, getShareProfileUnlocked(), found);
    } catch (const ShareException&) {
        throw ShareException(ResourceManager::getString(ResourceManager::FileNotAvailable));
    }
}

void DirectoryListing::queuePartialList(const std::string& adcPath) {
    try {
        const auto list = QueueManager::getInstance()->addList(
            {getHintedUser(), this, adcPath}, QueueItem::FLAG_PARTIAL_LIST | QueueItem::FLAG_CLIENT_VIEW, nullptr);
        // The listing may have been closed while the list was being queued; the list is then taken
        // back.
        if (closing)
            removeQueuedList(list);
    } catch (const DupeException& e) {
        // The list queued already ends the load when it comes or goes: a second change does not ask again.
        fire(DirectoryListingListener::LoadingFailed(), std::string(e.what()));
    } catch (const Exception& e) {
        // Nothing will come: the directory can be asked for again.
        endFailedLoad(adcPath);
        fire(DirectoryListingListener::LoadingFailed(), std::string(e.what()));
    }
}

void DirectoryListing::removeQueuedList(const QueueItemPtr& list) {
    auto* queue = QueueManager::getInstance();
    // Another item may have the same target by now; only this very one is removed.
    if (queue->findFile(list->getTarget()) == list)
        queue->removeFile(list, false);
}

void DirectoryListing::addHubUrlChangeTask(const std::string& hubUrl) {
    addAsyncTask([this, hubUrl] {
        {
            WLock l(treeLock);
            if (hubUrl == hintedUser.hint)
                return;
            hintedUser.hint = hubUrl;
        }
        fire(DirectoryListingListener::UserUpdated());
        QueueManager::getInstance()->setListSourceHub(getHintedUser());
    });
}

void DirectoryListing::addShareProfileChangeTask(int profile) {
    addAsyncTask([this, profile] { shareProfileChangeTask(profile); });
}

// The number stored in fileName selects what the share generates, so it is written before the
// reload is asked for. A partial list starts over at the root, a whole one is generated again in
// full.
void DirectoryListing::shareProfileChangeTask(int profile) {
    if (isOwnList && getShareProfileUnlocked() == profile)
        return;
    {
        WLock l(treeLock);
        fileName = std::to_string(profile);
    }
    if (partial)
        addDirectoryChangeTask("/", LOAD_RELOAD);
    else
        addFullListTask("/");
    SettingsManager::getInstance()->setInt(SettingsManager::LastListProfile, profile);
    fire(DirectoryListingListener::ShareProfileChanged());
}

void DirectoryListing::addListDiffTask(const std::string& listFileName, bool ownList) {
    addAsyncTask([this, listFileName, ownList] { listDiffTask(listFileName, ownList); });
}

// Leaves only files whose hashes the other list lacks, whatever their names or places in it. A
// partial own list is loaded whole first, or files in unopened directories would be missed. The
// other listing lives just long enough to give its hashes, and an error in reading it throws
// before this tree is filtered.
void DirectoryListing::listDiffTask(const std::string& listFileName, bool ownList) {
    const auto start = static_cast<int64_t>(TimerManager::getTick());
    if (isOwnList && partial) {
        WLock l(treeLock);
        loadOwnPartialXml("/", true);
        partial = false;
    }

    std::unordered_set<TTHValue> hashes;
    {
        DirectoryListing other(getHintedUser(), false, listFileName, false, ownList);
        other.loadFile();
        other.getRoot()->getHashList(hashes);
    }
    {
        WLock l(treeLock);
        const auto currentPath = getCurrentPathUnlocked();
        root->filterList(hashes);
        keepLocationInTree(currentPath);
    }
    fire(DirectoryListingListener::LoadingFinished(), start, std::string("/"), LOAD_CHANGE);
}

// ---- Searching inside the list ----

void DirectoryListing::addSearchTask(const SearchPtr& search) {
    addAsyncTask([this, search] { searchTask(search); });
}

// Searches by what is at hand: an own partial list asks the share, a partial list of a user
// without the NMDC flag asks that user, and otherwise the loaded tree is searched. The direct
// search ends later through the timer; the other ways call endSearch at once. Results and a direct
// search left from before are dropped first.
void DirectoryListing::searchTask(const SearchPtr& search) {
    {
        std::lock_guard<std::mutex> l(searchLock);
        searchResults.clear();
        currentResult = searchResults.end();
        directSearch.reset();
    }
    fire(DirectoryListingListener::SearchStarted());
    currentSearch.reset(SearchQuery::fromSearch(*search));

    if (isOwnList && partial) {
        SearchResultList results;
        try {
            ShareManager::getInstance()->search(results, *currentSearch, getShareProfile(),
                                                ClientManager::getInstance()->getOwnUser()->getCID(), search->path,
                                                false);
        } catch (const Exception&) {
            // Whatever was found stands.
        }
        {
            std::lock_guard<std::mutex> l(searchLock);
            for (const auto& result : results)
                searchResults.insert(result->getFilePath());
        }
        endSearch(false);
        return;
    }

    const auto user = getHintedUser();
    if (partial && !user.user->isSet(User::NMDC)) {
        // Ended from the timer, once the user's answers are in.
        TimerManager::getInstance()->addListener(this);
        // Taken only after joining the timer, whose handler wants this lock too. A tick that gets
        // in first finds no directSearch and returns.
        std::lock_guard<std::mutex> l(searchLock);
        directSearch = std::make_unique<DirectSearch>(user, search, DIRECT_SEARCH_TIMEOUT_MS);
        return;
    }

    std::set<std::string> found;
    {
        RLock l(treeLock);
        const auto directory = findDirectory(search->path);
        if (directory && directory->getType() != Directory::TYPE_VIRTUAL)
            directory->search(found, *currentSearch);
    }
    {
        std::lock_guard<std::mutex> l(searchLock);
        searchResults.swap(found);
    }
    endSearch(false);
}

// Polls the direct search every second. Once finished returns true it has stopped listening, so
// its answers no longer change. The timer is left after searchLock is released, and the result is
// handled as a task, in turn with the loads of a browsed listing.
void DirectoryListing::on(TimerManagerListener::Second, uint64_t) noexcept {
    bool timedOut;
    {
        std::lock_guard<std::mutex> l(searchLock);
        if (!directSearch || !directSearch->finished())
            return;
        timedOut = directSearch->hasTimedOut();
    }
    TimerManager::getInstance()->removeListener(this);
    addAsyncTask([this, timedOut] { endSearch(timedOut); });
}

// A direct search hands over its paths only here; the other ways have filled searchResults
// already. The client is taken to the first path in the set's order, and nextResult walks on from
// there. An empty set is a failed search, where timedOut tells a user who did not answer from one
// without a match.
void DirectoryListing::endSearch(bool timedOut) {
    std::string first;
    {
        std::lock_guard<std::mutex> l(searchLock);
        if (directSearch) {
            directSearch->getPaths(searchResults, true);
            directSearch.reset();
        }
        if (!searchResults.empty()) {
            currentResult = searchResults.begin();
            first = *currentResult;
        }
    }
    if (!first.empty()) {
        addDirectoryChangeTask(first, LOAD_CHANGE);
        return;
    }
    currentSearch.reset();
    fire(DirectoryListingListener::SearchFailed(), timedOut);
}

// Steps without wrapping: at the last result, or at the first when going back, it returns false
// and keeps its place. With "/a/" and "/b/" found and "/a/" current, one call moves to "/b/" and
// the next returns false. An iterator at the end means that there are no results to walk.
bool DirectoryListing::nextResult(bool previous) {
    std::string path;
    {
        std::lock_guard<std::mutex> l(searchLock);
        if (currentResult == searchResults.end())
            return false;
        if (previous) {
            if (currentResult == searchResults.begin())
                return false;
            --currentResult;
        } else {
            if (std::next(currentResult) == searchResults.end())
                return false;
            ++currentResult;
        }
        path = *currentResult;
    }
    addDirectoryChangeTask(path, LOAD_CHANGE);
    return true;
}

// ---- Matching the queue ----

void DirectoryListing::addQueueMatchTask() {
    addAsyncTask([this] { queueMatchTask(); });
}

void DirectoryListing::queueMatchTask() {
    int matches = 0;
    int newFiles = 0;
    std::vector<BundlePtr> bundles;
    QueueManager::getInstance()->matchListing(*this, matches, newFiles, bundles);
    fire(DirectoryListingListener::QueueMatched(), CoreUtil::formatBundleAddMessage(matches, newFiles, bundles));
}

void DirectoryListing::setRead() {
    // Spares a task when there is nothing to do; the exchange in the task is what keeps two quick
    // calls from firing twice. placeAfterLoad resets the flag, so newly loaded content can be
    // marked as read again.
    if (read)
        return;
    addAsyncTask([this] {
        // Another call may have queued its task before this one ran.
        if (!read.exchange(true))
            fire(DirectoryListingListener::Read());
    });
}

void DirectoryListing::onListRemovedQueue(const std::string& target, const std::string& directory, bool finished) {
    // A list removed unfinished brings no load that would clear the loading mark, so a task does
    // it.
    if (!finished)
        addLoadRemovedTask(directory, false);
    onRemovedQueue(target, finished);
}

void DirectoryListing::onEmptyPartialList(const std::string& directory) {
    addAsyncTask([this, directory] {
        bool located;
        {
            RLock l(treeLock);
            located = currentLocation.directory != nullptr;
        }
        // A first list that came empty is the only one: without a location the listing would
        // stay shown as loading until the user moved.
        if (!located)
            finishLoad(0, directory, std::string(), false);
        else
            endRemovedLoad(directory, true);
    });
}

void DirectoryListing::onOtherListRemoved(const std::string& directory) { addLoadRemovedTask(directory, true); }

void DirectoryListing::addLoadRemovedTask(const std::string& directory, bool onlyWhileLoading) {
    addAsyncTask([this, directory, onlyWhileLoading] { endRemovedLoad(directory, onlyWhileLoading); });
}

void DirectoryListing::endRemovedLoad(const std::string& directory, bool onlyWhileLoading) {
    Directory::Ptr loading;
    {
        WLock l(treeLock);
        loading = findDirectory(directory);
        // With onlyWhileLoading, a directory whose load has ended already causes no event. Without
        // it the removal is told whatever the state, as long as the directory is still in the
        // tree.
        if (!loading || (onlyWhileLoading && loading->getLoading() == LOAD_NONE))
            return;
        loading->setLoading(LOAD_NONE);
    }
    onStateChanged();
    fire(DirectoryListingListener::DirectoryLoadRemoved(), directory);
}

void DirectoryListing::close() {
    // Set before the queue stops, so that a task still running sees it after queueing a list and
    // takes that list back.
    closing = true;
    tasks.stop([this] { fire(DirectoryListingListener::Closed()); });
}

namespace {

// Builds names relative to the directory being added: file x in t inside s becomes "s/t/x". Only
// files are listed, so a subdirectory with no files anywhere below it leaves no trace in the
// result.
void collectBundleFiles(const DirectoryListing::Directory& directory, const std::string& prefix,
                        BundleFileAddDataList& out) {
    for (const auto& entry : directory.getDirectories())
        collectBundleFiles(*entry.second, prefix + entry.second->getName() + "/", out);
    for (const auto& file : directory.getFiles())
        out.emplace_back(prefix + std::string(file->getName()), file->getTTH(), file->getSize(), Priority::DEFAULT,
                         file->getRemoteDate());
}

} // namespace

OptionalDirectoryAddOutcome DirectoryListing::createBundle(const Directory::Ptr& directory, const std::string& target,
                                                           const std::string& name, Priority priority,
                                                           std::string& error, std::function<bool()> stillWanted) {
    BundleFileAddDataList files;
    collectBundleFiles(*directory, std::string(), files);
    // The bundle takes the directory's remote date, while the files keep their own. The files'
    // paths leave out the directory's name, for which the given name stands.
    BundleAddData data(name, priority, directory->getRemoteDate());
    BundleAddContext context{target, getDownloadSourceUser(), this, std::move(stillWanted)};
    return QueueManager::getInstance()->createDirectoryBundleHooked(context, data, files, error);
}

} // namespace vesk
