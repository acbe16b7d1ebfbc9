// The share's tree: its nodes, the operations that build and dismantle it, and the hashing of its
// index keys.
#include "ShareManager.h"

#include "CoreUtil.h"
#include "File.h"
#include "HashStore.h"
#include "HugePageArena.h"
#include "SettingsManager.h"
#include "Utf8.h"
#include "Util.h"

#include <boost/pool/singleton_pool.hpp>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <unordered_set>

namespace vesk {

namespace {

// Needs a list sorted by folded name in byte order, and returns where the name stands or where it
// has to be inserted. The caller still has to compare the name found: with "cd1" and "cd3" in the
// list, a search for "cd2" lands on "cd3".
template <typename List, typename NameOf>
auto lowerBoundByName(List& list, const std::string& lower, NameOf nameOf) {
    return std::lower_bound(list.begin(), list.end(), lower,
                            [&nameOf](const auto& item, const std::string& key) { return nameOf(item) < key; });
}

// Children are sorted by their own name, never by the virtual name of a root, which can change
// while the directory sits in a list.
const std::string& directoryName(const ShareManager::DirectoryPtr& directory) {
    return directory->getName().lower;
}

const std::string& fileName(const std::unique_ptr<ShareManager::File>& file) {
    return file->name.lower;
}

// Each name's entries are looked through once: a share may hold thousands of directories of one
// name ("Sample", "CD1"), and a look through all of them for each one that leaves would hold the
// share's lock for minutes when a large tree is replaced.
void eraseNameEntries(const ShareManager::DirectoryList& leaving, ShareManager::DirNameIndex& dirNames) {
    // Two directories can share a folded name, so the name alone doesn't say which entry may go;
    // the address does.
    std::unordered_set<const ShareManager::Directory*> gone;
    std::unordered_set<const std::string*, ShareManager::StringPointerHash, ShareManager::StringPointerEqual> names;
    for (const auto& directory : leaving) {
        gone.insert(directory.get());
        // Equal names from different directories collapse into one here, by text and not by
        // address. The pointers reach into the directories' strings, which the leaving list keeps
        // alive.
        names.insert(&directory->getVirtualNameFolded().lower);
    }
    for (const auto* name : names) {
        const auto range = dirNames.equal_range(name);
        for (auto i = range.first; i != range.second;)
            i = gone.count(i->second.get()) > 0 ? dirNames.erase(i) : std::next(i);
    }
}

// Tab, line feed and carriage return are characters of XML; the other controls are not.
bool isUnlistableControl(char c) noexcept {
    // Without the cast, a signed char would make the bytes of multi-byte UTF-8 characters
    // negative, and 0xC3 would count as a control.
    return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

// U+FFFE and U+FFFF, which are valid UTF-8 but no characters of XML.
const char* const nonCharacters[] = {"\xEF\xBF\xBE", "\xEF\xBF\xBF"};

// Blocks of one huge page each: a search reads records all over the share, and on small pages
// nearly every one would cost a page walk.
template <typename Record>
using RecordPool = boost::singleton_pool<Record, sizeof(Record), HugePageBlocks<Record>, std::mutex,
                                         HugePageBlocks<Record>::template recordsPerRegion<Record>(),
                                         HugePageBlocks<Record>::template recordsPerRegion<Record>()>;

// The size differs from the record's when a derived class is allocated through the inherited
// operator; such an object doesn't fit a pool block and comes from the general heap.
template <typename Record>
void* allocateRecord(size_t size) {
    if (!HUGE_PAGE_POOLS || size != sizeof(Record))
        return ::operator new(size);
    if (auto* record = RecordPool<Record>::malloc())
        return record;
    // The pool reports exhaustion with a null pointer, while operator new has to throw.
    throw std::bad_alloc();
}

// The condition has to stay the same as in allocateRecord, because memory must go back to the
// allocator it came from. The pool, unlike operator delete, gets no null pointer.
template <typename Record>
void freeRecord(void* record, size_t size) noexcept {
    if (!HUGE_PAGE_POOLS || size != sizeof(Record))
        ::operator delete(record);
    else if (record)
        RecordPool<Record>::free(record);
}

} // namespace

// ---- Index hashing ----

size_t ShareManager::NoCaseHash::operator()(const std::string& text) const noexcept {
    // Hashes the lowercased characters, so "Ab" and "ab" both give 97 * 31 + 98 = 3105. The
    // unsigned arithmetic wraps on long names, which is harmless for a hash.
    uint32_t h = 0;
    // Stops at the first NUL byte, so whatever follows one in the string has no part in the hash.
    for (const char* p = text.c_str(); *p;) {
        wchar_t c;
        const int length = Utf8::decodeChar(p, c);
        if (length < 0) {
            // A negative length marks bytes that don't decode; its absolute value is the number to
            // skip, and the whole run counts as one '_'.
            h = h * 31 + '_';
            p += -length;
        } else {
            h = h * 31 + static_cast<uint32_t>(Utf8::toLowerChar(c));
            p += length;
        }
    }
    return h;
}

// Names that compare equal here have to hash equally in NoCaseHash, or an index would miss entries
// it holds. A change to the folding in one needs the same change in the other.
bool ShareManager::NoCaseEqual::operator()(const std::string& a, const std::string& b) const noexcept {
    return Util::compareNoCase(a, b) == 0;
}

// ---- RootDirectory ----

ShareManager::RootDirectory::RootDirectory(const std::string& path, const std::string& virtualName,
                                           const ProfileTokenSet& profiles, bool incoming, int64_t lastRefreshTime)
    : profiles(profiles), incoming(incoming), lastRefreshTime(lastRefreshTime),
      virtualName(std::make_unique<FoldedString>(virtualName)), path(path), pathLower(Utf8::toLower(path)) {}

ShareManager::RootDirectory::Ptr ShareManager::RootDirectory::create(const std::string& path,
                                                                     const std::string& virtualName,
                                                                     const ProfileTokenSet& profiles, bool incoming,
                                                                     int64_t lastRefreshTime) {
    return std::make_shared<RootDirectory>(path, virtualName, profiles, incoming, lastRefreshTime);
}

// Replaces the whole FoldedString, so a pointer to the old lowercase text dangles afterwards. The
// name index uses such pointers as keys: take the root's entry out before this call and add it
// again after, as setRootSettings does.
void ShareManager::RootDirectory::setName(const std::string& name) {
    virtualName = std::make_unique<FoldedString>(name);
}

// One token in common is enough; an empty set matches no root.
bool ShareManager::RootDirectory::hasProfile(const ProfileTokenSet& tokens) const noexcept {
    return std::any_of(tokens.begin(), tokens.end(), [this](int token) { return profiles.count(token) > 0; });
}

// Returns true when no profile is left, which is also the result for a root that had none. A token
// the root doesn't hold changes nothing.
bool ShareManager::RootDirectory::removeProfile(int token) {
    profiles.erase(token);
    return profiles.empty();
}

std::string ShareManager::RootDirectory::getCacheXmlPath() const {
    static const std::string prefix = "ShareCache_";
    static const std::string suffix = ".xml";
    // A file name holds 255 bytes at most, and ".tmp" follows while the file is written.
    constexpr size_t maxName = 255 - 4;
    // Characters of the Base32 id kept in the file name.
    constexpr size_t idLength = 16;

    auto name = Util::cleanPath(path, true);
    // Separators become '_' in the name: a path holding a '_' of its own, or one that the cleaning
    // changes further, could name the file of another root, and a long one is cut, so the path's
    // id tells them apart.
    auto separatorsOnly = path;
    // What the name would be if cleaning did nothing but turn separators into '_'. Any difference
    // from the real result means that information was lost.
    std::replace(separatorsOnly.begin(), separatorsOnly.end(), '/', '_');
    // The prefix takes 11 bytes and the suffix 4, which leaves 251 - 11 - 4 = 236 for the name.
    const bool fits = prefix.size() + name.size() + suffix.size() <= maxName;
    // "/a_b/" and "/a/b/" both turn into "_a_b_" here; the first contains a '_' of its own and so
    // gets the id.
    if (path.find('_') != std::string::npos || name != separatorsOnly || !fits) {
        // Cuts to 236 - 16 - 1 = 219 bytes, so that '_' and the id fill the name up to 236 again.
        // The cut respects character boundaries to keep the name valid UTF-8.
        name = Utf8::cutAtCharacterBoundary(name, maxName - prefix.size() - suffix.size() - idLength - 1);
        name += "_" + CoreUtil::getPathId(path).toBase32().substr(0, idLength);
    }
    return Util::getPath(Util::ShareCache) + prefix + name + suffix;
}

// ---- File ----

ShareManager::File::File(const std::string& name, Directory* parent, const HashedFile& info)
    : size(info.size), parent(parent), lastWrite(static_cast<uint64_t>(info.timestamp)), tth(info.root), name(name) {}

void* ShareManager::File::operator new(size_t size) {
    return allocateRecord<File>(size);
}

void ShareManager::File::operator delete(void* record, size_t size) noexcept {
    freeRecord<File>(record, size);
}

std::string ShareManager::File::getRealPath() const {
    return parent->getRealPath(name.getOriginal());
}

std::string ShareManager::File::getAdcPath() const {
    return parent->getAdcPath() + name.getOriginal();
}

// ---- Directory ----

ShareManager::Directory::Directory(const std::string& name, Directory* parent, uint64_t lastWrite,
                                   const RootDirectory::Ptr& root)
    : name(name), lastWrite(lastWrite), root(root), parent(parent) {}

void* ShareManager::Directory::operator new(size_t size) {
    return allocateRecord<Directory>(size);
}

void ShareManager::Directory::operator delete(void* record, size_t size) noexcept {
    freeRecord<Directory>(record, size);
}

// Returns null for a refused name and for one that the parent already has in any case; neither the
// index nor the bloom has been touched then. Without a parent the directory is created detached.
ShareManager::DirectoryPtr ShareManager::Directory::createNormal(const std::string& name, Directory* parent,
                                                                 uint64_t lastWrite, DirNameIndex& dirNames,
                                                                 ShareBloom& bloom) {
    // Such a name would make the paths built from the tree leave it, or the file lists unreadable.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        !RefreshInfo::isListableName(name))
        return nullptr;
    // Built without parent, since insertChild sets it once the directory really stands in the
    // parent's list.
    Ptr directory(new Directory(name, nullptr, lastWrite, nullptr));
    if (parent && !parent->insertChild(directory))
        return nullptr;
    // Comes after the insertion, because the name has to climb through the parent links into the
    // filters of the directories above.
    addDirName(directory, dirNames, bloom);
    return directory;
}

// The index key is a pointer to the directory's own lowercase name, not a copy, and the entry
// holds a reference to the directory. The entry therefore has to go before that string is
// replaced.
void ShareManager::Directory::addDirName(const Ptr& directory, DirNameIndex& dirNames, ShareBloom& bloom) {
    const auto& lower = directory->getVirtualNameFolded().lower;
    dirNames.emplace(&lower, directory);
    bloom.add(lower);
    ShareNameFilter::Windows windows;
    ShareNameFilter::hashWindows(lower, windows);
    directory->addToNameFilters(windows);
}

// Keeps the children sorted and unique by lowercase name: "Live" is refused when "live" is there.
// On refusal nothing has changed. The names below the child are not added to the filters here;
// that is left to the caller.
bool ShareManager::Directory::insertChild(const Ptr& child) {
    auto position = lowerBoundByName(directories, child->name.lower, directoryName);
    if (position != directories.end() && (*position)->name.lower == child->name.lower)
        return false;
    // childFilters runs parallel to directories, index by index. The offset is taken first because
    // inserting into directories invalidates position.
    childFilters.insert(childFilters.begin() + (position - directories.begin()), child->nameFilter.handle());
    directories.insert(position, child);
    child->parent = this;
    return true;
}

std::optional<size_t> ShareManager::Directory::positionInParent() const {
    if (!parent)
        return std::nullopt;
    const auto& siblings = parent->directories;
    const auto position = lowerBoundByName(siblings, name.lower, directoryName);
    // A sibling of the same name may stand at that place, or this directory may not be in the list
    // yet, so the address decides.
    if (position == siblings.end() || position->get() != this)
        return std::nullopt;
    return static_cast<size_t>(position - siblings.begin());
}

// Adds the file to the sorted list, the indices, the sizes and the name filters together. A file
// of the same lowercase name is replaced. The returned pointer remains owned by this directory.
ShareManager::File* ShareManager::Directory::addFile(const std::string& fileName, const HashedFile& info,
                                                     TTHIndex& tthIndex, ShareBloom& bloom, int64_t& sizeTotal,
                                                     ProfileTokenSet* dirtyProfiles) {
    auto file = std::make_unique<File>(fileName, this, info);
    ShareNameFilter::Windows windows;
    ShareNameFilter::hashWindows(file->name.lower, windows);
    const auto signature = ShareNameFilter::signatureOf(windows);
    auto position = lowerBoundByName(files, file->name.lower, vesk::fileName);
    // Kept as a number, since the insertion below invalidates position and fileSignatures needs
    // the same place.
    const auto index = static_cast<size_t>(position - files.begin());
    if (position != files.end() && (*position)->name.lower == file->name.lower) {
        // The later entry wins.
        tthIndex.erase(position->get());
        // Has to happen while the old file still exists, as the move below destroys it. When 900
        // bytes replace 700, the sizes drop by 700 here and grow by 900 further down, a net 200.
        decreaseSize((*position)->size, sizeTotal);
        *position = std::move(file);
        fileSignatures[index] = signature;
    } else {
        position = files.insert(position, std::move(file));
        fileSignatures.insert(fileSignatures.begin() + static_cast<std::ptrdiff_t>(index), signature);
    }

    File* added = position->get();
    increaseSize(added->size, sizeTotal);
    tthIndex.insert(added);
    bloom.add(added->name.lower);
    // The file must already be in the list: a filter that is too full is rebuilt from the tree,
    // and would otherwise lack this name.
    addToNameFilters(windows);
    // Without a set to fill, the root's cache isn't marked dirty either.
    if (dirtyProfiles)
        copyRootProfiles(*dirtyProfiles, true);
    return added;
}

// Takes the subtree out of the indices and totals, dismantles it and detaches this directory from
// its parent. The files stay in their directories. The name filters above keep the removed names
// until they are next rebuilt, so they may report a name that is gone.
void ShareManager::Directory::cleanIndices(int64_t& sizeTotal, TTHIndex& tthIndex, DirNameIndex& dirNames) {
    // Held until the whole subtree is out: each entry that goes drops a reference.
    DirectoryList subtree{Ptr(this)};
    // Collects the subtree level by level. The list grows during the loop, which is why it runs by
    // index and not by iterator.
    for (size_t i = 0; i < subtree.size(); ++i)
        subtree.insert(subtree.end(), subtree[i]->directories.begin(), subtree[i]->directories.end());

    // Runs while the directories are intact, since the index keys point into their names.
    eraseNameEntries(subtree, dirNames);
    for (const auto& directory : subtree) {
        for (const auto& file : directory->files) {
            tthIndex.erase(file.get());
            directory->decreaseSize(file->size, sizeTotal);
        }
    }
    // The subtree comes apart: every directory in it is left without parent and subdirectories.
    for (const auto& directory : subtree) {
        // Drops the references the tree holds; those in the subtree list keep the directories
        // alive until the end of the method.
        directory->directories.clear();
        directory->childFilters.clear();
        // This directory still needs its parent, because detachFromParent looks up its place
        // there.
        if (directory.get() != this)
            directory->parent = nullptr;
    }
    detachFromParent();
}

// Moves only the pointers to files and directories, not the objects, so pointers held by the
// indices stay valid.
void ShareManager::Directory::releaseSpareCapacity() {
    files.shrink_to_fit();
    fileSignatures.shrink_to_fit();
    directories.shrink_to_fit();
    childFilters.shrink_to_fit();
}

// The caller has to hold a reference to this directory: the erase drops the parent's, and members
// are still used after it. A directory that isn't in the parent's list merely loses its parent
// pointer.
void ShareManager::Directory::detachFromParent() {
    if (const auto index = positionInParent()) {
        const auto offset = static_cast<std::ptrdiff_t>(*index);
        parent->directories.erase(parent->directories.begin() + offset);
        // Erased at the same offset, or the filters after it would belong to the wrong children.
        parent->childFilters.erase(parent->childFilters.begin() + offset);
    }
    parent = nullptr;
}

// Climbs to the root and builds the path on the way back: "Live" below a root with the virtual
// name "Music" gives "/Music/Live/". A detached top gives "/" without its own name.
std::string ShareManager::Directory::getAdcPath() const {
    if (root)
        return "/" + root->virtualName->getOriginal() + "/";
    if (parent)
        return parent->getAdcPath() + name.getOriginal() + "/";
    return "/";
}

// The suffix grows at the front while climbing. For "a.flac" in "Live" under the root path
// "/data/music/", the root receives "Live/a.flac" and returns "/data/music/Live/a.flac". With no
// root at the top, the result is only a relative path.
std::string ShareManager::Directory::getRealPath(const std::string& suffix) const {
    if (root)
        return root->path + suffix;
    if (parent)
        return parent->getRealPath(name.getOriginal() + "/" + suffix);
    return suffix;
}

std::string ShareManager::Directory::getVirtualName() const {
    return getVirtualNameFolded().getOriginal();
}

// The name index is keyed on this name. For a root the reference is valid only until the next
// setName.
const FoldedString& ShareManager::Directory::getVirtualNameFolded() const {
    return root ? *root->virtualName : name;
}

ShareManager::DirectoryPtr ShareManager::Directory::findDirectoryByName(const std::string& directoryNameText) const {
    const auto lower = Utf8::toLower(directoryNameText);
    auto position = lowerBoundByName(directories, lower, directoryName);
    if (position != directories.end() && (*position)->name.lower == lower)
        return *position;
    return nullptr;
}

// Walks down one component at a time, starting with the children of this directory. A trailing
// separator is accepted: in "Live/CD1/" the second one is at 8, and 8 + 1 is the length, so "CD1"
// is the result. One missing component ends the search with null.
ShareManager::DirectoryPtr ShareManager::Directory::findDirectoryByPath(const std::string& path, char separator) const {
    const Directory* current = this;
    Ptr found;
    size_t begin = 0;
    while (true) {
        const auto end = path.find(separator, begin);
        found = current->findDirectoryByName(path.substr(begin, end == std::string::npos ? end : end - begin));
        if (!found || end == std::string::npos || end + 1 == path.size())
            return found;
        current = found.get();
        begin = end + 1;
    }
}

// Expects a name that is already lowercased; any other spelling finds nothing.
ShareManager::File* ShareManager::Directory::findFileLower(const std::string& lowerName) const {
    auto position = std::lower_bound(files.begin(), files.end(), lowerName,
                                     [](const std::unique_ptr<File>& file, const std::string& key) {
                                         return file->name.lower < key;
                                     });
    if (position != files.end() && (*position)->name.lower == lowerName)
        return position->get();
    return nullptr;
}

// Returns null for a tree that hangs under no root, such as one still being built or already
// detached.
const ShareManager::RootDirectory* ShareManager::Directory::findRoot() const {
    const Directory* top = this;
    while (top->parent)
        top = top->parent;
    return top->root.get();
}

// No token means no restriction, so the answer is true even for a directory without a root.
bool ShareManager::Directory::hasProfile(const OptionalProfileToken& token) const {
    if (!token)
        return true;
    const auto* top = findRoot();
    return top && top->hasProfile(*token);
}

bool ShareManager::Directory::hasProfile(const ProfileTokenSet& tokens) const {
    const auto* top = findRoot();
    return top && top->hasProfile(tokens);
}

// The size member covers only the files directly in this directory, so the whole subtree is walked
// on each call.
int64_t ShareManager::Directory::getTotalSize() const {
    int64_t total = size;
    for (const auto& child : directories)
        total += child->getTotalSize();
    return total;
}

// Adds to the caller's values, which therefore have to be initialised. This directory isn't
// counted among the folders, only those below it.
void ShareManager::Directory::getContentInfo(int64_t& totalSize, size_t& fileCount, size_t& folderCount) const {
    totalSize += size;
    fileCount += files.size();
    folderCount += directories.size();
    for (const auto& child : directories)
        child->getContentInfo(totalSize, fileCount, folderCount);
}

// Directory size and total move together, so that the total stays the sum over the directories
// counted in it.
void ShareManager::Directory::increaseSize(int64_t bytes, int64_t& sizeTotal) noexcept {
    size += bytes;
    sizeTotal += bytes;
}

void ShareManager::Directory::decreaseSize(int64_t bytes, int64_t& sizeTotal) noexcept {
    size -= bytes;
    sizeTotal -= bytes;
}

// Reads the date from disk by the real path, so the directory has to be linked to its root first.
void ShareManager::Directory::updateModifyDate() {
    lastWrite = vesk::File::getLastModified(getRealPath());
}

// Adds to the set without clearing it, so one set can gather the profiles of several changes. Does
// nothing for a tree without a root.
void ShareManager::Directory::copyRootProfiles(ProfileTokenSet& profiles, bool markCacheDirty) const {
    const Directory* top = this;
    while (top->parent)
        top = top->parent;
    if (!top->root)
        return;
    profiles.insert(top->root->profiles.begin(), top->root->profiles.end());
    if (markCacheDirty)
        top->root->cacheDirty = true;
}

// Null only clears the parent pointer and leaves the old parent's list alone. When the new parent
// already has the name, the result is false and nothing has changed.
bool ShareManager::Directory::attachToParent(Directory* newParent) {
    if (!newParent) {
        parent = nullptr;
        return true;
    }
    if (!newParent->insertChild(Ptr(this)))
        return false;
    // The subtree's own filters hold its names already; the new parent and the directories above
    // it don't. It has to be inserted by now, since a rebuild reads the names from the tree.
    newParent->addSubtreeToNameFilters(*this);
    newParent->updateModifyDate();
    return true;
}

// ---- Name filters ----

void ShareManager::Directory::addToNameFilters(const ShareNameFilter::Windows& windows) {
    // Each filter covers the names of the whole subtree, so a new name goes into this directory's
    // and into those of all its ancestors.
    for (auto* directory = this; directory; directory = directory->parent) {
        if (!directory->nameFilter.add(windows))
            directory->rebuildNameFilter();
    }
}

void ShareManager::Directory::addSubtreeToNameFilters(const Directory& subtree) {
    ShareNameFilter::Windows scratch;
    for (auto* directory = this; directory; directory = directory->parent) {
        // A refusal halfway leaves the filter partly filled, which doesn't matter, as the rebuild
        // replaces it.
        if (!subtree.addNamesTo(directory->nameFilter, scratch))
            directory->rebuildNameFilter();
    }
}

// Stops at the first refusal, so false means that the filter lacks names and can't be used. The
// scratch buffer is shared by the whole recursion and holds nothing of use afterwards.
bool ShareManager::Directory::addNamesTo(ShareNameFilter& filter, ShareNameFilter::Windows& scratch) const {
    ShareNameFilter::hashWindows(getVirtualNameFolded().lower, scratch);
    if (!filter.add(scratch))
        return false;
    for (const auto& file : files) {
        ShareNameFilter::hashWindows(file->name.lower, scratch);
        if (!filter.add(scratch))
            return false;
    }
    return std::all_of(directories.begin(), directories.end(),
                       [&filter, &scratch](const Ptr& child) { return child->addNamesTo(filter, scratch); });
}

void ShareManager::Directory::rebuildNameFilter() {
    // The rebuilt filter holds what is in the tree now, including whatever made the old one too full.
    ShareNameFilter::Windows scratch;
    auto filter = nameFilter.grown();
    // One step of growth may not be enough for the subtree, so the walk is repeated with a larger
    // filter until all the names fit.
    while (!addNamesTo(filter, scratch))
        filter = filter.grown();
    nameFilter = std::move(filter);
    // The parent's handle still belongs to the replaced filter. A directory not yet in its
    // parent's list has none to renew; insertChild takes the handle later.
    if (const auto index = positionInParent())
        parent->childFilters[*index] = nameFilter.handle();
}

// Appends to the list, subdirectories before the directory's own files. A space follows each TTH,
// the last one too.
void ShareManager::Directory::toTTHList(std::string& out, bool recursive) const {
    if (recursive) {
        for (const auto& child : directories)
            child->toTTHList(out, true);
    }
    for (const auto& file : files) {
        // Encoding appends, so each TTH goes straight onto the list.
        file->tth.toBase32(out);
        out += ' ';
    }
}

// ---- RefreshInfo ----

ShareManager::RefreshInfo::RefreshInfo(const std::string& path, const DirectoryPtr& oldRoot, ShareBloom& bloom)
    : oldRoot(oldRoot), path(path), bloom(bloom) {}

ShareManager::RefreshInfo::~RefreshInfo() = default;

// Ask this after the subdirectories have been dealt with: a directory whose only children were
// left out counts as empty itself.
bool ShareManager::RefreshInfo::isLeftOutEmpty(const Directory& directory) {
    return directory.getFiles().empty() && directory.getDirectories().empty() &&
           SettingsManager::getInstance()->getBool(SettingsManager::SkipEmptyDirsShare);
}

bool ShareManager::RefreshInfo::isListableName(const std::string& name) {
    return std::none_of(name.begin(), name.end(), isUnlistableControl) &&
           std::none_of(std::begin(nonCharacters), std::end(nonCharacters),
                        [&name](const char* encoded) { return name.find(encoded) != std::string::npos; });
}

// Each unlistable control and each three-byte non-character becomes a single '_', so the result
// may be shorter, and two different names may become the same one.
std::string ShareManager::RefreshInfo::toListableName(const std::string& name) {
    auto listable = name;
    std::replace_if(listable.begin(), listable.end(), isUnlistableControl, '_');
    for (const char* encoded : nonCharacters) {
        for (auto position = listable.find(encoded); position != std::string::npos; position = listable.find(encoded))
            listable.replace(position, std::strlen(encoded), "_");
    }
    return listable;
}

// Returns whether the directory stays. One that is left out is also removed from its parent and
// from this refresh's name index, so the caller must not go on using it as part of the tree.
bool ShareManager::RefreshInfo::checkContent(const DirectoryPtr& directory) {
    if (!isLeftOutEmpty(*directory))
        return true;
    directory->cleanIndices(stats.addedSize, tthIndex, dirNameIndex);
    return false;
}

// ---- Roots ----

ShareManager::DirectoryPtr ShareManager::createRoot(const std::string& path, const std::string& virtualName,
                                                    const ProfileTokenSet& profiles, bool incoming, uint64_t lastWrite,
                                                    RootPathMap& rootPathMap, DirNameIndex& dirNames, ShareBloom& bloom,
                                                    int64_t lastRefreshTime) {
    // Writes only to the containers passed in; with the share's own ones the caller has to hold
    // the write lock. An existing root of the same path would be replaced in the map but keep its
    // entry in the name index, so callers check for one first.
    auto root = RootDirectory::create(path, virtualName, profiles, incoming, lastRefreshTime);
    // The directory's own name is the last part of the path, while the virtual name lives in the
    // root and is the one that gets indexed.
    DirectoryPtr directory(new Directory(Util::getLastDir(path), nullptr, lastWrite, root));
    rootPathMap[path] = directory;
    Directory::addDirName(directory, dirNames, bloom);
    return directory;
}

} // namespace vesk
