#ifndef TORVANE_WEBAPI_FILELISTITEMINFO_H
#define TORVANE_WEBAPI_FILELISTITEMINFO_H

#include <torvane/DirectoryListing.h>
#include <torvane/DupeType.h>
#include <torvane/Util.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webserver {

// One entry of the directory that a client browses in an opened file list: a subdirectory or a
// file, or the directory itself when its location is shown.
//
// What the listing may change later (a directory's content, type and size, dupe marks, the parent
// chain) is copied when the item is made, so the getters read no listing state and run on any
// thread. The maker holds the listing's tree lock, or runs as one of the listing's tasks. Names,
// sizes, TTHs and dates of the listing's entries never change, and the entry is held by reference.
class FilelistItemInfo {
public:
    using Ptr = std::shared_ptr<FilelistItemInfo>;
    using List = std::vector<Ptr>;
    using Directory = vesk::DirectoryListing::Directory;
    using File = vesk::DirectoryListing::File;

    enum Type { FILE = 0, DIRECTORY = 1 };

    FilelistItemInfo(const Directory::Ptr& directory, const std::optional<int>& shareProfile);
    // The parent's ADC path, when the caller knows it, spares walking the parent chain per file.
    FilelistItemInfo(const File::Ptr& file, const std::optional<int>& shareProfile,
                     const std::string& parentAdcPath = {});

    // The 32-bit MurmurHash2 of the name's bytes with a fixed seed: stable across rebuilds and
    // platforms, and shared by a directory and a file of one name.
    static uint32_t nameToken(std::string_view name) noexcept;

    Type getType() const noexcept { return type; }
    bool isDirectory() const noexcept { return type == DIRECTORY; }
    std::string_view getName() const noexcept;
    uint32_t getToken() const noexcept { return token; }
    const std::optional<int>& getShareProfile() const noexcept { return shareProfile; }

    // A directory's ends with '/'; a file's is its parent's followed by its name.
    const std::string& getAdcPath() const noexcept { return adcPath; }
    int64_t getSize() const noexcept { return size; }
    int64_t getRemoteDate() const noexcept { return remoteDate; }
    vesk::DupeType getDupe() const noexcept { return dupe; }
    bool isComplete() const noexcept { return complete; }
    const vesk::DirectoryContentInfo& getContentInfo() const noexcept { return contentInfo; }
    // Only for a file.
    const vesk::TTHValue& getTTH() const noexcept { return file->getTTH(); }

    // The share's real paths behind the item: by the profile for the own list, else by the dupe.
    // Throws what the share throws.
    void getLocalPaths(std::vector<std::string>& out) const;

private:
    const Type type;
    const File::Ptr file;
    const Directory::Ptr directory;
    const std::optional<int> shareProfile;
    const uint32_t token;
    const std::string adcPath;
    // Where the share is asked for the item's real paths; another place for a virtual directory.
    const std::string sharePath;
    const int64_t size;
    const int64_t remoteDate;
    const vesk::DupeType dupe;
    const bool complete;
    const vesk::DirectoryContentInfo contentInfo;
};

} // namespace webserver

#endif
