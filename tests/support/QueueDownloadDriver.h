#ifndef TORVANE_TESTS_QUEUEDOWNLOADDRIVER_H
#define TORVANE_TESTS_QUEUEDOWNLOADDRIVER_H

#include <torvane/Download.h>
#include <torvane/OnlineUser.h>
#include <torvane/QueueManager.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::test {

// Plays the transfers' part for the download queue: queues bundles from online users, takes the
// downloads the queue hands out to their connections and hands them back. The queue manager must
// outlive it.
class QueueDownloadDriver {
public:
    static constexpr int64_t BLOCK = 64 * 1024;

    QueueDownloadDriver(std::string downloadDirectory, std::string hubUrl)
        : directory(std::move(downloadDirectory)), hubUrl(std::move(hubUrl)) {}

    QueueManager& queue() { return *QueueManager::getInstance(); }
    HintedUser onHub(const OnlineUserPtr& user) const { return HintedUser(user->getUser(), hubUrl); }
    std::string target(const std::string& bundle, const std::string& name) const {
        return directory + bundle + "/" + name;
    }

    // One directory bundle of the files, each of the size, with every user as a source.
    std::vector<QueueItemPtr> addBundle(const std::string& name, const std::vector<std::string>& fileNames,
                                        int64_t size, const std::vector<OnlineUserPtr>& sources);
    // The download the queue hands to the user's connection with the token, checked by blocks;
    // null (and a test failure) when there is none.
    Download* take(const OnlineUserPtr& user, const std::string& token);
    // Takes the next download from the user, writes the whole file to its temporary file and hands
    // it back finished; the file it was for, null (and a test failure) when there was none.
    QueueItemPtr finishNext(const OnlineUserPtr& user);

private:
    std::string directory;
    std::string hubUrl;
    int nextSeed = 1;
    int nextToken = 1000;
};

} // namespace vesk::test

#endif
