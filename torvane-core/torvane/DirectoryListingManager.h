#ifndef TORVANE_DIRECTORYLISTINGMANAGER_H
#define TORVANE_DIRECTORYLISTINGMANAGER_H

#include "CriticalSection.h"
#include "HintedUser.h"
#include "QueueItemBase.h"
#include "Singleton.h"

#include <memory>
#include <string>
#include <vector>

namespace vesk {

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

// The directory downloads waiting for their users' file lists. Fetching and reading the lists is
// not here yet: a download is checked and kept until then.
//
// Threads: cs guards directoryDownloads; callers come from the API's and the searches' threads.
class DirectoryListingManager : public Singleton<DirectoryListingManager> {
public:
    // Throws QueueException when the user cannot be a source (offline, the own user).
    DirectoryDownloadPtr addDirectoryDownloadHookedThrow(const FilelistAddData& listData, const std::string& bundleName,
                                                         const std::string& target, Priority priority,
                                                         DirectoryDownload::ErrorMethod errorMethod);
    DirectoryDownloadList getDirectoryDownloads() const;

private:
    DirectoryDownloadList directoryDownloads;
    mutable SharedMutex cs;
};

} // namespace vesk

#endif
