// Building the new tree of one refreshed path from the disk.
#include "ShareManager.h"

#include "CoreUtil.h"
#include "ErrorSummary.h"
#include "File.h"
#include "FileFindIter.h"
#include "HashManager.h"
#include "LogManager.h"
#include "ResourceManager.h"
#include "SettingsManager.h"
#include "Utf8.h"
#include "Util.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace vesk {

namespace {

// One directory entry, stated once: the validator and the builder ask it several questions each.
class StatedEntry : public FileItemInfoBase {
public:
    // Stated by name within the open directory: the kernel then resolves one name, not the path.
    StatedEntry(int directoryFd, const std::string& name, const FileId& parent)
        : parent(parent), hidden(name.size() > 1 && name[0] == '.') {
        struct stat linkInfo;
        // The link itself is looked at first, not what it leads to. On failure valid stays false,
        // so getSize gives -1 and getLastWriteTime 0.
        if (::fstatat(directoryFd, name.c_str(), &linkInfo, AT_SYMLINK_NOFOLLOW) != 0)
            return;
        link = S_ISLNK(linkInfo.st_mode);
        // For a link a second stat follows it, so type, size, time and identity are those of the
        // target; a dangling link fails here and stays invalid. For anything else the first result
        // is reused without another call.
        valid = link ? ::fstatat(directoryFd, name.c_str(), &info, 0) == 0 : (info = linkInfo, true);
    }

    bool isValid() const noexcept { return valid; }
    bool isDirectory() const noexcept override { return valid && S_ISDIR(info.st_mode); }
    bool isHidden() const noexcept override { return hidden; }
    bool isLink() const noexcept override { return link; }
    int64_t getSize() const noexcept override { return valid ? static_cast<int64_t>(info.st_size) : -1; }
    int64_t getLastWriteTime() const noexcept override { return valid ? static_cast<int64_t>(info.st_mtime) : 0; }
    std::optional<FileId> getFileId() const noexcept override { return identity(); }
    std::optional<FileId> getParentId() const noexcept override { return parent; }
    FileId identity() const noexcept {
        return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
    }

private:
    struct stat info {};
    const FileId parent;
    bool hidden;
    bool link = false;
    bool valid = false;
};

// Follows links, so a path through a link yields the device and inode of the directory it leads
// to, comparable with StatedEntry::identity.
FileId identityOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return {0, 0};
    return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

// Whether a directory comes twice on the way down.
bool passesTwice(const std::vector<FileId>& way) {
    for (auto i = way.begin(); i != way.end(); ++i) {
        // Searches only the part before i. For A, B, A the third step finds the first A, which is
        // not i, and the way counts as repeating.
        if (std::find(way.begin(), i, *i) != i)
            return true;
    }
    return false;
}

} // namespace

// State of one buildTree call, passed by reference through the recursion. The ancestors and errors
// change with each level; the rest is fixed for the whole walk.
struct ShareManager::ShareBuilder::Walk {
    const std::atomic<bool>& stop;
    HashManager& hasher;
    const bool reportBlocked;
    const ShareValidator::KeyFile keyFile;
    // The directories from the walk's top down to the one being listed: a link back to one of
    // them would make the walk endless.
    std::vector<FileId> ancestors;
    ErrorSummary* errors = nullptr;
};

ShareManager::ShareBuilder::ShareBuilder(const std::string& path, const DirectoryPtr& oldRoot, uint64_t lastWrite,
                                         ShareBloom& bloom, ShareManager& share)
    : RefreshInfo(path, oldRoot, bloom), share(share) {
    // A refreshed root keeps its virtual name, profiles, incoming flag and last refresh time. Any
    // other path, a new one included, is built as a plain directory without a parent.
    if (oldRoot && oldRoot->isRoot()) {
        const auto& old = *oldRoot->getRoot();
        newRoot = createRoot(path, old.virtualName->getOriginal(), old.profiles, old.incoming, lastWrite, rootPaths,
                             dirNameIndex, bloom, old.lastRefreshTime);
    } else {
        newRoot = Directory::createNormal(Util::getLastDir(path), nullptr, lastWrite, dirNameIndex, bloom);
    }
    // A refresh mostly finds what was there: sized up front, the indexes never rehash on the way.
    if (oldRoot) {
        int64_t size = 0;
        size_t files = 0;
        size_t directories = 0;
        oldRoot->getContentInfo(size, files, directories);
        tthIndex.reserve(files);
        dirNameIndex.reserve(directories + 1);
    }
}

// Length of the share root that holds the walked path: with the root /data/music/ the path
// /data/music/rock/ gives 12. Under no root, the path counts as its own top.
size_t ShareManager::ShareBuilder::rootPathLength() const {
    RLock l(share.cs);
    for (const auto& entry : share.rootPaths) {
        const auto& rootPath = entry.second->getRoot()->path;
        if (CoreUtil::isParentOrExactPath(rootPath, path))
            return rootPath.size();
    }
    return path.size();
}

