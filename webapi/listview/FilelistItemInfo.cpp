/*
 * Takes a snapshot of a directory or file of a file list, and finds the real paths behind it on
 * request. The constructors copy what may change and work out the name token and the paths up
 * front; later calls use those copies and the entry's fixed name and TTH. Just one of the two
 * entry pointers is set, so code that touches them checks the type first.
 */
#include "listview/FilelistItemInfo.h"

#include <torvane/CoreUtil.h>
#include <torvane/ShareManager.h>

namespace webserver {

using vesk::DirectoryListing;

namespace {

// Part of the token's definition: another seed would change the tokens, and with them the item ids
// that itemIdOf hands out.
constexpr uint32_t NAME_TOKEN_SEED = 0xc70f6907;

std::string sharePathOf(const DirectoryListing::Directory& directory, const std::string& adcPath) {
    if (const auto* virtualDirectory = dynamic_cast<const DirectoryListing::VirtualDirectory*>(&directory)) {
        return virtualDirectory->getFullAdcPath();
    }
    return adcPath;
}

// Exactly as long as it needs to be: a list view holds one path per file.
std::string childPath(const std::string& parentAdcPath, std::string_view name) {
    // No separator is added, since the parent's path already ends with '/': "/a/" and "b.txt" give
    // "/a/b.txt".
    std::string path;
    path.reserve(parentAdcPath.size() + name.size());
    return path.append(parentAdcPath).append(name);
}

} // namespace

uint32_t FilelistItemInfo::nameToken(std::string_view name) noexcept {
    constexpr uint32_t m = 0x5bd1e995;
    constexpr int r = 24;
    const auto* data = reinterpret_cast<const unsigned char*>(name.data());
    auto length = name.size();
    uint32_t h = NAME_TOKEN_SEED ^ static_cast<uint32_t>(length);
    for (; length >= 4; data += 4, length -= 4) {
        // Built byte by byte, so the result does not depend on the machine's byte order. The casts
        // come before the shifts because a byte would otherwise be promoted to signed int, which a
        // shift by 24 can overflow.
        uint32_t k = data[0] | (uint32_t(data[1]) << 8) | (uint32_t(data[2]) << 16) | (uint32_t(data[3]) << 24);
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
    }
    // Mixes in the one to three bytes left over: a name of 6 bytes takes one round of the loop and
    // enters at case 2.
    switch (length) {
        case 3:
            h ^= uint32_t(data[2]) << 16;
            [[fallthrough]];
        case 2:
            h ^= uint32_t(data[1]) << 8;
            [[fallthrough]];
        case 1:
            h ^= data[0];
            h *= m;
            break;
        default:
            break;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

// Members are initialised in the order the class declares them, so adcPath must stay declared
// before sharePath, which is made from it.
FilelistItemInfo::FilelistItemInfo(const Directory::Ptr& directory, const std::optional<int>& shareProfile)
    : type(DIRECTORY), directory(directory), shareProfile(shareProfile), token(nameToken(directory->getName())),
      adcPath(directory->getAdcPath()), sharePath(sharePathOf(*directory, adcPath)),
      size(directory->getTotalSize(directory->getType() == Directory::TYPE_VIRTUAL)),
      remoteDate(directory->getRemoteDate()), dupe(directory->getDupe()), complete(directory->isComplete()),
      contentInfo(directory->getContentInfo(directory->getType() == Directory::TYPE_VIRTUAL)) {}

// An empty parent path means that it is not known, and the file is asked for its full path.
// sharePath stays empty for a file.
FilelistItemInfo::FilelistItemInfo(const File::Ptr& file, const std::optional<int>& shareProfile,
                                   const std::string& parentAdcPath)
    : type(FILE), file(file), shareProfile(shareProfile), token(nameToken(file->getName())),
      adcPath(parentAdcPath.empty() ? file->getAdcPath() : childPath(parentAdcPath, file->getName())),
      size(file->getSize()), remoteDate(file->getRemoteDate()), dupe(file->getDupe()), complete(true) {}

// Don't keep the view longer than the item, which holds the entry that owns the name.
std::string_view FilelistItemInfo::getName() const noexcept {
    return isDirectory() ? std::string_view(directory->getName()) : file->getName();
}

void FilelistItemInfo::getLocalPaths(std::vector<std::string>& out) const {
    auto* share = vesk::ShareManager::getInstance();
    // Tests whether a profile is present, not its value, so profile 0 counts as the own list too.
    if (shareProfile) {
        share->getRealPathsByVirtualPath(isDirectory() ? sharePath : adcPath, out, shareProfile);
        return;
    }
    // A queued dupe lives in the queue's bundles, not in the share.
    auto found = isDirectory() ? vesk::CoreUtil::getDirDupePaths(dupe, sharePath)
                               : vesk::CoreUtil::getDupePaths(dupe, file->getTTH());
    out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
}

} // namespace webserver
