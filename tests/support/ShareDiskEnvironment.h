#ifndef TORVANE_TESTS_SHAREDISKENVIRONMENT_H
#define TORVANE_TESTS_SHAREDISKENVIRONMENT_H

#include "support/LogRecorder.h"
#include "support/ScopedInstances.h"
#include "support/TempConfigDirectory.h"
#include "support/TempDirectory.h"

#include <torvane/ClientManager.h>
#include <torvane/ConnectionManager.h>
#include <torvane/HashManager.h>
#include <torvane/LogManager.h>
#include <torvane/QueueManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/StartupLoader.h>
#include <torvane/TimerManager.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vesk::test {

// The share over real files: a fresh configuration directory with a real hash manager (its
// database and hasher running), a directory of files to share, and the share's refresh results,
// hashed files and log messages recorded.
class ShareDiskEnvironment : private ShareManagerListener, private HashManagerListener {
public:
    struct Completion {
        uint8_t type;
        bool completed;
        ShareRefreshStats stats;
    };

    // The settings are loaded as at start-up, from the settings file text when one is given.
    explicit ShareDiskEnvironment(const std::string& settingsFile = "");
    ~ShareDiskEnvironment() override;
    ShareDiskEnvironment(const ShareDiskEnvironment&) = delete;
    ShareDiskEnvironment& operator=(const ShareDiskEnvironment&) = delete;

    ShareManager& share() { return *ShareManager::getInstance(); }
    HashManager& hasher() { return *HashManager::getInstance(); }
    SettingsManager& settings() { return *SettingsManager::getInstance(); }
    StartupLoader& startupLoader() { return loader; }
    int defaultProfile() { return settings().getInt(SettingsManager::DefaultShareProfile); }

    // Writes a file of the size below the shared files' directory; its content depends on the path.
    void writeFile(const std::string& relative, size_t size = 2048) const;
    std::string path(const std::string& relative) const { return files.file(relative); }
    // A root in the default profile, added as the web API would; waits for its first refresh.
    void addRoot(const std::string& relative, const std::string& virtualName);
    // A refresh of everything on the calling thread; its completion.
    Completion refreshBlocking(uint8_t type = REFRESH_ALL);
    // A refresh that leaves this many files to the hasher, and then their hashing, until the share
    // has taken every one in.
    void refreshAndHash(size_t newFiles);

    // Waits (a few seconds at most) for this many refreshes to have completed in all, and for the
    // queue to hold no refresh any more.
    bool waitForCompletions(size_t count);
    std::vector<Completion> completions();
    // Waits (a few seconds at most) until this many files have been hashed in all, each result
    // having reached the share.
    bool waitForHashed(size_t total);
    size_t hashedCount();
    // The texts of every log message so far.
    std::vector<std::string> logTexts();
    bool logged(const std::string& text);
    bool loggedStartingWith(const std::string& prefix);

    // The share's file at a real path, or null.
    const ShareManager::File* findFile(const std::string& realPath);

    TempConfigDirectory config;
    TempDirectory files;
    ScopedInstances<SettingsManager, LogManager, TimerManager, HashManager, ShareManager, ClientManager,
                    ConnectionManager, QueueManager>
        instances;
    LogRecorder log;

private:
    void on(ShareManagerListener::RefreshCompleted, const ShareRefreshTask& task, bool completed,
            const ShareRefreshStats& stats) noexcept override;
    void on(HashManagerListener::FileHashed, const std::string& path, const HashedFile& fileInfo) noexcept override;

    std::mutex cs;
    std::condition_variable changed;
    std::vector<Completion> completed;
    size_t hashed = 0;
    StartupLoader::ProgressFunction progress = [](float) {};
    StartupLoader::MessageFunction message = [](const std::string&, bool, bool) { return true; };
    StartupLoader loader{nullptr, progress, message};
};

} // namespace vesk::test

#endif