// From the root down to the walked path: a link below a subfolder may lead back to any of them.
std::vector<FileId> ShareManager::ShareBuilder::ancestorIdentities(size_t rootLength) const {
    // For /data/music/rock/live/ and a root length of 12, this takes /data/music/, then the loop
    // adds /data/music/rock/ and the full path. The walked directory comes last only because the
    // path ends with a slash.
    std::vector<FileId> identities{identityOf(path.substr(0, rootLength))};
    for (auto end = path.find('/', rootLength); end != std::string::npos; end = path.find('/', end + 1))
        identities.push_back(identityOf(path.substr(0, end + 1)));
    return identities;
}

// True means the result can be used: either a finished tree, or leavesShare set and newRoot left
// empty. False means that the build failed or was stopped, so a half-filled tree never passes for
// a complete one.
bool ShareManager::ShareBuilder::buildTree(const std::atomic<bool>& stop) {
    try {
        if (!newRoot)
            return false;
        // The directory of an exclusion is not walked either: the walk would queue its files for hashing,
        // and a hashed file joins the share.
        leavesShare = !newRoot->isRoot() &&
                      (!vesk::File::isDirectory(path) || share.getValidator().liesInExcluded(path));
        if (leavesShare)
            return !stop;
        const auto rootLength = rootPathLength();
        auto ancestors = ancestorIdentities(rootLength);
        // Reached through a link back up the tree, which the walk from above leaves out: it would
        // share a second copy of the directory the link leads to.
        leavesShare = passesTwice(ancestors);
        if (leavesShare)
            return !stop;
        // The last ancestor is the walked directory itself; buildDirectory depends on that when it
        // takes back() as the parent of each entry.
        Walk walk{stop, *HashManager::getInstance(),
                  SettingsManager::getInstance()->getBool(SettingsManager::ReportBlockedShare),
                  share.getValidator().statKeyFile(), std::move(ancestors)};
        // Depth is counted from the share root, so refreshing a subfolder meets the same limit as
        // refreshing the whole root. With the root /data/music/, the path /data/music/rock/live/
        // starts at 2.
        const auto depth = std::count(path.begin() + static_cast<std::ptrdiff_t>(rootLength), path.end(), '/');
        buildDirectory(walk, path, newRoot, oldRoot, static_cast<int>(depth));
    } catch (const std::bad_alloc&) {
        share.log(formatText(text(ResourceManager::DirRefreshFailed), path, text(ResourceManager::OutOfMemory)),
                  LogMessage::SEV_ERROR);
        return false;
    } catch (...) {
        share.log(formatText(text(ResourceManager::DirRefreshFailed), path, text(ResourceManager::UnknownError)),
                  LogMessage::SEV_ERROR);
        return false;
    }
    return !stop;
}

// Lists one directory into its new node and recurses through addDirectoryEntry. The path must end
// with a slash, as names are appended directly; oldDirectory is null where the share had no such
// directory.
void ShareManager::ShareBuilder::buildDirectory(Walk& walk, const std::string& directoryPath,
                                                const DirectoryPtr& directory, const DirectoryPtr& oldDirectory,
                                                int depth) {
    ErrorSummary errors(0);
    auto* const outerErrors = walk.errors;
    // Each directory gathers its own blocked files. The outer summary is put back after the loop,
    // so files listed later in the parent are not added to the summary of a subfolder.
    walk.errors = &errors;
    for (FileFindIter i(directoryPath, "*"), end; i != end && !walk.stop; ++i) {
        const auto name = i->getFileName();
        if (name.empty())
            break;
        const StatedEntry entry(i.getDirectoryFd(), name, walk.ancestors.back());
        // Gone since it was listed, or a dangling link: passed over without being counted as
        // skipped.
        if (!entry.isValid())
            continue;
        if (!isListableName(name)) {
            ++(entry.isDirectory() ? stats.skippedDirectoryCount : stats.skippedFileCount);
            continue;
        }
        if (entry.isDirectory())
            addDirectoryEntry(walk, directoryPath, name, entry, directory, oldDirectory, depth + 1);
        else {
            errors.countFile();
            addFileEntry(walk, directoryPath, name, entry, directory, oldDirectory);
        }
    }
    walk.errors = outerErrors;
    directory->releaseSpareCapacity();

    const auto summary = errors.getMessage();
    if (!summary.empty())
        share.log(formatText(text(ResourceManager::ShareFilesBlocked), directoryPath, summary), LogMessage::SEV_INFO);
}

