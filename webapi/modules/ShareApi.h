#ifndef TORVANE_WEBAPI_SHAREAPI_H
#define TORVANE_WEBAPI_SHAREAPI_H

#include "api/DeferredAnswer.h"
#include "api/HookApiModule.h"
#include "settings/WebServerSettings.h"

#include <torvane/SearchResult.h>
#include <torvane/ShareManagerListener.h>
#include <torvane/ShareRefreshStats.h>
#include <torvane/ShareRefreshTask.h>
#include <torvane/TempShareInfo.h>

#include <cstdint>
#include <functional>
#include <string>

namespace webserver {

// The section "share": path validation, refreshes and the refresh queue, the grouped roots,
// statistics and duplicate lookups, the excluded paths, the temporary shares, the four share
// validation hooks and the share's events. Every request reads the share afresh.
//
// Threads: the routes run on request threads; validation and the path refreshes run as tasks of the
// web server's task pool, since the validation hooks may wait for API subscribers. The share's
// events arrive on the thread that made the change (the refresher for started and completed). The
// hook callbacks block the validating thread until the subscriber answers or its time-out passes.
class ShareApi : public HookApiModule, private vesk::ShareManagerListener {
public:
    using Action = std::function<void()>;
    using HookResult = vesk::ActionHookResult<std::nullptr_t>;
    using HookGetter = vesk::ActionHookDataGetter<std::nullptr_t>;

    explicit ShareApi(Session* session);
    ~ShareApi() override;

    static std::string refreshTypeToString(uint8_t type);
    static std::string refreshPriorityToString(uint8_t priority);
    static std::string refreshQueueResultToString(uint8_t result);
    static json serializeRefreshTask(const vesk::ShareRefreshTask& task);
    static json serializeRefreshQueueResult(const vesk::RefreshQueueResult& result);
    static json serializeRefreshCompleted(const vesk::ShareRefreshTask& task, const vesk::ShareRefreshStats& stats);
    static json serializeTempShare(const vesk::TempShareInfo& item);
    static json serializeShareSearchResult(const vesk::SearchResultPtr& result);
    // "priority_type" (default "normal"); an unknown name is a field error.
    static vesk::ShareRefreshPriority parseRefreshPriority(const json& body);
    // The only directory name of a one-level virtual path; any other path unchanged.
    static std::string getVirtualPathDisplayName(const std::string& virtualPath);
    // Runs the action; a refusal of the share is answered with its status and text, and false returned.
    static bool runPathTask(const Action& action, const DeferredAnswer& answer);

    HookResult fileValidationHook(const std::string& path, int64_t size, const HookGetter& getter);
    HookResult directoryValidationHook(const std::string& path, const HookGetter& getter);
    HookResult newFileValidationHook(const std::string& path, int64_t size, bool newParent, const HookGetter& getter);
    HookResult newDirectoryValidationHook(const std::string& path, bool newParent, const HookGetter& getter);

private:
    // ---- Refresh and validation ----
    int handleValidatePath(ApiRequest& request);
    int handleRefreshShare(ApiRequest& request);
    int handleAbortRefreshShare(ApiRequest& request);
    int handleRefreshPaths(ApiRequest& request);
    int handleRefreshVirtualPath(ApiRequest& request);
    int handleGetRefreshTasks(ApiRequest& request);
    int handleAbortRefreshTask(ApiRequest& request);

    // ---- Queries, excludes and temporary shares ----
    int handleGetGroupedRootPaths(ApiRequest& request);
    int handleGetStats(ApiRequest& request);
    int handleFindDupePaths(ApiRequest& request);
    int handleSearch(ApiRequest& request);
    int handleIsPathShared(ApiRequest& request);
    int handleGetExcludes(ApiRequest& request);
    int handleAddExclude(ApiRequest& request);
    int handleRemoveExclude(ApiRequest& request);
    int handleGetTempShares(ApiRequest& request);
    int handleAddTempShare(ApiRequest& request);
    int handleRemoveTempShare(ApiRequest& request);

    HookResult awaitValidation(const std::string& hookName, WebServerSettings::Setting timeout, const json& data,
                               const HookGetter& getter);

    void on(vesk::ShareManagerListener::RefreshQueued, const vesk::ShareRefreshTask& task) noexcept override;
    void on(vesk::ShareManagerListener::RefreshStarted, const vesk::ShareRefreshTask& task) noexcept override;
    void on(vesk::ShareManagerListener::RefreshCompleted, const vesk::ShareRefreshTask& task, bool succeeded,
            const vesk::ShareRefreshStats& stats) noexcept override;
    void on(vesk::ShareManagerListener::ExcludeAdded, const std::string& path) noexcept override;
    void on(vesk::ShareManagerListener::ExcludeRemoved, const std::string& path) noexcept override;
    void on(vesk::ShareManagerListener::TempFileAdded, const vesk::TempShareInfo& item) noexcept override;
    void on(vesk::ShareManagerListener::TempFileRemoved, const vesk::TempShareInfo& item) noexcept override;
};

} // namespace webserver

#endif
