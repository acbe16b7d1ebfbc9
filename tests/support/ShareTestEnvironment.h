#ifndef TORVANE_TESTS_SHARETESTENVIRONMENT_H
#define TORVANE_TESTS_SHARETESTENVIRONMENT_H

#include "support/LogRecorder.h"
#include "support/ScopedInstances.h"
#include "support/ShareTreeEditor.h"
#include "support/TempConfigDirectory.h"
#include "support/TempDirectory.h"

#include <torvane/ClientManager.h>
#include <torvane/ConnectionManager.h>
#include <torvane/LogManager.h>
#include <torvane/QueueManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/TimerManager.h>

#include <mutex>
#include <string>
#include <vector>

namespace vesk::test {

// Every event of the share as "Name arguments", in order; events may arrive on any thread.
class ShareEventRecorder : public ShareManagerListener {
public:
    void on(ProfileAdded, int profile) noexcept override;
    void on(ProfileUpdated, int profile, bool majorChange) noexcept override;
    void on(ProfileRemoved, int profile) noexcept override;
    void on(DefaultProfileChanged, int oldDefault, int newDefault) noexcept override;
    void on(RootRemoved, const std::string& path) noexcept override;
    void on(RootRefreshState, const std::string& path) noexcept override;
    void on(ExcludeAdded, const std::string& path) noexcept override;
    void on(ExcludeRemoved, const std::string& path) noexcept override;
    void on(TempFileAdded, const TempShareInfo& item) noexcept override;
    void on(TempFileRemoved, const TempShareInfo& item) noexcept override;

    std::vector<std::string> events();
    void clear();

private:
    void record(const std::string& event);

    std::mutex cs;
    std::vector<std::string> recorded;
};

// A fresh configuration directory with settings, log, queue and share, a directory for real files
// to share, and the share's events and log messages recorded.
class ShareTestEnvironment {
public:
    ShareTestEnvironment();
    ~ShareTestEnvironment();
    ShareTestEnvironment(const ShareTestEnvironment&) = delete;
    ShareTestEnvironment& operator=(const ShareTestEnvironment&) = delete;

    ShareManager& share() { return *ShareManager::getInstance(); }
    SettingsManager& settings() { return *SettingsManager::getInstance(); }

    // Adds profiles with these tokens and names (the hidden profile last, as the settings load does).
    void addProfiles(const std::vector<std::pair<int, std::string>>& profiles);

    TempConfigDirectory config;
    TempDirectory files;
    ScopedInstances<SettingsManager, LogManager, TimerManager, ShareManager, ClientManager, ConnectionManager,
                    QueueManager>
        instances;
    ShareTreeEditor tree{*ShareManager::getInstance()};
    ShareEventRecorder events;
    LogRecorder log;
};

} // namespace vesk::test

#endif