void ShareManager::ShareBuilder::addFileEntry(Walk& walk, const std::string& directoryPath, const std::string& name,
                                              const FileItemInfoBase& entry, const DirectoryPtr& directory,
                                              const DirectoryPtr& oldDirectory) {
    const auto filePath = directoryPath + name;
    bool isNew = true;
    if (oldDirectory) {
        // The old tree belongs to the live share, so it is read under the lock. The lock covers
        // the lookup alone, leaving disk access and validation outside it.
        RLock l(share.cs);
        isNew = !oldDirectory->findFileLower(Utf8::toLower(name));
    }
    if (!validateItem(walk, entry, filePath, isNew, !oldDirectory)) {
        ++stats.skippedFileCount;
        return;
    }
    // Counted whether or not a hash is known. A new file of 5000 bytes without one adds 1 to
    // newFileCount and 5000 to hashSize, but does not enter the tree.
    ++(isNew ? stats.newFileCount : stats.existingFileCount);

    HashedFile info(TTHValue(), entry.getLastWriteTime(), entry.getSize());
    // A hash store failure costs just this file its place in the tree; the walk goes on.
    try {
        // The store keys paths exactly, so a case twin never lends this file its hash.
        if (walk.hasher.checkIndexedFile(filePath, info))
            directory->addFile(name, info, tthIndex, bloom, stats.addedSize);
        else
            stats.hashSize += entry.getSize();
    } catch (const HashException&) {
    }
}

void ShareManager::ShareBuilder::addDirectoryEntry(Walk& walk, const std::string& directoryPath,
                                                   const std::string& name, const FileItemInfoBase& entry,
                                                   const DirectoryPtr& directory, const DirectoryPtr& oldDirectory,
                                                   int depth) {
    const auto subPath = directoryPath + name + '/';
    DirectoryPtr oldSub;
    if (oldDirectory) {
        RLock l(share.cs);
        oldSub = oldDirectory->findDirectoryByName(name);
    }
    if (!validateItem(walk, entry, subPath, !oldSub, !oldDirectory)) {
        ++stats.skippedDirectoryCount;
        return;
    }
    // Only deeper levels are refused: a directory exactly at MAX_DIRECTORY_DEPTH is still walked.
    // The skip is counted even when reporting is off.
    if (depth > MAX_DIRECTORY_DEPTH) {
        if (walk.reportBlocked)
            share.log(formatText(text(ResourceManager::ShareDirectoryBlocked), subPath, "Directory nested too deeply"),
                      LogMessage::SEV_INFO);
        ++stats.skippedDirectoryCount;
        return;
    }
    // The cast holds because buildDirectory, which makes the call, passes a StatedEntry. For a
    // link this is the identity of its target, so a link to a directory above matches and is left
    // out, uncounted.
    const auto identity = static_cast<const StatedEntry&>(entry).identity();
    if (std::find(walk.ancestors.begin(), walk.ancestors.end(), identity) != walk.ancestors.end())
        return;

    auto sub = Directory::createNormal(name, directory.get(), static_cast<uint64_t>(entry.getLastWriteTime()),
                                       dirNameIndex, bloom);
    if (!sub)
        return;
    // Pushed for the recursion and popped after it, so siblings are not taken for ancestors. An
    // exception skips the pop, but it also ends the walk that owns the list.
    walk.ancestors.push_back(identity);
    buildDirectory(walk, subPath, sub, oldSub, depth);
    walk.ancestors.pop_back();
    // Asked only after the recursion, as the content of the subfolder is not known before.
    if (checkContent(sub))
        ++(oldSub ? stats.existingDirectoryCount : stats.newDirectoryCount);
}

// Turns a refusal by the validator into false and leaves the counting to the callers. Exceptions
// of other kinds, such as bad_alloc, pass through and end the whole build in buildTree.
bool ShareManager::ShareBuilder::validateItem(Walk& walk, const FileItemInfoBase& entry, const std::string& itemPath,
                                              bool isNew, bool newParent) {
    try {
        share.getValidator().validateHooked(entry, itemPath, false, &share, isNew, newParent, &walk.keyFile);
        return true;
    } catch (const ShareValidatorException& e) {
        // Refusals of other types stay silent even when reporting is on.
        const bool reported = e.getType() == ShareValidatorException::TYPE_CONFIG_ADJUSTABLE ||
                              e.getType() == ShareValidatorException::TYPE_HOOK;
        if (reported && walk.reportBlocked) {
            // A blocked directory gets its own log line; blocked files are collected and logged
            // together when buildDirectory finishes the listing.
            if (entry.isDirectory())
                share.log(formatText(text(ResourceManager::ShareDirectoryBlocked), itemPath, e.getError()),
                          LogMessage::SEV_INFO);
            else if (walk.errors)
                walk.errors->add(e.getError(), Util::getFileName(itemPath), false);
        }
    } catch (const Exception&) {
        // An unfinished bundle and the like: passed over quietly.
    }
    return false;
}

} // namespace vesk
