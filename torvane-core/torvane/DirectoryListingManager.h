#ifndef TORVANE_DIRECTORYLISTINGMANAGER_H
#define TORVANE_DIRECTORYLISTINGMANAGER_H

#include "CriticalSection.h"
#include "Flags.h"
#include "HintedUser.h"
#include "QueueItemBase.h"
#include "Singleton.h"
#include "User.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace vesk {

class DirectoryListing;
using DirectoryListingPtr = std::shared_ptr<DirectoryListing>;

// Which part of whose file list, asked for by whom.
struct FilelistAddData {
    HintedUser user;
    // Hook subscribers registered under this key are not asked about the request.
    const void* caller = nullptr;
    // ADC form, ending in '/'.
    std::string listPath;
};

// A directory of another user's file list to be queued once the list is here.
struct DirectoryDownload {
    enum ErrorMethod { ERROR_NONE = 0, ERROR_LOG = 1 };

    FilelistAddData listData;
    std::string bundleName;
    std::string target;
    Priority priority = Priority::DEFAULT;
    ErrorMethod errorMethod = ERROR_NONE;
};

using DirectoryDownloadPtr = std::shared_ptr<DirectoryDownload>;
using DirectoryDownloadList = std::vector<DirectoryDownloadPtr>;

// The file lists as far as the queue and the searches hand them over until the file lists are
// built: the directory downloads waiting for their users' lists are checked and kept, the
// downloaded lists to be processed through the file-list hooks are recorded, oldest first, and the
// open listings are kept, at most one per user.
//
// Threads: safe from any thread; cs guards all three records.
class DirectoryListingManager : public Singleton<DirectoryListingManager> {
public:
    ~DirectoryListingManager() override;

    // The open listing of the user, the own list included; empty when there is none.
    DirectoryListingPtr findList(const UserPtr& user) const;
    // The own user's listing, switched to the profile when it is open already.
    DirectoryListingPtr openOwnList(int profile);
    // False when the user has no open listing.
    bool removeList(const UserPtr& user);

    // Throws QueueException when the user cannot be a source (offline, the own user).
    DirectoryDownloadPtr addDirectoryDownloadHookedThrow(const FilelistAddData& listData, const std::string& bundleName,
                                                         const std::string& target, Priority priority,
                                                         DirectoryDownload::ErrorMethod errorMethod);
    DirectoryDownloadList getDirectoryDownloads() const;

    struct ProcessedList {
        std::string fileName;
        std::string xml;
        HintedUser user;
        std::string remotePath;
        Flags::MaskType flags;
    };

    // The XML is the received partial list, empty for a full list stored on disk.
    void processListHooked(const std::string& fileName, const std::string& xml, const HintedUser& user,
                           const std::string& remotePath, Flags::MaskType flags);
    std::vector<ProcessedList> getProcessedLists() const;

private:
    mutable SharedMutex cs;
    std::unordered_map<UserPtr, DirectoryListingPtr> viewedLists;
    DirectoryDownloadList directoryDownloads;
    std::vector<ProcessedList> processed;
};

} // namespace vesk

#endif
