/*
 * Simulates downloads against the real queue manager without any network traffic. addBundle queues
 * files, take fetches a download for a newly made connection, and finishNext fills the temporary
 * file and returns the download as finished. File content is derived from the target path alone,
 * so the trees stored while queuing match the bytes written later.
 */
#include "support/QueueDownloadDriver.h"

#include "support/QueueTestEnvironment.h"
#include "support/TestUserConnection.h"

#include <torvane/File.h>
#include <torvane/HashManager.h>
#include <torvane/UserConnection.h>

#include <gtest/gtest.h>

namespace vesk::test {

std::vector<QueueItemPtr> QueueDownloadDriver::addBundle(const std::string& name,
                                                         const std::vector<std::string>& fileNames, int64_t size,
                                                         const std::vector<OnlineUserPtr>& sources) {
    BundleFileAddDataList files;
    for (const auto& fileName : fileNames) {
        TTHValue tth = makeTTH(static_cast<uint8_t>(nextSeed++));
        if (storeTrees) {
            const auto content = contentOf(target(name, fileName), size);
            // The tree is built from the very bytes finishNext will write, and its root replaces
            // the made-up TTH.
            TigerTree tree(TigerTree::getHashingBlockSize(size));
            tree.update(content.data(), content.size());
            tree.finalize();
            HashManager::getInstance()->storeTree(tree);
            tth = tree.getRoot();
        }
        files.push_back({fileName, tth, size, Priority::DEFAULT});
    }
    // The same bundle is queued once for each source, with a fresh copy of the list so that no
    // call can affect the next. Without sources nothing is queued.
    for (const auto& source : sources) {
        BundleAddData data(name, Priority::DEFAULT, 0);
        auto copy = files;
        std::string error;
        EXPECT_TRUE(queue().createDirectoryBundleHooked({directory, onHub(source), nullptr}, data, copy, error))
            << error;
    }
    std::vector<QueueItemPtr> queued;
    for (const auto& fileName : fileNames)
        queued.push_back(queue().findFile(target(name, fileName)));
    return queued;
}

Download* QueueDownloadDriver::take(const OnlineUserPtr& user, const std::string& token) {
    auto& connection = connections[token];
    // Using a token again destroys the connection held under it, so the download taken with that
    // token must have been handed back first.
    connection = makeUserConnection(onHub(user), token);
    std::string error;
    std::string newUrl;
    Download* download = queue().getDownload(*connection, {}, {hubUrl}, error, newUrl, SLOT_ANY);
    EXPECT_TRUE(download) << error;
    if (download)
        download->getTigerTree() = TigerTree(BLOCK);
    return download;
}

std::string QueueDownloadDriver::contentOf(const std::string& target, int64_t size) {
    std::string content(static_cast<size_t>(size), '\0');
    // Repeats the target path up to the size: "/d/a" with size 6 gives "/d/a/d". The target must
    // not be empty unless the size is 0.
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = target[i % target.size()];
    return content;
}

QueueItemPtr QueueDownloadDriver::finishNext(const OnlineUserPtr& user) {
    // Tokens count up from 1000, so each call gets a connection of its own; avoid such numbers
    // when calling take directly.
    auto* download = take(user, std::to_string(nextToken++));
    if (!download)
        return nullptr;
    auto file = queue().findFile(download->getPath());
    // Makes the download cover the whole file and marks all of its bytes as received, to agree
    // with what is written below.
    download->setSegment(Segment(0, file->getSize()));
    download->addPos(file->getSize(), file->getSize());
    File::ensureDirectory(download->getTempTarget());
    const auto content = contentOf(file->getTarget(), file->getSize());
    // The unnamed File is destroyed at the end of this statement, so the file is closed before the
    // queue gets the download back.
    File(download->getTempTarget(), File::WRITE, File::CREATE | File::TRUNCATE).write(content.data(), content.size());
    queue().putDownload(download, true, false, false);
    return file;
}

} // namespace vesk::test
