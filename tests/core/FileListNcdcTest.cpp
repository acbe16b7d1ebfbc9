#include <torvane/DirectoryListing.h>
#include <torvane/DirectoryListingManager.h>
#include <torvane/DownloadManager.h>
#include <torvane/File.h>
#include <torvane/HashManager.h>
#include <torvane/QueueManager.h>
#include <torvane/StartupLoader.h>
#include <torvane/ViewFileManager.h>

#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/HubClientEnvironment.h"
#include "support/NcdcProcess.h"
#include "support/TempDirectory.h"
#include "support/UhubProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace vesk {
namespace {

// Opens listings as the daemon does, and tells when the first load has finished.
class Browser : public DirectoryListingManagerListener, public DirectoryListingListener {
public:
    std::atomic<bool> loaded{false};

    void on(OpenListing, const ListingPtr& listing, const std::string& directory, const std::string& xml) noexcept override {
        listing->addListener(this);
        if (listing->getPartial())
            listing->addPartialListLoadTask(xml, directory, false);
        else
            listing->addFullListTask(directory);
    }
    void on(LoadingFinished, int64_t, const std::string&, DirectoryLoadType) noexcept override { loaded = true; }
};

// A real ncdc's full list fetched through a real uhub, browsed, a directory of it downloaded and
// a file of it viewed.
class FileListNcdcTest : public ::testing::Test {
protected:
    bool passTimeUntil(const std::function<bool()>& condition) {
        // The connection manager makes its attempts on the second tick; a peer answers in real time.
        for (int second = 0; second < 120; ++second) {
            if (condition())
                return true;
            env.passTime(std::chrono::milliseconds(1000));
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        return condition();
    }

    static bool waitRealTime(const std::function<bool()>& condition) {
        for (int second = 0; second < 120 && !condition(); ++second)
            std::this_thread::sleep_for(std::chrono::seconds(1));
        return condition();
    }

    test::HubEvents hubEvents;
    test::HubClientEnvironment env;
};

TEST_F(FileListNcdcTest, TheListIsBrowsedAndADirectoryAndAViewedFileAreDownloaded) {
    if (!test::NcdcProcess::available() || !test::UhubProcess::available() ||
        !test::ChildProcess::available("rhash"))
        GTEST_SKIP() << "ncdc, tmux, uhub or rhash is not installed";
    test::ScopedInstances<HashManager, DownloadManager, DirectoryListingManager, ViewFileManager> managers;
    StartupLoader::ProgressFunction progress = [](float) {};
    StartupLoader::MessageFunction message = [](const std::string&, bool, bool) { return true; };
    StartupLoader loader(nullptr, progress, message);
    HashManager::getInstance()->startHashing(loader);
    QueueManager::getInstance()->loadQueue(loader);
    Browser browser;
    DirectoryListingManager::getInstance()->addListener(&browser);

    SettingsManager::getInstance()->setInt(SettingsManager::InPort, 0);
    SettingsManager::getInstance()->setInt(SettingsManager::TLSPort, 0);
    ConnectionManager::getInstance()->listen();
    test::UhubProcess uhub;
    const auto client = env.connect(uhub.url(), hubEvents);
    ASSERT_TRUE(hubEvents.waitFor(hubEvents.states, std::to_string(Client::STATE_NORMAL)));

    test::NcdcProcess ncdc;
    test::TempDirectory files;
    files.write("shared/Album/one.bin", std::string(70'000, 'a'));
    files.write("shared/Album/Disc/two.bin", std::string(3'000, 'b'));
    files.write("shared/notes.txt", "read me\n");
    const auto notesTth = test::rhashTth(files.path() + "shared/notes.txt");
    ASSERT_TRUE(ncdc.activate("ncdcpeer")) << ncdc.screen();
    ncdc.command("/set tls_policy disabled");
    ncdc.command("/share ncdcshare " + files.path() + "shared");
    // Its list holds only hashed files, and it writes the list on its own timer after hashing.
    ASSERT_TRUE(ncdc.waitForLogCount("Completed hashing", 3)) << ncdc.log();
    const auto ownList = "bzip2 -dc " + ncdc.file("files.xml.bz2") + " 2>/dev/null | grep -q two.bin";
    ASSERT_TRUE(waitRealTime([&] { return std::system(ownList.c_str()) == 0; })) << ncdc.log();
    ncdc.command("/open testhub " + uhub.url());
    ASSERT_TRUE(hubEvents.waitFor(hubEvents.joins, "ncdcpeer")) << ncdc.screen();
    const auto peer = client->findUser(std::string("ncdcpeer"));
    ASSERT_TRUE(peer);
    const HintedUser user(peer->getUser(), client->getHubUrl());

    // Browsing the full list.
    auto* lists = DirectoryListingManager::getInstance();
    const auto listing = lists->openRemoteFileList({user, nullptr, "/"}, QueueItem::FLAG_CLIENT_VIEW);
    ASSERT_TRUE(listing);
    ASSERT_TRUE(passTimeUntil([&] { return browser.loaded.load(); })) << ncdc.log();
    ASSERT_TRUE(test::eventually([&] { return listing->isLoaded(); }));
    {
        RLock l(listing->getTreeLock());
        const auto album = listing->findDirectory("/ncdcshare/Album/");
        ASSERT_TRUE(album);
        EXPECT_EQ(70'000 + 3'000, album->getTotalSize(false));
        ASSERT_TRUE(listing->findDirectory("/ncdcshare/Album/Disc/"));
    }

    // A directory of the open list, queued as a bundle and downloaded.
    const std::string target = env.config.path() + "Downloads/";
    const auto download = lists->addDirectoryDownloadHookedThrow({user, nullptr, "/ncdcshare/Album/"}, "Album", target,
                                                                  Priority::DEFAULT, DirectoryDownload::ERROR_LOG);
    ASSERT_TRUE(test::eventually([&] { return download->getState() != DirectoryDownload::STATE_PENDING; }));
    ASSERT_EQ(DirectoryDownload::STATE_QUEUED, download->getState()) << download->getError();
    const auto one = target + "Album/one.bin";
    const auto two = target + "Album/Disc/two.bin";
    ASSERT_TRUE(passTimeUntil([&] { return Util::fileExists(one) && Util::fileExists(two); })) << ncdc.log();
    EXPECT_TRUE(File(one, File::READ, 0).read() == std::string(70'000, 'a'));
    EXPECT_TRUE(File(two, File::READ, 0).read() == std::string(3'000, 'b'));

    // A viewed file: downloaded for viewing, and its content deleted with it.
    auto* views = ViewFileManager::getInstance();
    ViewedFileAddData data;
    data.fileName = "notes.txt";
    data.tth = TTHValue(notesTth);
    data.size = 8;
    data.user = user;
    data.isText = true;
    auto viewed = views->addUserFile(data);
    ASSERT_TRUE(viewed);
    ASSERT_TRUE(passTimeUntil([&] { return viewed->isDownloaded(); })) << ncdc.log();
    const auto path = viewed->getPath();
    EXPECT_EQ("read me\n", File(path, File::READ, 0).read());
    EXPECT_TRUE(views->removeFile(data.tth));
    EXPECT_FALSE(views->getFile(data.tth));
    // The last holder lets it go here.
    viewed.reset();
    EXPECT_FALSE(Util::fileExists(path));

    EXPECT_TRUE(lists->removeList(user.user));
    DirectoryListingManager::getInstance()->removeListener(&browser);
    ConnectionManager::getInstance()->shutdown();
    HashManager::getInstance()->shutdownHashing();
}

} // namespace
} // namespace vesk
