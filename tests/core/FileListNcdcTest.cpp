/*
 * Runs the client's list, queue, download and view managers against a real ncdc process, once
 * through uhub and once through an NMDC relay hub. Each case starts the managers, joins the hub,
 * has ncdc hash and list its files, and only then lets ncdc join, so that the peer's list is
 * complete before it can be asked for. Results arrive from other threads and processes, so the
 * cases poll for them: passTimeUntil moves the client's clock on, waitRealTime only waits.
 * stopManagers ends a case while the fixture's browser still exists.
 */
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
#include "support/RelayNmdcHub.h"
#include "support/TempDirectory.h"
#include "support/UhubProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vesk {
namespace {

// Opens listings as the daemon does, and tells when the first load has finished.
class Browser : public DirectoryListingManagerListener, public DirectoryListingListener {
public:
    // Set in the LoadingFinished callback and polled by the test, which may be on different
    // threads. Nothing clears it, so it stands for the first load only.
    std::atomic<bool> loaded{false};

    void on(OpenListing, const ListingPtr& listing, const std::string& directory, const std::string& xml) noexcept override {
        // Listening has to begin before the load is queued, or LoadingFinished could pass unheard.
        // A partial list is loaded from the XML in the event; for a full list only the directory
        // is handed on.
        listing->addListener(this);
        if (listing->getPartial())
            listing->addPartialListLoadTask(xml, directory, false);
        else
            listing->addFullListTask(directory);
    }
    void on(LoadingFinished, int64_t, const std::string&, DirectoryLoadType) noexcept override { loaded = true; }
};

// A real ncdc's full list fetched through a real hub: browsed, directories of it downloaded and a
// file of it viewed.
class FileListNcdcTest : public ::testing::Test {
protected:
    static bool available() {
        return test::NcdcProcess::available() && test::UhubProcess::available() &&
               test::ChildProcess::available("rhash");
    }

    void startManagers() {
        HashManager::getInstance()->startHashing(loader);
        QueueManager::getInstance()->loadQueue(loader);
        // Must be in place before a list is opened: the browser's OpenListing handler is what
        // queues the load that the browsing case waits for.
        DirectoryListingManager::getInstance()->addListener(&browser);
    }

    void stopManagers() {
        // browser is declared after managers and so destroyed before them; it has to be
        // deregistered while it still exists.
        DirectoryListingManager::getInstance()->removeListener(&browser);
        ConnectionManager::getInstance()->shutdown();
        HashManager::getInstance()->shutdownHashing();
    }

    // ncdc shares the files and has written its list of them; it joins no hub yet.
    void shareWithNcdc(const std::vector<std::pair<std::string, std::string>>& contents) {
        for (const auto& [relative, content] : contents)
            files.write("shared/" + relative, content);
        // Its list holds only hashed files, and it writes the list on its own timer after hashing.
        ASSERT_EQ("", ncdc.activateAndShare("ncdcpeer", files.path() + "shared", contents.size()));
        // Takes the name after the last slash: in Album/Disc/two.bin that slash is at 10, leaving
        // two.bin. With no slash rfind gives npos, and npos + 1 is 0, the whole name.
        const auto last = contents.back().first.substr(contents.back().first.rfind('/') + 1);
        // The pipeline's status is grep's, 0 once the name is in the list; bzip2's complaints
        // before the file exists are dropped. The last entry needs a name without a single quote
        // and without characters that XML escapes: one & only.bin would not be found as it is
        // spelled here.
        const auto ownList = "bzip2 -dc " + ncdc.file("files.xml.bz2") + " 2>/dev/null | grep -qF '" + last + "'";
        ASSERT_TRUE(waitRealTime([&] { return std::system(ownList.c_str()) == 0; })) << ncdc.log();
    }

    void expectDownloaded(const std::string& path, const std::string& content) {
        ASSERT_TRUE(passTimeUntil([&] { return File::getSize(path) == static_cast<int64_t>(content.size()); }))
            << path << "\n" << ncdc.log();
        // Compared inside EXPECT_TRUE so that a mismatch prints the path and not up to 150,001
        // bytes of content.
        EXPECT_TRUE(File(path, File::READ, 0).read() == content) << path;
    }

