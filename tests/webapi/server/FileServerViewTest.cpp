#include "webapi/api/ApiTestEnvironment.h"

#include "support/HttpTestClient.h"
#include "support/ScopedInstances.h"
#include "support/TempDirectory.h"

#include <torvane/ClientManager.h>
#include <torvane/ConnectionManager.h>
#include <torvane/DirectoryListingManager.h>
#include <torvane/DownloadManager.h>
#include <torvane/File.h>
#include <torvane/QueueManager.h>
#include <torvane/SearchManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/StartupLoader.h>
#include <torvane/TimerManager.h>
#include <torvane/UploadManager.h>
#include <torvane/Util.h>
#include <torvane/ViewFileManager.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

using vesk::test::HttpTestClient;
using webserver::test::ApiTestEnvironment;

namespace {

// A TTH that neither the share, the queue nor a viewed file holds here.
const std::string unknownTth = "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ";
const std::string notFoundText = "No viewed file matching the TTH " + unknownTth + " was found";

using QueueManagers =
    vesk::test::ScopedInstances<vesk::TimerManager, vesk::SearchManager, vesk::ShareManager, vesk::ClientManager,
                                vesk::ConnectionManager, vesk::DownloadManager, vesk::UploadManager,
                                vesk::DirectoryListingManager, vesk::QueueManager>;

// Who may view files at "/view/<TTH>", and which path a TTH gives: the real web server with users
// of both kinds over an empty share and a real queue. Past the checks, an unknown TTH answers 404,
// so that status shows a request that was let through.
class FileServerViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        vesk::StartupLoader::ProgressFunction progress = [](float) {};
        vesk::StartupLoader::MessageFunction message = [](const std::string&, bool, bool) { return true; };
        vesk::StartupLoader loader(nullptr, progress, message);
        vesk::QueueManager::getInstance()->loadQueue(loader);
        vesk::SettingsManager::getInstance()->setStr(vesk::SettingsManager::DownloadDirectory, downloads.path());
        env.addUser("admin", "secret");
        env.addUser("viewer", "secret", {"view_file_view"});
        env.addUser("other", "secret", {"queue_view", "view_file_edit"});
        viewerToken = env.login("viewer", "secret")["auth_token"];
        otherToken = env.login("other", "secret")["auth_token"];
    }

    void TearDown() override { EXPECT_TRUE(env.endAllSessions()); }

    HttpTestClient::Answer view(const std::string& rest, const std::map<std::string, std::string>& headers = {}) {
        return HttpTestClient::request(env.plainPort, "GET", "/view/" + rest, headers);
    }

    // Queues a file of the unknown TTH under the download directory, as the admin.
    void queueUnknownTthFile(const std::string& targetName) {
        const auto adminToken = env.login("admin", "secret")["auth_token"].get<std::string>();
        const auto queued = env.http("POST", "queue/bundles/file",
                                     {{"target_name", targetName}, {"size", 1000}, {"tth", unknownTth}},
                                     ApiTestEnvironment::bearer(adminToken));
        ASSERT_EQ(queued.status, 200) << queued.body;
    }

    ApiTestEnvironment env;
    QueueManagers core;
    vesk::test::TempDirectory downloads;
    std::string viewerToken;
    std::string otherToken;
};

TEST_F(FileServerViewTest, ALiveTokenOrSessionOfAViewerIsLetThrough) {
    for (const auto& answer : {view(unknownTth + "?auth_token=" + viewerToken),
                               view(unknownTth + "?x=1&auth_token=" + viewerToken + "#top"),
                               view(unknownTth, ApiTestEnvironment::bearer(viewerToken))}) {
        EXPECT_EQ(answer.status, 404);
        EXPECT_EQ(answer.reason, notFoundText);
    }
}

TEST_F(FileServerViewTest, OthersAreNotAuthorized) {
    const auto ended = env.login("viewer", "secret")["auth_token"].get<std::string>();
    ASSERT_EQ(env.http("DELETE", "sessions/self", nullptr, ApiTestEnvironment::bearer(ended)).status, 204);

    struct Case {
        std::string rest;
        std::map<std::string, std::string> headers;
    };
    const Case cases[] = {
        {unknownTth, {}},
        {unknownTth + "?auth_token=", {}},
        {unknownTth + "?auth_token=nosuchtoken", {}},
        {unknownTth + "?auth_token=" + ended, {}},
        {unknownTth + "?auth_token=" + otherToken, {}},
        {unknownTth, ApiTestEnvironment::bearer(otherToken)},
        // A header session is the one that counts, even beside a viewer's token.
        {unknownTth + "?auth_token=" + viewerToken, ApiTestEnvironment::bearer(otherToken)},
    };
    for (const auto& c : cases) {
        const auto answer = view(c.rest, c.headers);
        EXPECT_EQ(answer.status, 401) << c.rest;
        EXPECT_EQ(answer.reason, "Not authorized") << c.rest;
    }
}

