#include <torvane/Bundle.h>
#include <torvane/ConnectionManager.h>
#include <torvane/DownloadManager.h>
#include <torvane/File.h>
#include <torvane/QueueManager.h>
#include <torvane/SearchManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/TimerManager.h>
#include <torvane/Util.h>

#include "support/AperiodicContent.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/HubClientEnvironment.h"
#include "support/NcdcProcess.h"
#include "support/PeerDownload.h"
#include "support/ReceivedResults.h"
#include "support/TempDirectory.h"
#include "support/UhubProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace vesk {
namespace {

using namespace std::chrono_literals;
using S = SettingsManager;

// The queue against a real ncdc, active on 127.0.0.1, through a real uhub: ncdc shares one file
// under "ncdcshare/Rel/".
class QueueNcdcTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::NcdcProcess::available() || !test::UhubProcess::available() ||
            !test::ChildProcess::available("rhash"))
            GTEST_SKIP() << "ncdc, tmux, uhub or rhash is not installed";
        // Free ports: other tests listen at the same time.
        for (const auto port : {S::InPort, S::TLSPort, S::UDPPort})
            settings().setInt(port, 0);
        ConnectionManager::getInstance()->listen();
        SearchManager::getInstance()->listen();
        uhub = std::make_unique<test::UhubProcess>();
        client = env.connect(uhub->url(), hubEvents);
        ASSERT_TRUE(hubEvents.waitFor(hubEvents.states, std::to_string(Client::STATE_NORMAL)));
        ncdc = std::make_unique<test::NcdcProcess>();
    }

    // Shares the content, waits for its hash and lets ncdc join.
    void shareAndJoin(const std::string& content, const std::string& uploadRate = {}) {
        files.write("shared/Rel/payload.bin", content);
        const auto hashed = test::rhashTth(files.path() + "shared/Rel/payload.bin");
        ASSERT_EQ(39u, hashed.size()) << hashed;
        tth = TTHValue(hashed).toBase32();
        ASSERT_EQ("", ncdc->activateAndShare("ncdcpeer", files.path() + "shared"));
        if (!uploadRate.empty())
            ncdc->command("/set upload_rate " + uploadRate);
        ncdc->command("/open testhub " + uhub->url());
        ASSERT_TRUE(hubEvents.waitFor(hubEvents.joins, "ncdcpeer")) << ncdc->screen();
        const auto peer = client->findUser(std::string("ncdcpeer"));
        ASSERT_TRUE(peer);
        user = HintedUser(peer->getUser(), client->getHubUrl());
    }

    // The connection manager connects on the second tick; the peer answers in real time.
    bool passTimeUntil(const std::function<bool()>& condition, int seconds = 120) {
        for (int second = 0; second < seconds; ++second) {
            if (condition())
                return true;
            env.passTime(1000ms);
            std::this_thread::sleep_for(250ms);
        }
        return condition();
    }
    static bool waitRealTime(const std::function<bool()>& condition) {
        for (int second = 0; second < 150 && !condition(); ++second)
            std::this_thread::sleep_for(1s);
        return condition();
    }

    static S& settings() { return *S::getInstance(); }
    static QueueManager& queue() { return *QueueManager::getInstance(); }
    std::string downloads() const { return env.config.path() + "Downloads/"; }
    // A download of the bundle runs and has written to the file (the tree comes first).
    static bool running(const BundlePtr& bundle, const std::string& temp) {
        return DownloadManager::getInstance()->getBundleDownloadCount(bundle) > 0 && File::getSize(temp) > 0;
    }
    static bool anyRunning(const BundlePtr& bundle) {
        return DownloadManager::getInstance()->getBundleDownloadCount(bundle) > 0;
    }

    test::HubEvents hubEvents;
    test::HubClientEnvironment env;
    test::PeerDownload transfers{env};
    std::unique_ptr<test::UhubProcess> uhub;
    std::shared_ptr<AdcHub> client;
    std::unique_ptr<test::NcdcProcess> ncdc;
    test::TempDirectory files;
    std::string tth;
    HintedUser user;
};

