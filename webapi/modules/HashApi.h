#ifndef TORVANE_WEBAPI_HASHAPI_H
#define TORVANE_WEBAPI_HASHAPI_H

#include "api/SubscribableApiModule.h"

#include <torvane/HashManagerListener.h>

namespace webserver {

// The section "hash": hashing statistics and the hash database's state, the database optimiser,
// pausing, resuming and stopping the hashers, renaming indexed paths, and the hasher and optimiser
// events; "hash_statistics" is pushed once a second with only what changed since the last push.
//
// Threads: the listener events come on hasher and optimiser threads and only send events built from
// their own values. onTimer runs on the module's web server timer, one run at a time, and is the
// only user of previousStats. The timer stops and the listener goes before the members do.
class HashApi : public SubscribableApiModule, private vesk::HashManagerListener {
public:
    static constexpr uint64_t STATISTICS_INTERVAL_MILLIS = 1000;

    explicit HashApi(Session* session);
    ~HashApi() override;

    // The timer's body: "hash_statistics" with the values changed since the last one sent.
    void onTimer();
    static json serializeHashStatistics();
    static json serializeDbStatus(bool maintenanceRunning);

private:
    int handleGetDbStatus(ApiRequest& request);
    int handleOptimize(ApiRequest& request);
    int handleGetStats(ApiRequest& request);
    int handlePause(ApiRequest& request);
    int handleResume(ApiRequest& request);
    int handleStop(ApiRequest& request);
    int handleRenamePath(ApiRequest& request);

    void on(vesk::HashManagerListener::MaintenanceStarted) noexcept override;
    void on(vesk::HashManagerListener::MaintenanceFinished) noexcept override;
    void on(vesk::HashManagerListener::DirectoryHashed, const std::string& directory, int files, int64_t bytes,
            int64_t milliseconds, int hasherId) noexcept override;
    void on(vesk::HashManagerListener::HasherFinished, int directories, int files, int64_t bytes, int64_t milliseconds,
            int hasherId) noexcept override;

    json previousStats;
    TimerPtr timer;
};

} // namespace webserver

#endif