TEST_F(FileServerViewTest, AQueuedTthGivesItsTargetPath) {
    ASSERT_NO_FATAL_FAILURE(queueUnknownTthFile("movie.mkv"));

    // Not downloaded yet: the file error names the local path, not the target of the request.
    const auto answer = view(unknownTth + "?auth_token=" + viewerToken);
    EXPECT_EQ(answer.status, 404);
    EXPECT_NE(answer.reason.find(" (" + downloads.path() + "movie.mkv)"), std::string::npos) << answer.reason;
}

TEST_F(FileServerViewTest, AViewedPageIsShownButRunsInAnOriginOfItsOwn) {
    ASSERT_NO_FATAL_FAILURE(queueUnknownTthFile("page.html"));
    const std::string page = "<script>fetch('/api/v1/sessions/self')</script>";
    std::ofstream(downloads.path() + "page.html", std::ios::binary) << page;

    const auto answer = view(unknownTth + "?auth_token=" + viewerToken);
    ASSERT_EQ(answer.status, 200) << answer.reason;
    EXPECT_EQ(answer.body, page);
    EXPECT_EQ(answer.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(answer.header("content-security-policy"), "sandbox");
    EXPECT_EQ(answer.header("x-content-type-options"), "nosniff");
}

// A file downloaded for viewing is written where it is served from: until its download ended, what
// lies there is a part of it, which an answer would hand out, cacheable for a day, as the file.
TEST_F(FileServerViewTest, AViewedFileIsServedOnlyOnceItsDownloadEnded) {
    vesk::test::ScopedInstances<vesk::ViewFileManager> views;
    vesk::ViewedFileAddData data;
    data.fileName = "notes.txt";
    data.tth = vesk::TTHValue(unknownTth);
    data.size = 100;
    data.user = vesk::HintedUser(vesk::ClientManager::getInstance()->getUser(vesk::CID::generate()), "adc://hub:1");
    const auto file = vesk::ViewFileManager::getInstance()->addUserFile(data);
    ASSERT_TRUE(file);
    vesk::File::ensureDirectory(file->getPath());
    vesk::File::writeFile(file->getPath(), "the first part");

    const auto running = view(unknownTth + "?auth_token=" + viewerToken);
    EXPECT_EQ(running.status, 404) << running.body;
    EXPECT_EQ(running.reason, "The file is still being downloaded (" + file->getPath() + ")");

    const auto queued = vesk::QueueManager::getInstance()->findFile(file->getPath());
    ASSERT_TRUE(queued);
    vesk::File::writeFile(file->getPath(), "the first part and the rest");
    vesk::QueueManager::getInstance()->fire(vesk::QueueManagerListener::ItemFinished(), queued, std::string(),
                                            vesk::HintedUser(), int64_t(0));
    const auto finished = view(unknownTth + "?auth_token=" + viewerToken);
    EXPECT_EQ(finished.status, 200) << finished.reason;
    EXPECT_EQ(finished.body, "the first part and the rest");
}

// A file queued in a bundle lies at its target only once downloaded; viewed meanwhile, it is served
// from where the view downloaded it.
TEST_F(FileServerViewTest, AViewedFileOfATthQueuedElsewhereIsServedFromTheView) {
    ASSERT_NO_FATAL_FAILURE(queueUnknownTthFile("movie.nfo"));
    vesk::test::ScopedInstances<vesk::ViewFileManager> views;
    vesk::ViewedFileAddData data;
    data.fileName = "movie.nfo";
    data.tth = vesk::TTHValue(unknownTth);
    data.size = 1000;
    data.user = vesk::HintedUser(vesk::ClientManager::getInstance()->getUser(vesk::CID::generate()), "adc://hub:1");
    const auto file = vesk::ViewFileManager::getInstance()->addUserFile(data);
    ASSERT_TRUE(file);
    vesk::File::ensureDirectory(file->getPath());
    vesk::File::writeFile(file->getPath(), "the viewed text");
    const auto queued = vesk::QueueManager::getInstance()->findFile(file->getPath());
    ASSERT_TRUE(queued);
    vesk::QueueManager::getInstance()->fire(vesk::QueueManagerListener::ItemFinished(), queued, std::string(),
                                            vesk::HintedUser(), int64_t(0));
    ASSERT_FALSE(vesk::Util::fileExists(downloads.path() + "movie.nfo"));

    const auto answer = view(unknownTth + "?auth_token=" + viewerToken);
    EXPECT_EQ(answer.status, 200) << answer.reason;
    EXPECT_EQ(answer.body, "the viewed text");

    // Once the bundle's copy is there, it is the one served.
    std::ofstream(downloads.path() + "movie.nfo", std::ios::binary) << "the downloaded text";
    EXPECT_EQ(view(unknownTth + "?auth_token=" + viewerToken).body, "the downloaded text");
}

TEST_F(FileServerViewTest, TheTthMustBeBase32) {
    // Read up to a zero byte only, the last text would name another file.
    for (const auto& rest : {std::string("not-a-tth"), std::string("0") + unknownTth.substr(1),
                             unknownTth.substr(0, 20) + '\0' + unknownTth.substr(21)}) {
        const auto answer = view(rest + "?auth_token=" + viewerToken);
        EXPECT_EQ(answer.status, 400) << rest;
        EXPECT_EQ(answer.reason, "Invalid TTH") << rest;
    }
}

} // namespace
