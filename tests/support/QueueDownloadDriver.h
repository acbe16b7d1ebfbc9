#ifndef TORVANE_TESTS_QUEUEDOWNLOADDRIVER_H
#define TORVANE_TESTS_QUEUEDOWNLOADDRIVER_H

#include <torvane/Download.h>
#include <torvane/OnlineUser.h>
#include <torvane/QueueManager.h>

#include <torvane/UserConnection.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vesk::test {

// Plays the transfers' part for the download queue: queues bundles from online users, takes the
// downloads the queue hands out to their connections and hands them back. The queue manager (and
// the hash manager, when trees are stored) must outlive it, and it must outlive the downloads.
class QueueDownloadDriver {
public:
    static constexpr int64_t BLOCK = 64 * 1024;

    // With storeTrees, files are queued with the TTH of the content they are given and their trees
    // are stored in the hash database, as a tree download would; otherwise their TTHs are made up.
    QueueDownloadDriver(std::string downloadDirectory, std::string hubUrl, bool storeTrees = false)
        : directory(std::move(downloadDirectory)), hubUrl(std::move(hubUrl)), storeTrees(storeTrees) {}

    // What a file of the name and size holds once downloaded.
    static std::string contentOf(const std::string& target, int64_t size);

    QueueManager& queue() { return *QueueManager::getInstance(); }
    HintedUser onHub(const OnlineUserPtr& user) const { return HintedUser(user->getUser(), hubUrl); }
    std::string target(const std::string& bundle, const std::string& name) const {
        return directory + bundle + "/" + name;
    }

    // One directory bundle of the files, each of the size, with every user as a source.
    std::vector<QueueItemPtr> addBundle(const std::string& name, const std::vector<std::string>& fileNames,
                                        int64_t size, const std::vector<OnlineUserPtr>& sources);
    // The download the queue hands to the user's connection with the token, checked by blocks;
    // null (and a test failure) when there is none. The driver keeps the connection.
    Download* take(const OnlineUserPtr& user, const std::string& token);
    // Takes the next download from the user, writes the whole file to its temporary file and hands
    // it back finished; the file it was for, null (and a test failure) when there was none.
    QueueItemPtr finishNext(const OnlineUserPtr& user);

private:
    std::string directory;
    std::string hubUrl;
    bool storeTrees;
    int nextSeed = 1;
    int nextToken = 1000;
    // A download needs its connection for as long as it lives.
    std::map<std::string, std::unique_ptr<UserConnection>> connections;
};

} // namespace vesk::test

#endif
