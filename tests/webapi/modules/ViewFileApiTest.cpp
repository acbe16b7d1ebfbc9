#include "webapi/api/ApiSocket.h"
#include "webapi/api/ApiTestEnvironment.h"

#include "support/HubUserFactory.h"
#include "support/QueueTestEnvironment.h"
#include "support/ScopedInstances.h"
#include "support/ShareTreeEditor.h"

#include <torvane/ClientManager.h>
#include <torvane/ConnectionManager.h>
#include <torvane/DownloadManager.h>
#include <torvane/SearchManager.h>
#include <torvane/StartupLoader.h>
#include <torvane/TimerManager.h>
#include <torvane/UploadManager.h>
#include <torvane/QueueManager.h>
#include <torvane/DirectoryListingManager.h>
#include <torvane/ShareManager.h>
#include <torvane/ShareProfile.h>
#include <torvane/ViewFileManager.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace webserver;
using nlohmann::json;
using webserver::test::ApiSocket;

namespace {

using Managers = vesk::test::ScopedInstances<vesk::TimerManager, vesk::SearchManager, vesk::ShareManager, vesk::ClientManager,
                                             vesk::ConnectionManager, vesk::DownloadManager, vesk::UploadManager,
                                             vesk::DirectoryListingManager, vesk::QueueManager, vesk::ViewFileManager>;

void loadQueue() {
    vesk::StartupLoader::ProgressFunction progress = [](float) {};
    vesk::StartupLoader::MessageFunction message = [](const std::string&, bool, bool) { return true; };
    vesk::StartupLoader loader(nullptr, progress, message);
    vesk::QueueManager::getInstance()->loadQueue(loader);
}

// The viewed-file API over the real viewed-file manager, queue and share, with two shared files.
class ViewFileApiTest : public ::testing::Test {
protected:
    ViewFileApiTest() {
        loadQueue();
        vesk::ShareManager::getInstance()->addProfile(std::make_shared<vesk::ShareProfile>("Default", 0));
        vesk::test::ShareTreeEditor tree(*vesk::ShareManager::getInstance());
        const auto root = tree.addRoot("/srv/share/", "Share", {0});
        notes = tree.addFile(root, "notes.txt", 10)->tth.toBase32();
        unknownType = tree.addFile(root, "data.zzq", 10)->tth.toBase32();
        env.addUser("admin", "secret");
        admin = std::make_unique<ApiSocket>(env.openSocket(env.login("admin", "secret")["auth_token"]));
        amy = hub.join("amy");
    }

    ~ViewFileApiTest() override {
        admin.reset();
        env.endAllSessions();
        for (const auto& file : vesk::ViewFileManager::getInstance()->getFiles()) {
            vesk::ViewFileManager::getInstance()->removeFile(file->getTTH());
        }
    }

    json user(const std::string& cid) const { return {{"cid", cid}, {"hub_url", hub.client()->getHubUrl()}}; }

    test::ApiTestEnvironment env;
    Managers managers;
    vesk::test::HubUserFactory hub;
    std::unique_ptr<ApiSocket> admin;
    vesk::OnlineUserPtr amy;
    std::string notes;
    std::string unknownType;
};

TEST_F(ViewFileApiTest, AShareFileOpensAtOnceAndIsReady) {
    for (const auto* event : {"view_file_added", "view_file_updated", "view_file_finished"}) {
        ASSERT_EQ(admin->request("POST", std::string("view_files/listeners/") + event)["code"], 204);
    }
    EXPECT_EQ(admin->request("GET", "view_files")["data"], json::array());

    const auto opened = admin->request("POST", "view_files/" + notes, {{"text", nullptr}});
    ASSERT_EQ(opened["code"], 200) << opened.dump();
    const auto& file = opened["data"];
    EXPECT_EQ(file["id"], notes);
    EXPECT_EQ(file["tth"], notes);
    EXPECT_EQ(file["name"], "notes.txt");
    EXPECT_EQ(file["text"], false);
    EXPECT_EQ(file["read"], false);
    EXPECT_TRUE(file["download_state"].is_null());
    EXPECT_EQ(file["content_ready"], true);
    EXPECT_EQ(file["mime_type"], "text/plain");
    EXPECT_EQ(file["type"]["str"], "txt");

    // Added, then reported finished at once.
    const auto events = [&] {
        std::vector<std::string> names;
        for (int i = 0; i < 3; ++i) {
            const auto event = admin->waitFor([](const json& e) { return e.contains("event"); });
            names.push_back(event ? (*event)["event"].get<std::string>() : "");
        }
        return names;
    }();
    EXPECT_EQ(events, (std::vector<std::string>{"view_file_added", "view_file_updated", "view_file_finished"}));

    // Opened once only, by either road.
    const auto again = admin->request("POST", "view_files/" + notes);
    EXPECT_EQ(again["code"], 400);
    EXPECT_EQ(again["error"]["message"], "File with the same TTH is open already");
    const auto byUser = admin->request(
        "POST", "view_files", {{"tth", notes}, {"name", "notes.txt"}, {"size", 10}, {"user", user(amy->getUser()->getCID().toBase32())}});
    EXPECT_EQ(byUser["code"], 400);
    EXPECT_EQ(byUser["error"]["message"], "File with the same TTH is open already");

    // Marking it read sends the whole object.
    EXPECT_EQ(admin->request("POST", "view_files/" + notes + "/read")["code"], 204);
    const auto read = admin->waitForEvent("view_file_updated");
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)["data"]["read"], true);
    EXPECT_EQ((*read)["data"]["name"], "notes.txt");
    EXPECT_EQ(admin->request("GET", "view_files")["data"].size(), 1u);
}

