#include "support/QueueDownloadDriver.h"

#include "support/QueueTestEnvironment.h"

#include <torvane/File.h>
#include <torvane/UserConnection.h>

#include <gtest/gtest.h>

namespace vesk::test {

std::vector<QueueItemPtr> QueueDownloadDriver::addBundle(const std::string& name,
                                                         const std::vector<std::string>& fileNames, int64_t size,
                                                         const std::vector<OnlineUserPtr>& sources) {
    BundleFileAddDataList files;
    for (const auto& fileName : fileNames)
        files.push_back({fileName, makeTTH(static_cast<uint8_t>(nextSeed++)), size, Priority::DEFAULT});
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
    UserConnection connection(onHub(user), token);
    std::string error;
    std::string newUrl;
    Download* download = queue().getDownload(connection, {}, {hubUrl}, error, newUrl, SLOT_ANY);
    EXPECT_TRUE(download) << error;
    if (download)
        download->getTigerTree() = TigerTree(BLOCK);
    return download;
}

QueueItemPtr QueueDownloadDriver::finishNext(const OnlineUserPtr& user) {
    auto* download = take(user, std::to_string(nextToken++));
    if (!download)
        return nullptr;
    auto file = queue().findFile(download->getPath());
    download->setSegment(Segment(0, file->getSize()));
    download->setPos(file->getSize());
    File::ensureDirectory(download->getTempTarget());
    File(download->getTempTarget(), File::WRITE, File::CREATE | File::TRUNCATE)
        .write(std::string(static_cast<size_t>(file->getSize()), 'x').data(), static_cast<size_t>(file->getSize()));
    queue().putDownload(download, true, false, false);
    return file;
}

} // namespace vesk::test
