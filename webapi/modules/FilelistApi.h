#ifndef TORVANE_WEBAPI_FILELISTAPI_H
#define TORVANE_WEBAPI_FILELISTAPI_H

#include "api/ParentApiModule.h"
#include "api/SubscribableApiModule.h"
#include "modules/FilelistInfo.h"

#include <torvane/CID.h>
#include <torvane/DirectoryListingManagerListener.h>

namespace webserver {

// The section "filelists": one FilelistInfo per open file list, keyed by the user's CID; opening
// another user's list or the own one, matching a user's list against the queue, and the directory
// downloads waiting for their lists.
//
// Threads: the manager's events arrive on the thread that opened or closed the list, or that
// changed a directory download. Opening, matching and directory downloads run as tasks and answer
// later. The listener is removed, and the lists' modules released, before anything else goes.
class FilelistApi : public ParentApiModule<vesk::CID, FilelistInfo, SubscribableApiModule>,
                    private vesk::DirectoryListingManagerListener {
public:
    explicit FilelistApi(Session* session);
    ~FilelistApi() override;

    static json serializeList(const vesk::DirectoryListing& listing);

private:
    int deleteSubmodule(ApiRequest& request, FilelistInfo& list) override;

    int handlePostList(ApiRequest& request);
    int handleOwnList(ApiRequest& request);
    int handleGetDirectoryDownloads(ApiRequest& request);
    int handlePostDirectoryDownload(ApiRequest& request);
    int handleGetDirectoryDownload(ApiRequest& request);
    int handleDeleteDirectoryDownload(ApiRequest& request);
    int handleMatchQueue(ApiRequest& request);

    bool addList(const vesk::DirectoryListing::Ptr& listing);

    void on(vesk::DirectoryListingManagerListener::ListingCreated, const ListingPtr& listing) noexcept override;
    void on(vesk::DirectoryListingManagerListener::ListingClosed, const ListingPtr& listing) noexcept override;
    void on(vesk::DirectoryListingManagerListener::DirectoryDownloadAdded, const DownloadPtr& download) noexcept override;
    void on(vesk::DirectoryListingManagerListener::DirectoryDownloadRemoved,
            const DownloadPtr& download) noexcept override;
    void on(vesk::DirectoryListingManagerListener::DirectoryDownloadProcessed, const DownloadPtr& download,
            const vesk::DirectoryAddOutcome& result, const std::string& error) noexcept override;
    void on(vesk::DirectoryListingManagerListener::DirectoryDownloadFailed, const DownloadPtr& download,
            const std::string& error) noexcept override;
};

} // namespace webserver

#endif
