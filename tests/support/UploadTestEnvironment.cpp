/*
 * Sets up an upload side that tests reach over real connections. The constructor gives the hub its
 * settings and starts listening; a test then shares files and calls connectAdc, which registers
 * the token and plays the peer's half of the handshake before handing over the requester. Failed
 * steps are recorded as gtest expectations, so the helpers carry on after one and the test sees it
 * as a failure.
 */
#include "support/UploadTestEnvironment.h"

#include <torvane/File.h>
#include <torvane/HashManager.h>
#include <torvane/QueueManager.h>
#include <torvane/ShareManager.h>

#include <gtest/gtest.h>

namespace vesk::test {

UploadTestEnvironment::UploadTestEnvironment() {
    // A hub that never connects takes its settings, the share profile among them, only when asked.
    hub.client()->reloadSettings(false);
    // Port 0 has the system pick a free port, so it is set before listen(); connectAdc asks the
    // connection manager which port that became.
    settings().setInt(SettingsManager::InPort, 0);
    settings().setInt(SettingsManager::TLSPort, 0);
    uploads().setFreeSlotMatcher();
    connections().listen();
}

UploadTestEnvironment::~UploadTestEnvironment() { connections().shutdown(); }

void UploadTestEnvironment::shareFiles(const std::vector<std::pair<std::string, size_t>>& files) {
    for (const auto& [relative, size] : files)
        disk.writeFile("Share/" + relative, size);
    disk.addRoot("Share/", "Share");
    EXPECT_TRUE(disk.waitForHashed(files.size()));
}

std::string UploadTestEnvironment::contentOf(const std::string& relative) const {
    return File(disk.path("Share/" + relative), File::READ, 0).read();
}

std::string UploadTestEnvironment::queuePartlyDownloaded(const TTHValue& tth, int64_t size, int64_t downloaded) {
    auto& queue = *QueueManager::getInstance();
    queue.loadQueue(disk.startupLoader());
    BundleAddData data("Partial", Priority::DEFAULT, 0);
    BundleFileAddDataList files = {{"part.bin", tth, size}};
    std::string error;
    EXPECT_TRUE(queue.createDirectoryBundleHooked(
        {disk.path("Downloads/"), HintedUser(peer->getUser(), hub.client()->getHubUrl()), nullptr}, data, files, error))
        << error;
    const auto file = queue.findFile(disk.path("Downloads/Partial/part.bin"));
    if (!file)
        return {};
    // The temporary file is filled before the segment is recorded as done, so the queue does not
    // claim bytes that the disk lacks. With downloaded = 3 the file holds "ppp" and the segment is
    // (0, 3).
    const std::string temp = file->resolveTempTarget();
    File::ensureDirectory(temp);
    const std::string chunk(static_cast<size_t>(downloaded), 'p');
    File(temp, File::WRITE, File::CREATE | File::TRUNCATE).write(chunk.data(), chunk.size());
    queue.addDoneSegment(file, Segment(0, downloaded));
    return temp;
}

std::string UploadTestEnvironment::tthOf(const std::string& relative) {
    const auto* file = disk.findFile(disk.path("Share/" + relative));
    return file ? file->tth.toBase32() : std::string();
}

std::unique_ptr<TransferRequester> UploadTestEnvironment::connectAdc(const OnlineUserPtr& user, const std::string& token,
                                                                     const std::string& features) {
    const std::string cid = user->getUser()->getCID().toBase32();
    // The CINF line below carries the same token and CID, so they are registered before the
    // connection is opened.
    connections().addExpectedAdcConnection(token, cid, hub.client()->getHubUrl());
    auto requester = std::make_unique<TransferRequester>('\n', connections().getPort());
    requester->send("CSUP ADBASE ADTIGR" + (features.empty() ? std::string() : " " + features));
    const auto sup = requester->readLine();
    EXPECT_TRUE(sup && sup->rfind("CSUP ", 0) == 0);
    requester->send("CINF ID" + cid + " TO" + token);
    const auto inf = requester->readLine();
    EXPECT_TRUE(inf && inf->rfind("CINF ", 0) == 0);
    return requester;
}

} // namespace vesk::test
