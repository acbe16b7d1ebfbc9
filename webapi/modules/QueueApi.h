#ifndef TORVANE_WEBAPI_QUEUEAPI_H
#define TORVANE_WEBAPI_QUEUEAPI_H

#include "api/HookApiModule.h"
#include "listview/BundleProperties.h"
#include "listview/ListViewController.h"
#include "listview/QueueFileProperties.h"
#include "settings/WebServerSettings.h"

#include <torvane/BundleAddData.h>
#include <torvane/DownloadManagerListener.h>
#include <torvane/QueueManagerListener.h>

#include <cstdint>
#include <string>
#include <vector>

namespace webserver {

// The section "queue": bundles and queued files with their views, sources and segments, bundle
// additions, priorities, removals, alternate searches, and the five queue hooks.
//
// Threads: the routes run on request threads; the additions run as tasks of the web server's task
// pool, since the queue's hooks may wait for API subscribers. The listener operations run on the
// thread that fires the event (request, connection, timer and queue task threads) and take only the
// views' change locks. The hook callbacks block the thread that runs the hook until the subscriber
// answers or its time-out passes.
class QueueApi : public HookApiModule, private vesk::QueueManagerListener, private vesk::DownloadManagerListener {
public:
    using BundleView = ListViewController<vesk::BundlePtr, BUNDLE_PROP_LAST>;
    using FileView = ListViewController<vesk::QueueItemPtr, FILE_PROP_LAST>;
    using PropertyIdSet = BundleView::PropertyIdSet;

    explicit QueueApi(Session* session);
    ~QueueApi() override;

    BundleView& getBundleView() noexcept { return bundleView; }
    FileView& getFileView() noexcept { return fileView; }

    static std::vector<vesk::BundlePtr> getBundleList();
    static vesk::QueueItemList getFileList();

    vesk::ActionHookResult<std::nullptr_t> fileCompletionHook(const vesk::QueueItemPtr& file,
                                                              const vesk::ActionHookDataGetter<std::nullptr_t>& getter);
    vesk::ActionHookResult<std::nullptr_t> bundleCompletionHook(const vesk::BundlePtr& bundle,
                                                                const vesk::ActionHookDataGetter<std::nullptr_t>& getter);
    vesk::ActionHookResult<vesk::BundleAddHookResult> bundleAddHook(
        const std::string& target, const vesk::BundleAddData& data, const vesk::HintedUser& user, bool isFile,
        const vesk::ActionHookDataGetter<vesk::BundleAddHookResult>& getter);
    vesk::ActionHookResult<vesk::BundleFileAddHookResult> bundleFileAddHook(
        const std::string& target, const vesk::BundleFileAddData& data,
        const vesk::ActionHookDataGetter<vesk::BundleFileAddHookResult>& getter);
    vesk::ActionHookResult<std::nullptr_t> sourceAddHook(const vesk::HintedUser& user,
                                                         const vesk::ActionHookDataGetter<std::nullptr_t>& getter);

    static json serializeBundleAddHookData(const std::string& target, const vesk::BundleAddData& data, bool isFile);
    static json serializeBundleFileAddHookData(const std::string& target, const vesk::BundleFileAddData& data);
    static HookCompletionData::Reader<vesk::BundleAddHookResult> getBundleAddHookDeserializer(const Session* session);
    static HookCompletionData::Reader<vesk::BundleFileAddHookResult> getBundleFileAddHookDeserializer();

    // A file of the "files" of a directory addition; field errors are JsonExceptions.
    static vesk::BundleFileAddData readBundleFile(const json& element);
    static vesk::BundleFileAddDataList readBundleFiles(const json& files);

private:
    // ---- Bundles ----
    int handleGetBundles(ApiRequest& request);
    int handleRemoveCompletedBundles(ApiRequest& request);
    int handleAllBundlesPriority(ApiRequest& request);
    int handleAddFileBundle(ApiRequest& request);
    int handleAddDirectoryBundle(ApiRequest& request);
    int handleGetBundleFiles(ApiRequest& request);
    int handleGetBundleSources(ApiRequest& request);
    int handleRemoveBundleSource(ApiRequest& request);
    int handleGetBundle(ApiRequest& request);
    int handleRemoveBundle(ApiRequest& request);
    int handleBundlePriority(ApiRequest& request);
    int handleSearchBundle(ApiRequest& request);
    int handleShareBundle(ApiRequest& request);

    // ---- Queued files, sources and paths ----
    int handleGetFile(ApiRequest& request);
    int handleSearchFile(ApiRequest& request);
    int handleFilePriority(ApiRequest& request);
    int handleRemoveFile(ApiRequest& request);
    int handleGetFileSources(ApiRequest& request);
    int handleRemoveFileSource(ApiRequest& request);
    int handleGetFileSegments(ApiRequest& request);
    int handleRemoveSource(ApiRequest& request);
    int handleFindDupePaths(ApiRequest& request);
    int handleIsPathQueued(ApiRequest& request);

    static vesk::BundlePtr getBundle(ApiRequest& request);
    static vesk::QueueItemPtr getFile(ApiRequest& request, bool bundleFilesOnly);
    static vesk::UserPtr getSourceUser(ApiRequest& request);
    // Queued and finished files, copied under the queue's lock.
    static vesk::QueueItemList getBundleFiles(const vesk::BundlePtr& bundle);
    static json serializeSegment(const vesk::Segment& segment);
    int timeoutOf(WebServerSettings::Setting setting) const;

    // ---- Events ----
    void onBundleUpdated(const vesk::BundlePtr& bundle, const PropertyIdSet& properties, const std::string& event);
    void onFileUpdated(const vesk::QueueItemPtr& file, const PropertyIdSet& properties, const std::string& event);
    void reportBundleFiles(const vesk::BundlePtr& bundle, bool added);

    void on(vesk::QueueManagerListener::ItemAdded, const vesk::QueueItemPtr& file) noexcept override;
    void on(vesk::QueueManagerListener::ItemRemoved, const vesk::QueueItemPtr& file, bool finished) noexcept override;
    void on(vesk::QueueManagerListener::ItemSources, const vesk::QueueItemPtr& file) noexcept override;
    void on(vesk::QueueManagerListener::ItemStatus, const vesk::QueueItemPtr& file) noexcept override;
    void on(vesk::QueueManagerListener::ItemTick, const vesk::QueueItemPtr& file) noexcept override;
    void on(vesk::QueueManagerListener::ItemPriority, const vesk::QueueItemPtr& file) noexcept override;
    void on(vesk::QueueManagerListener::BundleSources, const vesk::BundlePtr& bundle) noexcept override;
    void on(vesk::QueueManagerListener::BundleRemoved, const vesk::BundlePtr& bundle) noexcept override;
    void on(vesk::QueueManagerListener::BundleContent, const vesk::BundlePtr& bundle) noexcept override;
    void on(vesk::QueueManagerListener::BundlePriority, const vesk::BundlePtr& bundle) noexcept override;
    void on(vesk::QueueManagerListener::BundleAdded, const vesk::BundlePtr& bundle) noexcept override;
    void on(vesk::QueueManagerListener::BundleStatus, const vesk::BundlePtr& bundle) noexcept override;
    void on(vesk::DownloadManagerListener::BundleWaiting, const vesk::BundlePtr& bundle) noexcept override;
    void on(vesk::DownloadManagerListener::BundleTick, const std::vector<vesk::BundlePtr>& bundles,
            uint64_t tick) noexcept override;

    BundleView bundleView;
    FileView fileView;
};

} // namespace webserver

#endif
