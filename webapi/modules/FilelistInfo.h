#ifndef TORVANE_WEBAPI_FILELISTINFO_H
#define TORVANE_WEBAPI_FILELISTINFO_H

#include "api/SubApiModule.h"
#include "api/SubscribableApiModule.h"
#include "listview/FilelistItemProperties.h"
#include "listview/ListViewController.h"

#include <torvane/CID.h>
#include <torvane/DirectoryListing.h>
#include <torvane/DirectoryListingListener.h>

#include <atomic>
#include <shared_mutex>
#include <string>

namespace webserver {

class FilelistInfo;

// One opened file list of the section "filelists" (filelists/<cid>/...): browsing its directories,
// the items of the current directory directly and through the view "filelist_view", its read flag,
// its hub or share profile, and "filelist_updated" with the user's CID.
//
// Threads: the listing's events arrive on its own task thread (or the thread that fired them) and
// rebuild the items there; routes run on web server threads. viewItemsLock guards currentViewItems,
// their path and completeness; the flag is polled without it. The listing's tree is read under its
// tree lock. No lock of the module is held while the view reloads or an event is sent.
class FilelistInfo : public SubApiModule<vesk::CID, FilelistInfo, std::string, SubscribableApiModule>,
                     private vesk::DirectoryListingListener {
public:
    using View = ListViewController<FilelistItemInfo::Ptr, FILELIST_PROP_LAST>;

    static const SubscriptionNames subscriptionList;
    static constexpr int64_t VIEW_UPDATE_INTERVAL_MILLIS = 200;

    FilelistInfo(ParentType* parent, const vesk::DirectoryListing::Ptr& listing);
    ~FilelistInfo() override;

    void init() override;
    vesk::CID getId() const override;
    const vesk::DirectoryListing::Ptr& getListing() const noexcept { return directoryListing; }

    FilelistItemInfo::List getCurrentViewItems() const;

    static json serializeState(const vesk::DirectoryListing& listing);
    static json serializeLocation(const vesk::DirectoryListing& listing);

private:
    int handleUpdateList(ApiRequest& request);
    int handleChangeDirectory(ApiRequest& request);
    int handleSetRead(ApiRequest& request);
    int handleGetItems(ApiRequest& request);
    int handleGetItem(ApiRequest& request);

    // Runs as one of the listing's tasks.
    void updateItems(const std::string& adcPath);
    // The path of the current directory once its content is loaded; read under the tree lock, as a
    // reload may take the directory's parents apart while the items are awaited.
    std::string ensureCurrentDirectoryLoaded() const;
    // Empty while the listing has no location.
    std::string currentPath() const;
    // Whether the items are those of the directory; with builtFromContent, built once its content was there.
    bool showsItemsOf(const std::string& adcPath, bool builtFromContent) const;
    void sendUpdate(const char* member, const DataFunction& value);

    void on(vesk::DirectoryListingListener::LoadingFinished, int64_t startTick, const std::string& adcPath,
            vesk::DirectoryLoadType type) noexcept override;
    void on(vesk::DirectoryListingListener::DirectoryChanged, const std::string& adcPath,
            vesk::DirectoryLoadType type) noexcept override;
    void on(vesk::DirectoryListingListener::UserUpdated) noexcept override;
    void on(vesk::DirectoryListingListener::StateChanged) noexcept override;
    void on(vesk::DirectoryListingListener::Read) noexcept override;
    void on(vesk::DirectoryListingListener::ShareProfileChanged) noexcept override;

    const vesk::DirectoryListing::Ptr directoryListing;
    mutable std::shared_mutex viewItemsLock;
    FilelistItemInfo::List currentViewItems;
    // The directory of currentViewItems: the listing moves on before its event rebuilds them.
    std::string currentViewPath;
    // Whether that directory was complete then: its content comes before its event rebuilds them.
    bool currentViewComplete = false;
    std::atomic<bool> currentViewItemsInitialized{false};
    View directoryView;
};

} // namespace webserver

#endif