TEST_F(ViewFileApiTest, UnknownFilesAndBadRequestsAreRefused) {
    const auto missing = "A" + notes.substr(1) == notes ? "B" + notes.substr(1) : "A" + notes.substr(1);
    for (const auto& [method, path] : {std::pair{"GET", ""}, std::pair{"DELETE", ""}, std::pair{"POST", "/read"}}) {
        const auto answer = admin->request(method, "view_files/" + missing + path);
        EXPECT_EQ(answer["code"], 404) << method << path;
        EXPECT_EQ(answer["error"]["message"], "File " + missing + " was not found");
    }
    const auto notShared = admin->request("POST", "view_files/" + missing);
    EXPECT_EQ(notShared["code"], 400);
    EXPECT_FALSE(notShared["error"]["message"].get<std::string>().empty());

    const auto own = vesk::ClientManager::getInstance()->getOwnCid().toBase32();
    const auto ownUser =
        admin->request("POST", "view_files", {{"tth", notes}, {"name", "n"}, {"size", 1}, {"user", user(own)}});
    EXPECT_EQ(ownUser["code"], 400);
    EXPECT_EQ(ownUser["error"]["message"], "Own CID isn't allowed for this command");
    // An ADC hub's own entry is known by the zero CID, but nothing is downloaded from a hub.
    const auto hubEntry = vesk::ClientManager::getInstance()->getUser(vesk::CID())->getCID().toBase32();
    const auto hubUser =
        admin->request("POST", "view_files", {{"tth", missing}, {"name", "n"}, {"size", 1}, {"user", user(hubEntry)}});
    EXPECT_EQ(hubUser["code"], 400);
    EXPECT_EQ(hubUser["error"]["message"], "User not found");
    const auto noSize = admin->request("POST", "view_files", {{"tth", notes}, {"name", "n"}});
    EXPECT_EQ(noSize["code"], 422);
    const auto nullUser =
        admin->request("POST", "view_files", {{"tth", notes}, {"name", "n"}, {"size", 1}, {"user", nullptr}});
    EXPECT_EQ(nullUser["code"], 422);
    EXPECT_EQ(nullUser["error"]["field"], "user");
    EXPECT_EQ(admin->request("GET", "view_files")["data"], json::array());

    // A type the file server does not know has no content type.
    const auto opened = admin->request("POST", "view_files/" + unknownType);
    EXPECT_EQ(opened["data"]["mime_type"], "");
}

TEST_F(ViewFileApiTest, AnotherUsersFileIsQueuedAndPending) {
    const auto tth = vesk::test::makeTTH(9).toBase32();
    const auto opened = admin->request(
        "POST", "view_files", {{"tth", tth}, {"name", "movie.mkv"}, {"size", 1000}, {"user", user(amy->getUser()->getCID().toBase32())}});
    ASSERT_EQ(opened["code"], 200) << opened.dump();
    EXPECT_EQ(opened["data"]["download_state"]["id"], "download_pending");
    EXPECT_EQ(opened["data"]["download_state"]["time_finished"], 0);
    EXPECT_EQ(opened["data"]["content_ready"], false);
    EXPECT_EQ(admin->request("GET", "view_files/" + tth)["data"]["name"], "movie.mkv");
    EXPECT_EQ(admin->request("DELETE", "view_files/" + tth)["code"], 204);
    EXPECT_EQ(admin->request("GET", "view_files/" + tth)["code"], 404);
}

