// Lookups of the share by virtual path, real path, TTH and directory name. Each holds cs shared
// for its whole run and changes nothing.
#include "ShareManager.h"

#include "Base32.h"
#include "CoreUtil.h"
#include "HashManager.h"
#include "MemoryStreams.h"
#include "ResourceManager.h"
#include "Utf8.h"
#include "Util.h"

#include <algorithm>

namespace vesk {

namespace {

const std::string TTH_PREFIX = "TTH/";

[[noreturn]] void throwFileNotAvailable() {
    throw ShareException(ShareManager::FILE_NOT_AVAILABLE);
}

// A text shorter than the prefix simply compares unequal: "TTH" gives false, and so does "tth/",
// as case counts here.
bool isTTHRequest(const std::string& virtualFile) {
    return virtualFile.compare(0, TTH_PREFIX.size(), TTH_PREFIX) == 0;
}

// Lowered because findFileLower is asked with names already in lower case.
std::string lowerFileName(const std::string& virtualPath) {
    return Utf8::toLower(Util::getFileName(virtualPath));
}

// Where the names below the root begin in a path whose lower case starts with the root's: the
// root may be spelt there in another case of another byte length, but with as many separators.
size_t afterRootPart(const std::string& path, const std::string& rootPath) {
    // With the root "/srv/Data/" there are three separators; in "/srv/data/Films/a" the third one
    // is at index 9, so the result is 10, where "Films" begins.
    auto separators = std::count(rootPath.begin(), rootPath.end(), '/');
    for (size_t position = 0; position < path.size(); ++position) {
        if (path[position] == '/' && --separators == 0)
            return position + 1;
    }
    // A path with fewer separators than the root, such as the root spelt without its closing '/',
    // has no names below it.
    return path.size();
}

// Appends to out without clearing it, and takes no lock: the caller must hold cs while the root
// table is walked.
template <typename RootFilter>
void collectRoots(const ShareManager::RootPathMap& roots, const RootFilter& passes, ShareManager::DirectoryList& out) {
    for (const auto& entry : roots) {
        if (passes(*entry.second))
            out.push_back(entry.second);
    }
}

// Works for a single optional token and for a token set alike, through the overloads of
// hasProfile. The filter keeps references to both arguments, so it may not outlive the call it is
// passed to.
template <typename Token>
auto virtualNameAndProfile(const std::string& virtualName, const Token& token) {
    return [&virtualName, &token](const ShareManager::Directory& root) {
        return Util::compareNoCase(root.getVirtualName(), virtualName) == 0 && root.hasProfile(token);
    };
}

} // namespace

// Decoded leniently, a longer text would be cut and stray characters skipped, so a text that is
// not a TTH could name a shared file.
std::optional<TTHValue> ShareManager::tthOfIdentifier(const std::string& identifier) {
    if (!isTTHRequest(identifier))
        return std::nullopt;
    const auto text = identifier.substr(TTH_PREFIX.size());
    if (!Base32::isIdentifier(text))
        return std::nullopt;
    return TTHValue(text);
}

void ShareManager::getRootsByVirtual(const std::string& virtualName, const OptionalProfileToken& profile,
                                     DirectoryList& out) const {
    RLock l(cs);
    collectRoots(rootPaths, virtualNameAndProfile(virtualName, profile), out);
}

void ShareManager::getRootsByVirtual(const std::string& virtualName, const ProfileTokenSet& profiles,
                                     DirectoryList& out) const {
    RLock l(cs);
    collectRoots(rootPaths, virtualNameAndProfile(virtualName, profiles), out);
}

void ShareManager::getRootsByProfile(const OptionalProfileToken& profile, DirectoryList& out) const {
    RLock l(cs);
    getRootsByProfileLocked(profile, out);
}

// For callers that already hold cs; the public overload above takes the lock and comes here.
void ShareManager::getRootsByProfileLocked(const OptionalProfileToken& profile, DirectoryList& out) const {
    collectRoots(rootPaths, [&profile](const Directory& root) { return root.hasProfile(profile); }, out);
}

// The roots are those of the first name of the path that pass the filter; the text after the
// last '/' is a file name and is not looked at.
template <typename RootFilter>
void ShareManager::findVirtualsLocked(const std::string& virtualPath, const RootFilter& passes,
                                      DirectoryList& out) const {
    // In "/Films/Action/a.mkv" the root name ends at index 6, giving "Films"; the loop below then
    // follows "Action" and stops before "a.mkv". "/Films" is refused for its missing second '/',
    // and "//a" because its root name would be empty.
    if (virtualPath.empty() || virtualPath.front() != '/')
        throwFileNotAvailable();
    const auto rootEnd = virtualPath.find('/', 1);
    if (rootEnd == std::string::npos || rootEnd <= 1)
        throwFileNotAvailable();

    const auto rootName = virtualPath.substr(1, rootEnd - 1);
    DirectoryList roots;
    collectRoots(rootPaths, [&](const Directory& root) {
        return Util::compareNoCase(root.getVirtualName(), rootName) == 0 && passes(root);
    }, roots);
    if (roots.empty())
        throwFileNotAvailable();

    // The caller's list may already hold entries, so success is judged by whether it grew and not
    // by whether it is empty.
    const auto before = out.size();
    // Several roots may carry one virtual name and are then merged in the virtual tree, so the
    // path is followed in each of them. A root that lacks one of the names drops out, and the call
    // fails only when no root has the whole path.
    for (const auto& root : roots) {
        DirectoryPtr current = root;
        for (auto begin = rootEnd + 1; current;) {
            const auto end = virtualPath.find('/', begin);
            if (end == std::string::npos)
                break;
            current = current->findDirectoryByName(virtualPath.substr(begin, end - begin));
            begin = end + 1;
        }
        if (current)
            out.push_back(current);
    }
    if (out.size() == before)
        throwFileNotAvailable();
}

// The explicit wrap selects the overload for optional tokens; a bare int would call this same
// overload again without end.
void ShareManager::findVirtuals(const std::string& virtualPath, int profile, DirectoryList& out) const {
    findVirtuals(virtualPath, OptionalProfileToken(profile), out);
}

void ShareManager::findVirtuals(const std::string& virtualPath, const OptionalProfileToken& profile,
                                DirectoryList& out) const {
    RLock l(cs);
    findProfileVirtualsLocked(virtualPath, profile, out);
}

void ShareManager::findProfileVirtualsLocked(const std::string& virtualPath, const OptionalProfileToken& profile,
                                             DirectoryList& out) const {
    findVirtualsLocked(virtualPath, [&profile](const Directory& root) { return root.hasProfile(profile); }, out);
}

void ShareManager::findVirtuals(const std::string& virtualPath, const ProfileTokenSet& profiles,
                                DirectoryList& out) const {
    RLock l(cs);
    findVirtualsLocked(virtualPath, [&profiles](const Directory& root) { return root.hasProfile(profiles); }, out);
}

// A path ending in '/' yields the real path of each matching directory, while a file name yields
// only the first file found. An unknown directory throws, but a file missing from a known
// directory leaves out as it was, so callers must check for an empty result too.
void ShareManager::getRealPathsByVirtualPath(const std::string& virtualPath, StringList& out,
                                             const OptionalProfileToken& profile) const {
    if (virtualPath.empty())
        throw ShareException("empty virtual path");
    // Handled apart because "/" contains no root name and findVirtualsLocked would refuse it.
    if (virtualPath == "/") {
        getRootPaths(out);
        return;
    }

    RLock l(cs);
    DirectoryList directories;
    findVirtualsLocked(virtualPath, [&profile](const Directory& root) { return root.hasProfile(profile); },
                       directories);
    if (virtualPath.back() == '/') {
        for (const auto& directory : directories)
            out.push_back(directory->getRealPath());
        return;
    }

    const auto lowerName = lowerFileName(virtualPath);
    for (const auto& directory : directories) {
        if (const auto* file = directory->findFileLower(lowerName)) {
            out.push_back(file->getRealPath());
            return;
        }
    }
}

// Resolves a requested file, by virtual path or by "TTH/" identifier, to its real path and size,
// or throws. For an identifier the shared files come first and the temporary shares after them.
// noAccess is read as well as written, so it must come in initialised. fileTth is filled for
// virtual paths only, since an identifier already holds the hash.
void ShareManager::toRealWithSize(const std::string& virtualFile, const ProfileTokenSet& profiles,
                                  const UserPtr& user, std::string& path, int64_t& size, bool& noAccess,
                                  TTHValue* fileTth) const {
    RLock l(cs);
    if (!isTTHRequest(virtualFile)) {
        DirectoryList directories;
        findVirtualsLocked(virtualFile, [&profiles](const Directory& root) { return root.hasProfile(profiles); },
                           directories);
        // The directories may come from different roots of one virtual name, so the file is looked
        // for in each and the first hit wins.
        const auto lowerName = lowerFileName(virtualFile);
        for (const auto& directory : directories) {
            if (const auto* file = directory->findFileLower(lowerName)) {
                path = file->getRealPath();
                size = file->size;
                if (fileTth)
                    *fileTth = file->tth;
                return;
            }
        }
        throwFileNotAvailable();
    }

    const auto requested = tthOfIdentifier(virtualFile);
    if (!requested)
        throwFileNotAvailable();
    const auto& tth = *requested;
    // The hidden profile finds no shared file, only temporary shares.
    const bool offersShare = std::any_of(profiles.begin(), profiles.end(), [](int token) { return token != PROFILE_HIDDEN; });
    // An empty profile set skips this step as well, since any_of is false for an empty range.
    if (offersShare) {
        // One TTH can belong to several files. The filter lets a copy in an allowed profile be
        // found even if another copy lies outside those profiles.
        const auto* file = tthIndex.find(tth, [&profiles](const File& candidate) {
            return candidate.parent->hasProfile(profiles);
        });
        if (file) {
            path = file->getRealPath();
            size = file->size;
            return;
        }
        // The file exists but none of its copies is open to these profiles. This is only noted, as
        // a temporary share may still grant it.
        if (tthIndex.contains(tth))
            noAccess = true;
    }

    // A TTH may have several temporary shares, for different users. If the first is closed to this
    // user and the second open, noAccess goes to true, then back to false, and the second one's
    // path is returned. It ends as true only if the last one tried was closed as well.
    auto range = tempShares.equal_range(tth);
    for (auto i = range.first; i != range.second; ++i) {
        noAccess = false;
        if (i->second.isOpenTo(user)) {
            path = i->second.path;
            size = i->second.size;
            return;
        }
        noAccess = true;
    }

    // A refused file gets a message of its own, so the requester can tell it from one that is
    // unknown.
    if (noAccess)
        throw ShareException(ResourceManager::getString(ResourceManager::NoFileAccess));
    throwFileNotAvailable();
}

// Profiles are not looked at: the paths of all shared copies are returned. Of several temporary
// shares of the TTH just one adds its path.
ShareManager::StringList ShareManager::getRealPaths(const TTHValue& tth) const {
    RLock l(cs);
    StringList paths;
    tthIndex.forEachOf(tth, [&paths](const File& file) { paths.push_back(file.getRealPath()); });
    auto temp = tempShares.find(tth);
    if (temp != tempShares.end())
        paths.push_back(temp->second.path);
    return paths;
}

bool ShareManager::isFileShared(const TTHValue& tth) const {
    RLock l(cs);
    return tthIndex.contains(tth);
}

// Temporary shares do not count here, which addTempShare relies on when it asks whether a file
// still needs one.
bool ShareManager::isFileShared(const TTHValue& tth, int profile) const {
    RLock l(cs);
    const OptionalProfileToken token(profile);
    return tthIndex.find(tth, [&token](const File& file) { return file.parent->hasProfile(token); }) != nullptr;
}

// Follows a real path down the tree as far as the share knows it. With the root "/srv/data/" and a
// shared "Films", the path "/srv/data/Films/New/Disc/" returns "Films" and leaves "New" and "Disc"
// in remainingNames. Without a matching root it returns null and does not touch remainingNames.
// The caller must hold cs.
ShareManager::DirectoryPtr ShareManager::findDirectoryByRealPathLocked(const std::string& path,
                                                                        StringList& remainingNames) const {
    const auto lowerPath = Utf8::toLower(path);
    // The first match is taken, so with one root nested in another the answer would depend on the
    // order of the table.
    auto rootEntry = std::find_if(rootPaths.begin(), rootPaths.end(), [&lowerPath](const RootPathMap::value_type& entry) {
        return CoreUtil::isParentOrExactLower(entry.second->getRoot()->pathLower, lowerPath);
    });
    if (rootEntry == rootPaths.end())
        return nullptr;

    StringList names;
    // Cut from the path as given, not from its lower case, so that the remaining names keep their
    // spelling for directories created from them.
    for (size_t begin = afterRootPart(path, rootEntry->second->getRoot()->path); begin < path.size();) {
        auto end = path.find('/', begin);
        if (end == std::string::npos)
            end = path.size();
        // Doubled separators give no name: "Films//New" is read as "Films" and "New". A last name
        // without a closing '/' still counts.
        if (end > begin)
            names.push_back(path.substr(begin, end - begin));
        begin = end + 1;
    }

    DirectoryPtr current = rootEntry->second;
    size_t followed = 0;
    for (; followed < names.size(); ++followed) {
        auto child = current->findDirectoryByName(names[followed]);
        if (!child)
            break;
        current = child;
    }
    // Replaces whatever the caller's list held; it ends up empty when the whole path was found.
    remainingNames.assign(names.begin() + static_cast<std::ptrdiff_t>(followed), names.end());
    return current;
}

ShareManager::DirectoryPtr ShareManager::findDirectoryByRealPath(const std::string& path,
                                                                  StringList& remainingNames) const {
    RLock l(cs);
    return findDirectoryByRealPathLocked(path, remainingNames);
}

// Accepts only a complete match. When no root holds the path, remaining is empty too, but
// directory is null already, so both failures give null.
ShareManager::DirectoryPtr ShareManager::findDirectoryLocked(const std::string& path) const {
    StringList remaining;
    auto directory = findDirectoryByRealPathLocked(path, remaining);
    return remaining.empty() ? directory : nullptr;
}

ShareManager::DirectoryPtr ShareManager::findDirectory(const std::string& path) const {
    RLock l(cs);
    return findDirectoryLocked(path);
}

// The closing '/' decides what is asked: "/srv/data/Films/" asks for a directory,
// "/srv/data/Films" for a file called "Films" in "/srv/data/".
bool ShareManager::isRealPathShared(const std::string& path) const {
    RLock l(cs);
    const auto directory = findDirectoryLocked(Util::getFilePath(path));
    if (!directory)
        return false;
    if (!path.empty() && path.back() == '/')
        return true;
    return directory->findFileLower(lowerFileName(path)) != nullptr;
}

// Gives an empty string if the directory is not shared in this profile. The file itself is not
// looked up, its name is only appended, so a result does not prove that the file is shared.
std::string ShareManager::realToVirtualAdc(const std::string& path, const OptionalProfileToken& profile) const {
    RLock l(cs);
    const auto directory = findDirectoryLocked(Util::getFilePath(path));
    if (!directory || !directory->hasProfile(profile))
        return std::string();
    if (!path.empty() && path.back() == '/')
        return directory->getAdcPath();
    return directory->getAdcPath() + Util::getFileName(path);
}

// A release directory of that name anywhere in the share counts, whatever lies above it.
void ShareManager::getDirectoriesByAdcNameLocked(const std::string& virtualPath, DirectoryList& out) const {
    // The shortest directory in this form, "/a/", has three characters.
    if (virtualPath.size() < 3)
        return;
    const auto release = CoreUtil::getReleaseDirInfo(virtualPath, '/');
    const auto lowerName = Utf8::toLower(release.name);
    // The index is searched by pointer to the name, so the lowered name needs a variable of its
    // own that lives through the search.
    auto range = dirNameIndex.equal_range(&lowerName);
    for (auto i = range.first; i != range.second; ++i) {
        // A negative position means that the path ends at the release directory itself. Otherwise
        // the rest of the path is followed below each match, and matches without that subdirectory
        // are left out.
        if (release.subDirPosition < 0) {
            out.push_back(i->second);
        } else if (auto below = i->second->findDirectoryByPath(
                       virtualPath.substr(static_cast<size_t>(release.subDirPosition)), '/')) {
            out.push_back(below);
        }
    }
}

void ShareManager::getDirectoriesByAdcName(const std::string& virtualPath, DirectoryList& out) const {
    RLock l(cs);
    getDirectoriesByAdcNameLocked(virtualPath, out);
}

// The first match alone decides: with a total size of 700 there, a size of 700 is a full dupe and
// 650 a partial one, whatever other directories of that name hold.
DupeType ShareManager::getAdcDirectoryDupe(const std::string& virtualPath, int64_t size) const {
    RLock l(cs);
    DirectoryList directories;
    getDirectoriesByAdcNameLocked(virtualPath, directories);
    if (directories.empty())
        return DUPE_NONE;
    return directories.front()->getTotalSize() == size ? DUPE_SHARE_FULL : DUPE_SHARE_PARTIAL;
}

ShareManager::StringList ShareManager::getDirPaths(const std::string& virtualPath) const {
    RLock l(cs);
    DirectoryList directories;
    getDirectoriesByAdcNameLocked(virtualPath, directories);
    StringList paths;
    for (const auto& directory : directories)
        paths.push_back(directory->getRealPath());
    return paths;
}

TTHValue ShareManager::getListTTH(const std::string& virtualFile, int profile) const {
    // Not under cs: a generation holds the list's lock while it takes cs, and with a writer waiting
    // for cs the two would wait for each other for good.
    const auto owner = getShareProfile(profile);
    if (!owner)
        throwFileNotAvailable();
    // The shared pointer keeps the profile and its list alive here even if removeProfile drops it
    // meanwhile.
    auto& list = owner->profileList;
    std::lock_guard<std::recursive_mutex> listLock(list.cs);
    if (virtualFile == "files.xml.bz2")
        return list.bzXmlRoot;
    if (virtualFile == "files.xml")
        return list.xmlRoot;
    throwFileNotAvailable();
}

// Returns the raw leaf hashes of a file's or file list's tree. Null means that the name is
// malformed or unknown, or that no tree is stored for the requested TTH; exceptions from
// getListTTH are turned into null as well.
std::unique_ptr<MemoryInputStream> ShareManager::getTree(const std::string& virtualFile, int profile) const {
    auto* hasher = HashManager::getInstance();
    TigerTree tree;
    if (isTTHRequest(virtualFile)) {
        const auto tth = tthOfIdentifier(virtualFile);
        if (!hasher || !tth || !hasher->readTree(*tth, tree))
            return nullptr;
    } else {
        TTHValue listRoot;
        try {
            listRoot = getListTTH(virtualFile, profile);
        } catch (const Exception&) {
            return nullptr;
        }
        // A list whose tree was never stored answers an empty tree.
        if (hasher)
            hasher->readTree(listRoot, tree);
    }

    // The leaves follow each other with no header or separator, so leaf n starts at byte n *
    // TTHValue::BYTES. An empty tree gives an empty stream, not null.
    std::string leaves;
    for (const auto& leaf : tree.getLeaves())
        leaves.append(reinterpret_cast<const char*>(leaf.data), TTHValue::BYTES);
    return std::make_unique<MemoryInputStream>(leaves);
}

// Failure shows in two ways: a refused or empty request returns null, but an unknown directory
// throws ShareException out of findVirtualsLocked.
std::unique_ptr<MemoryInputStream> ShareManager::generateTTHList(const std::string& virtualPath, bool recursive,
                                                                 int profile) const {
    // Only the directory part of a path is looked up: a path naming a file would list its parent.
    if (profile == PROFILE_HIDDEN || virtualPath.empty() || virtualPath.back() != '/')
        return nullptr;
    std::string text;
    {
        // The text is collected under the lock; the stream is made from it after the lock is gone,
        // as it no longer needs the tree.
        RLock l(cs);
        DirectoryList directories;
        const OptionalProfileToken token(profile);
        findVirtualsLocked(virtualPath, [&token](const Directory& root) { return root.hasProfile(token); },
                           directories);
        for (const auto& directory : directories)
            directory->toTTHList(text, recursive);
    }
    if (text.empty())
        return nullptr;
    return std::make_unique<MemoryInputStream>(text);
}

} // namespace vesk
