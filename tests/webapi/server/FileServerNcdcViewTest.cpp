#include "webapi/api/ApiTestEnvironment.h"

#include "support/AperiodicContent.h"
#include "support/Eventually.h"
#include "support/HttpTestClient.h"
#include "support/HubClientManagers.h"
#include "support/NcdcProcess.h"
#include "support/ScopedInstances.h"
#include "support/TempDirectory.h"
#include "support/TrafficRecorder.h"
#include "support/TestTimerClock.h"
#include "support/UhubProcess.h"

#include <torvane/BufferedSocket.h>
#include <torvane/Client.h>
#include <torvane/ClientManager.h>
#include <torvane/ConnectionManager.h>
#include <torvane/DebugManager.h>
#include <torvane/DirectoryListingManager.h>
#include <torvane/DownloadManager.h>
#include <torvane/HashManager.h>
#include <torvane/MerkleTree.h>
#include <torvane/OnlineUser.h>
#include <torvane/QueueManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/StartupLoader.h>
#include <torvane/TimerManager.h>
#include <torvane/ViewFileManager.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

using webserver::test::ApiTestEnvironment;

namespace {

// Our side of the client connections, for a failure's message: ncdc's log shows only its own.
std::string clientTrace(const vesk::test::TrafficRecorder& traffic) {
    std::string trace;
    for (const auto& report : traffic.reports())
        if (report.kind == vesk::DebugManagerListener::KIND_CLIENT)
            trace += (report.direction == vesk::DebugManagerListener::INCOMING ? "<< " : ">> ") + report.address + " " +
                     report.text + "\n";
    return trace;
}

// A file of a real ncdc, fetched through a real uhub as a viewed file, then served at "/view/<TTH>"
// by the real web server from the viewed file's own path.
class FileServerNcdcViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        vesk::SettingsManager::getInstance()->setStr(vesk::SettingsManager::Nick, "torvane");
        vesk::HashManager::getInstance()->startHashing(loader);
        vesk::QueueManager::getInstance()->loadQueue(loader);
        env.addUser("viewer", "secret", {"view_file_view"});
    }

    void TearDown() override {
        EXPECT_TRUE(env.endAllSessions());
        vesk::ConnectionManager::getInstance()->shutdown();
        vesk::HashManager::getInstance()->shutdownHashing();
        static_cast<void>(vesk::test::eventually([this] { return vesk::BufferedSocket::liveCount <= liveSocketsBefore; }));
    }

    ApiTestEnvironment env;
    vesk::test::TempDirectory config;
    vesk::test::TestTimerClock clock;
    vesk::test::HubClientManagers managers;
    vesk::test::ScopedInstances<vesk::HashManager, vesk::DownloadManager, vesk::DirectoryListingManager,
                                vesk::ViewFileManager, vesk::DebugManager>
        viewing;
    vesk::test::TrafficRecorder traffic;
    vesk::StartupLoader::ProgressFunction progress = [](float) {};
    vesk::StartupLoader::MessageFunction message = [](const std::string&, bool, bool) { return true; };
    vesk::StartupLoader loader{nullptr, progress, message};
    const int liveSocketsBefore = vesk::BufferedSocket::liveCount;
};

TEST_F(FileServerNcdcViewTest, AViewedFileOfNcdcIsServedIntact) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a hub client ended while its socket reports the failure trips the known hub shut-down report";
#endif
    if (!vesk::test::NcdcProcess::available() || !vesk::test::UhubProcess::available())
        GTEST_SKIP() << "ncdc, tmux or uhub is not installed";
    auto& settings = *vesk::SettingsManager::getInstance();
    settings.setInt(vesk::SettingsManager::InPort, 0);
    settings.setInt(vesk::SettingsManager::TLSPort, 0);
    vesk::ConnectionManager::getInstance()->listen();
    vesk::test::UhubProcess uhub;
    const auto client = vesk::ClientManager::getInstance()->createClient(uhub.url());
    client->connect();
    ASSERT_TRUE(vesk::test::eventually([&] { return client->getConnectState() == vesk::Client::STATE_NORMAL; }))
        << uhub.log();

    vesk::test::NcdcProcess ncdc;
    vesk::test::TempDirectory files;
    const auto content = vesk::test::aperiodicContent(200 * 1024 + 17);
    files.write("shared/picture.png", content);
    vesk::TigerTree tree(vesk::TigerTree::BASE_BLOCK_SIZE);
    tree.update(content.data(), content.size());
    tree.finalize();
    ASSERT_EQ("", ncdc.activateAndShare("ncdcpeer", files.path() + "shared"));
    ncdc.command("/open testhub " + uhub.url());
    vesk::OnlineUserPtr peer;
    ASSERT_TRUE(vesk::test::eventually([&] { return (peer = client->findUser(std::string("ncdcpeer"))) != nullptr; }))
        << ncdc.screen();

    vesk::ViewedFileAddData data;
    data.fileName = "picture.png";
    data.tth = tree.getRoot();
    data.size = static_cast<int64_t>(content.size());
    data.user = vesk::HintedUser(peer->getUser(), client->getHubUrl());
    const auto viewed = vesk::ViewFileManager::getInstance()->addUserFile(data);
    ASSERT_TRUE(viewed);
    // The connection manager makes its attempts on the second tick; a peer answers in real time.
    for (int second = 0; second < 120 && !viewed->isDownloaded(); ++second) {
        clock.advance(std::chrono::milliseconds(1000));
        vesk::TimerManager::getInstance()->fire(vesk::TimerManagerListener::Second(), vesk::TimerManager::getTick());
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ASSERT_TRUE(viewed->isDownloaded()) << "our side:\n" << clientTrace(traffic) << "ncdc:\n" << ncdc.log();

    const auto token = env.login("viewer", "secret")["auth_token"].get<std::string>();
    const auto answer = vesk::test::HttpTestClient::request(
        env.plainPort, "GET", "/view/" + tree.getRoot().toBase32() + "?auth_token=" + token);
    EXPECT_EQ(answer.status, 200) << answer.reason;
    EXPECT_TRUE(answer.body == content);
    EXPECT_EQ(answer.header("content-type"), "image/png");
    EXPECT_EQ(answer.header("cache-control"), "max-age=86400");
    EXPECT_TRUE(vesk::ViewFileManager::getInstance()->removeFile(data.tth));
}

} // namespace