TEST_F(QueueNcdcTest, TheAlternateSearchMakesNcdcTheSourceOfAQueuedFileAndItsListLandsInFileLists) {
    // Its last tree block is partial: 300 full KiB and 1,023 bytes.
    const auto content = test::aperiodicContent(300 * 1024 + 1023);
    ASSERT_NO_FATAL_FAILURE(shareAndJoin(content));
    test::ReceivedResults results;

    BundleFileAddData data("payload.bin", TTHValue(tth), static_cast<int64_t>(content.size()));
    ASSERT_TRUE(queue().createFileBundleHooked({downloads(), HintedUser(), nullptr}, data).bundle);
    const auto target = downloads() + "payload.bin";
    const auto file = queue().findFile(target);
    ASSERT_TRUE(file && file->getSources().empty());

    // A new bundle is searched 10 s after its addition; the hub's queue then sends the search.
    ASSERT_TRUE(passTimeUntil([&] { return ncdc->countInLog("/qa TR" + tth) > 0; }, 60)) << ncdc->log();
    SearchResultList arrived;
    ASSERT_TRUE(test::eventually([&] {
        for (auto& result : results.take())
            arrived.push_back(result);
        return !arrived.empty();
    })) << ncdc->log();
    EXPECT_EQ(TTHValue(tth), arrived.front()->getTTH());
    // Collected for 2000 ms before it is matched. The clock stood still since the search left, and
    // the queue may take the result up a moment after this test has seen it.
    // The matching runs on the queue's task thread: its sources are read under the queue's lock.
    // ncdc is the only other user on the hub.
    const auto hasSource = [&] { return queue().getSourceCount(file).second == 1; };
    env.passTime(1999ms);
    EXPECT_FALSE(hasSource());
    EXPECT_TRUE(passTimeUntil(hasSource, 2)) << ncdc->log();

    ASSERT_TRUE(passTimeUntil([&] { return Util::fileExists(target); })) << ncdc->log();
    EXPECT_TRUE(File(target, File::READ, 0).read() == content);

    // A full list of ncdc's, byte for byte as ncdc wrote it; it writes the list on its own timer
    // after hashing.
    const auto listed = "bzip2 -dc " + ncdc->file("files.xml.bz2") + " 2>/dev/null | grep -q " + tth;
    ASSERT_TRUE(waitRealTime([&] { return std::system(listed.c_str()) == 0; })) << ncdc->log();
    const auto list = queue().addList({user, nullptr, "/"}, 0, nullptr);
    const auto listFile = Util::getPath(Util::FileLists) + "ncdcpeer." + user.user->getCID().toBase32() + ".xml.bz2";
    EXPECT_EQ(Util::getFilePath(listFile), Util::getFilePath(list->getTarget()));
    ASSERT_TRUE(passTimeUntil([&] { return !queue().findFile(list->getTarget()) && Util::fileExists(listFile); }))
        << ncdc->log();
    EXPECT_TRUE(File(listFile, File::READ, 0).read() == File(ncdc->file("files.xml.bz2"), File::READ, 0).read());
}

// ncdc sends slowly, so the download is caught while it runs.
TEST_F(QueueNcdcTest, PausingByForceAndRemovingDisconnectARunningDownload) {
    const auto content = test::aperiodicContent(4 * 1024 * 1024);
    ASSERT_NO_FATAL_FAILURE(shareAndJoin(content, "32K"));

    BundleFileAddData data("payload.bin", TTHValue(tth), static_cast<int64_t>(content.size()));
    const auto bundle = queue().createFileBundleHooked({downloads(), user, nullptr}, data).bundle;
    ASSERT_TRUE(bundle);
    const auto file = queue().findFile(downloads() + "payload.bin");
    ASSERT_TRUE(file);
    const auto temp = file->resolveTempTarget();
    ASSERT_TRUE(passTimeUntil([&] { return running(bundle, temp); })) << ncdc->log();

    // A plain pause lets the running download go on.
    queue().setBundlePriority(bundle, Priority::PAUSED, false, 0);
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(anyRunning(bundle));
    queue().setBundlePriority(bundle, Priority::PAUSED_FORCE, false, 0);
    EXPECT_TRUE(test::eventually([&] { return !anyRunning(bundle); })) << ncdc->log();
    EXPECT_FALSE(file->isDownloaded());

    // Back to normal, it is asked for again; removed, its connection goes and so does its temporary file.
    queue().setBundlePriority(bundle, Priority::NORMAL, false, 0);
    ASSERT_TRUE(passTimeUntil([&] { return anyRunning(bundle); })) << ncdc->log();
    queue().removeFile(file, false);
    EXPECT_FALSE(queue().findFile(file->getTarget()));
    EXPECT_TRUE(test::eventually([&] { return DownloadManager::getInstance()->getDownloadCount() == 0; })) << ncdc->log();
    EXPECT_TRUE(test::eventually([&] { return !Util::fileExists(temp); })) << temp;
}

} // namespace
} // namespace vesk
