#ifndef TORVANE_WEBAPI_SHAREROOTAPI_H
#define TORVANE_WEBAPI_SHAREROOTAPI_H

#include "api/SubscribableApiModule.h"
#include "listview/ListViewController.h"
#include "listview/ShareRootProperties.h"

#include <torvane/HashManagerListener.h>
#include <torvane/ShareDirectoryInfo.h>
#include <torvane/ShareManagerListener.h>

#include <functional>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace webserver {

// The section "share_roots": the share's roots with their view "share_root_view", additions,
// changes and removals, and the root events. The module keeps its own record of each root, which
// follows the share's root, refresh-state and profile-removal events and, at most once per root
// every five seconds, the hashing of the root's files. The records start from a copy of the share's
// roots taken once the module listens, so that the share's events may arrive during construction.
//
// Threads: the routes run on request threads, the share's events on the thread that made the
// change (the share calls back on the request thread during additions, changes and removals), the
// hashed events on the hasher threads and the timer on the web server's timer threads. cs guards
// roots and hashedDirectories and is never held while the share, the hasher, the view or the socket
// is called; shareMatchCS is held while a root's event is sent, which only queues it on the socket.
// Each record guards its own fields (ShareDirectoryInfo::read and change), since the view and the
// answers read records that the events change.
class ShareRootApi : public SubscribableApiModule,
                     private vesk::ShareManagerListener,
                     private vesk::HashManagerListener {
public:
    using RootPtr = vesk::ShareDirectoryInfo::Ptr;
    using RootView = ListViewController<RootPtr, ROOT_PROP_LAST>;
    using PropertyIdSet = RootView::PropertyIdSet;

    static constexpr uint64_t HASHED_ROOTS_INTERVAL_MILLIS = 5000;

    explicit ShareRootApi(Session* session);
    ~ShareRootApi() override;

    // The hashed files' roots, reported as the timer does; for tests that drive it.
    void updateHashedRoots();
    // For benchmarks that run the view's updates themselves.
    RootView& getRootView() noexcept { return rootView; }
    // Runs once a change's body has been read and before the share gets the change; lets tests
    // land a share event there.
    void setBeforeRootUpdate(std::function<void()> hook) { beforeRootUpdate = std::move(hook); }
    // Runs once a new root's path has passed its checks and before the share adds it.
    void setBeforeRootAdd(std::function<void()> hook) { beforeRootAdd = std::move(hook); }
    // Runs in a root's removal report before its record is dropped.
    void setBeforeRootRecordDrop(std::function<void()> hook) { beforeRootRecordDrop = std::move(hook); }
    // Runs in a hashing report between taking a root's record from the share and copying it in,
    // while the share's events wait; set under cs, as the timer may be reading it.
    void setBeforeHashedRootCopy(std::function<void()> hook);
    // Runs once a root's record has taken a change and before its update is sent; set under cs, as
    // the timer may be reading it.
    void setBeforeRootUpdateSent(std::function<void()> hook);
    // Runs in each module built afterwards, once it has taken its copy of the share's roots; lets
    // tests change the share while a module starts.
    static void setAfterRootsCopied(std::function<void()> hook);
    // Runs in each module built afterwards, once a copied root's record is kept and the share asked
    // for the root, before the record is changed to match or dropped.
    static void setBeforeCopiedRootMatched(std::function<void()> hook);

private:
    void on(vesk::ShareManagerListener::RootCreated, const std::string& path) noexcept override;
    void on(vesk::ShareManagerListener::RootRemoved, const std::string& path) noexcept override;
    void on(vesk::ShareManagerListener::RootUpdated, const std::string& path) noexcept override;
    void on(vesk::ShareManagerListener::RootRefreshState, const std::string& path) noexcept override;
    void on(vesk::ShareManagerListener::ProfileRemoved, int profile) noexcept override;
    void on(vesk::HashManagerListener::FileHashed, const std::string& path,
            const vesk::HashedFile& fileInfo) noexcept override;

    int handleGetRoots(ApiRequest& request);
    int handleAddRoot(ApiRequest& request);
    int handleGetRoot(ApiRequest& request);
    int handleUpdateRoot(ApiRequest& request);
    int handleRemoveRoot(ApiRequest& request);

    std::vector<RootPtr> getRoots() const;
    RootPtr findRoot(const std::string& path) const;
    // False when a record of the root's path is held already: checked and added under one lock, as
    // the share's events and the start's copy may come at once.
    bool keepRecord(const RootPtr& root);
    // The records of the roots copied at the start, as the share now has them, less those it no
    // longer has.
    void keepCopiedRoots(const std::vector<RootPtr>& copied);
    RootPtr getRoot(ApiRequest& request) const;
    // Applies the body's optional members to the record once all of them have been read.
    static void parseRoot(const json& body, vesk::ShareDirectoryInfo& root);
    void updateRootInfo(const std::string& path, const PropertyIdSet& changedProperties);
    // Called with shareMatchCS held, so that a root's events reach the client in the order of its changes.
    void sendUpdated(const RootPtr& root);
    // The share's counts of the root into its record; false when the share no longer has it.
    bool copyHashedCounts(const RootPtr& root, const std::function<void()>& beforeCopy);

    RootView rootView;
    std::vector<RootPtr> roots;
    mutable std::shared_mutex cs;
    // Held while a record is checked against the share and changed or dropped to match, by the start,
    // the hashing reports and the share's events, which otherwise may judge one root at once from two
    // states of the share. Taken before cs; the share is asked for records only, which calls nothing back.
    std::mutex shareMatchCS;
    TimerPtr timer;
    std::unordered_set<std::string> hashedDirectories;
    std::function<void()> beforeRootUpdate;
    std::function<void()> beforeRootAdd;
    std::function<void()> beforeRootRecordDrop;
    std::function<void()> beforeHashedRootCopy;
    std::function<void()> beforeRootUpdateSent;
};

} // namespace webserver

#endif