// A download's state changes reach the client as the file's id and state alone.
TEST_F(ViewFileApiTest, AStateChangeSendsTheIdAndTheDownloadState) {
    ASSERT_EQ(admin->request("POST", "view_files/listeners/view_file_updated")["code"], 204);
    const auto tth = vesk::test::makeTTH(11).toBase32();
    ASSERT_EQ(admin->request("POST", "view_files",
                             {{"tth", tth}, {"name", "clip.mkv"}, {"size", 1000}, {"user", user(amy->getUser()->getCID().toBase32())}})["code"],
              200);
    const auto file = vesk::ViewFileManager::getInstance()->getFile(vesk::TTHValue(tth));
    ASSERT_TRUE(file);
    const auto downloads = file->getDownloads();
    ASSERT_EQ(downloads.size(), 1u);
    admin->takeEvents();

    file->onDownloadStarting(downloads.front());
    const auto started = admin->waitForEvent("view_file_updated");
    ASSERT_TRUE(started);
    EXPECT_EQ((*started)["data"], json({{"id", tth},
                                        {"download_state", {{"id", "downloading"}, {"str", "Download starting..."}, {"time_finished", 0}}}}));
}

// A request that the queue refuses for the file itself shows no viewed file to anybody.
TEST_F(ViewFileApiTest, AFileTheQueueRefusesIsNeverAnnounced) {
    for (const auto* event : {"view_file_added", "view_file_removed"}) {
        ASSERT_EQ(admin->request("POST", std::string("view_files/listeners/") + event)["code"], 204);
    }
    const auto amyUser = user(amy->getUser()->getCID().toBase32());
    const struct {
        int64_t size;
        bool text;
        std::string message;
    } cases[] = {
        {0, false, "A zero-byte file can't be opened"},
        {5 << 20, true,
         "The file big.txt is too big to be viewed in the client (the file size is 5.00 MiB while the limit is 1 MiB)"},
    };
    const auto tth = vesk::test::makeTTH(21).toBase32();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto refused = admin->request(
            "POST", "view_files", {{"tth", tth}, {"name", "big.txt"}, {"size", c.size}, {"text", c.text}, {"user", amyUser}});
        EXPECT_EQ(refused["code"], 400) << refused.dump();
        EXPECT_EQ(refused["error"]["message"], c.message);
    }
    EXPECT_EQ(admin->request("GET", "view_files")["data"], json::array());

    // The next file announced is one that opened.
    ASSERT_EQ(admin->request("POST", "view_files/" + notes)["code"], 200);
    const auto first = admin->waitFor([](const json& e) { return e.contains("event"); });
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["event"], "view_file_added");
    EXPECT_EQ((*first)["data"]["id"], notes);
}

} // namespace

namespace {

TEST_F(ViewFileApiTest, EveryRouteChecksItsPermission) {
    const struct {
        std::string method;
        std::string path;
        std::string permission;
    } routes[] = {
        {"GET", "view_files", "view_file_view"},
        {"POST", "view_files", "view_file_edit"},
        {"GET", "view_files/" + notes, "view_file_view"},
        {"POST", "view_files/" + notes, "view_file_edit"},
        {"DELETE", "view_files/" + notes, "view_file_edit"},
        {"POST", "view_files/" + notes + "/read", "view_file_view"},
        {"POST", "view_files/listeners/view_file_added", "view_file_view"},
    };
    env.addUser("nobody", "secret", {"events_view"});
    const auto nobody = test::ApiTestEnvironment::bearer(env.login("nobody", "secret")["auth_token"]);
    for (const auto& route : routes) {
        const auto answer = env.http(route.method, route.path, json::object(), nobody);
        EXPECT_EQ(answer.status, 403) << route.method << " " << route.path;
        EXPECT_EQ(answer.body["message"], "The permission " + route.permission + " is required for accessing this method")
            << route.path;
    }
}

} // namespace