    bool passTimeUntil(const std::function<bool()>& condition) {
        // The connection manager makes its attempts on the second tick; a peer answers in real time.
        for (int second = 0; second < 120; ++second) {
            if (condition())
                return true;
            // Each round moves the client's clock by a second and waits a quarter of one in
            // reality, so 120 rounds are two minutes for the client and about 30 seconds for the
            // peer.
            env.passTime(std::chrono::milliseconds(1000));
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        return condition();
    }

    static bool waitRealTime(const std::function<bool()>& condition) {
        // Leaves the client's clock alone, for work that ncdc does on its own timers. The
        // condition is evaluated again for the result, so it has to bear being repeated.
        for (int second = 0; second < 120 && !condition(); ++second)
            std::this_thread::sleep_for(std::chrono::seconds(1));
        return condition();
    }

    // Members are destroyed in reverse order: hubEvents outlives env, whose connect calls are
    // given it, and managers go before env.
    test::HubEvents hubEvents;
    test::HubClientEnvironment env;
    test::ScopedInstances<HashManager, DownloadManager, DirectoryListingManager, ViewFileManager> managers;
    StartupLoader::ProgressFunction progress = [](float) {};
    StartupLoader::MessageFunction message = [](const std::string&, bool, bool) { return true; };
    StartupLoader loader{nullptr, progress, message};
    Browser browser;
    test::NcdcProcess ncdc;
    test::TempDirectory files;
};

TEST_F(FileListNcdcTest, TheListIsBrowsedAndADirectoryAndAViewedFileAreDownloaded) {
    if (!available())
        GTEST_SKIP() << "ncdc, tmux, uhub or rhash is not installed";
    startManagers();
    // Port 0 lets the system choose a free port; it has to be set before listen opens the sockets.
    SettingsManager::getInstance()->setInt(SettingsManager::InPort, 0);
    SettingsManager::getInstance()->setInt(SettingsManager::TLSPort, 0);
    ConnectionManager::getInstance()->listen();
    test::UhubProcess uhub;
    const auto client = env.connect(uhub.url(), hubEvents);
    ASSERT_TRUE(hubEvents.waitFor(hubEvents.states, std::to_string(Client::STATE_NORMAL)));

    shareWithNcdc({{"Album/one.bin", std::string(70'000, 'a')},
                   {"notes.txt", "read me\n"},
                   {"Album/Disc/two.bin", std::string(3'000, 'b')}});
    const auto notesTth = test::rhashTth(files.path() + "shared/notes.txt");
    ncdc.command("/open testhub " + uhub.url());
    ASSERT_TRUE(hubEvents.waitFor(hubEvents.joins, "ncdcpeer")) << ncdc.screen();
    const auto peer = client->findUser(std::string("ncdcpeer"));
    ASSERT_TRUE(peer);
    const HintedUser user(peer->getUser(), client->getHubUrl());

    // Browsing the full list.
    auto* lists = DirectoryListingManager::getInstance();
    // Leads to OpenListing, where the browser queues the load, and then to LoadingFinished, which
    // sets the flag awaited below.
    const auto listing = lists->openRemoteFileList({user, nullptr, "/"}, QueueItem::FLAG_CLIENT_VIEW);
    ASSERT_TRUE(listing);
    ASSERT_TRUE(passTimeUntil([&] { return browser.loaded.load(); })) << ncdc.log();
    ASSERT_TRUE(test::eventually([&] { return listing->isLoaded(); }));
    {
        // The tree lock covers the use of the directories found, and the block releases it before
        // the managers are called again.
        RLock l(listing->getTreeLock());
        const auto album = listing->findDirectory("/ncdcshare/Album/");
        ASSERT_TRUE(album);
        // 73,000 bytes: the total takes in Disc below Album, but not notes.txt beside it.
        EXPECT_EQ(70'000 + 3'000, album->getTotalSize(false));
        ASSERT_TRUE(listing->findDirectory("/ncdcshare/Album/Disc/"));
    }

    // A directory of the open list, queued as a bundle and downloaded.
    const std::string target = env.config.path() + "Downloads/";
    const auto download = lists->addDirectoryDownloadHookedThrow({user, nullptr, "/ncdcshare/Album/"}, "Album", target,
                                                                  Priority::DEFAULT, DirectoryDownload::ERROR_LOG);
    // The client's clock need not move here: the list is already loaded, so the directory is
    // resolved without a new connection.
    ASSERT_TRUE(test::eventually([&] { return download->getState() != DirectoryDownload::STATE_PENDING; }));
    ASSERT_EQ(DirectoryDownload::STATE_QUEUED, download->getState()) << download->getError();
    expectDownloaded(target + "Album/one.bin", std::string(70'000, 'a'));
    expectDownloaded(target + "Album/Disc/two.bin", std::string(3'000, 'b'));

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
    // A copy, because the path is still needed after viewed has been reset.
    const auto path = viewed->getPath();
    EXPECT_EQ("read me\n", File(path, File::READ, 0).read());
    // Drops the manager's entry while viewed still holds the file, so the content is expected to
    // be gone only after the reset below.
    EXPECT_TRUE(views->removeFile(data.tth));
    EXPECT_FALSE(views->getFile(data.tth));
    // The last holder lets it go here.
    viewed.reset();
    EXPECT_FALSE(Util::fileExists(path));

    EXPECT_TRUE(lists->removeList(user.user));
    stopManagers();
}

// Over NMDC a user has only a full list: directories queued before any list of the user is here
// (as from a search result) wait for one list, then become bundles of their files.
TEST_F(FileListNcdcTest, DirectoriesOfAnNmdcUserQueuedBeforeItsListAreDownloaded) {
    if (!available())
        GTEST_SKIP() << "ncdc, tmux, uhub or rhash is not installed";
    startManagers();
    // We stay passive: ncdc, active, connects to us when asked through the hub.
    SettingsManager::getInstance()->setInt(SettingsManager::IncomingConnections, 2);
    test::RelayNmdcHub hub;
    const auto client = env.connect<NmdcHub>(hub.url(), hubEvents);
    ASSERT_TRUE(hubEvents.waitFor(hubEvents.states, std::to_string(Client::STATE_NORMAL))) << hub.transcript();

    const auto one = std::string(70'000, 'a');
    const auto two = std::string(3'000, 'b');
    const auto three = std::string(150'001, 'c');
    // The ampersand has to come through the list's XML and the é through its encoding, so that
    // both files get their plain names on disk.
    shareWithNcdc({{"Album/one & only.bin", one}, {"Other/three.bin", three}, {"Album/Disc/two \u00e9.bin", two}});
    ncdc.command("/open testhub " + hub.url() + "/");
    ASSERT_TRUE(hub.waitForUser("ncdcpeer")) << hub.transcript() << ncdc.screen();
    ASSERT_TRUE(hubEvents.waitFor(hubEvents.joins, "ncdcpeer")) << hub.transcript();
    const auto peer = client->findUser(std::string("ncdcpeer"));
    ASSERT_TRUE(peer);
    const HintedUser user(peer->getUser(), client->getHubUrl());
    // The premise of this case: an ADC user could be asked for partial lists, and the count of
    // full lists at the end would then prove nothing.
    ASSERT_TRUE(user.user->isSet(User::NMDC));

    auto* lists = DirectoryListingManager::getInstance();
    const std::string target = env.config.path() + "Downloads/";
    const auto album = lists->addDirectoryDownloadHookedThrow({user, nullptr, "/ncdcshare/Album/"}, "Album", target,
                                                               Priority::DEFAULT, DirectoryDownload::ERROR_LOG);
    const auto other = lists->addDirectoryDownloadHookedThrow({user, nullptr, "/ncdcshare/Other/"}, "Other", target,
                                                               Priority::DEFAULT, DirectoryDownload::ERROR_LOG);
    // Gone is not in the share, which only the list can tell, so this request is accepted now and
    // fails later.
    const auto missing = lists->addDirectoryDownloadHookedThrow({user, nullptr, "/ncdcshare/Gone/"}, "Gone", target,
                                                                 Priority::DEFAULT, DirectoryDownload::ERROR_LOG);
    // Unlike in the case above, the list has yet to be fetched, so the client's clock must move
    // for the connection to be made.
    ASSERT_TRUE(passTimeUntil([&] { return !album->isPending() && !other->isPending() && !missing->isPending(); }))
        << hub.transcript() << ncdc.log();
    ASSERT_EQ(DirectoryDownload::STATE_QUEUED, album->getState()) << album->getError();
    ASSERT_EQ(DirectoryDownload::STATE_QUEUED, other->getState()) << other->getError();
    EXPECT_EQ(DirectoryDownload::STATE_FAILED, missing->getState());
    EXPECT_EQ("Filelist directory not found", missing->getError());

    expectDownloaded(target + "Album/one & only.bin", one);
    expectDownloaded(target + "Album/Disc/two \u00e9.bin", two);
    expectDownloaded(target + "Other/three.bin", three);
    // One full list served the three directories.
    EXPECT_EQ(1u, ncdc.countInLog("$ADCGET file files.xml.bz2")) << ncdc.log();
    stopManagers();
}

} // namespace
} // namespace vesk
