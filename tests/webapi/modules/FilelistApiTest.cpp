/*
 * Drives the file list web API from request to event and checks both the answers and the updates a
 * session receives. A fixture builds a small share, an admin session and a hub user. Opening the
 * own list goes from the request to the manager, on to a listener that hands the XML to the
 * listing, and back as an update event. The listing works on its own thread beside the requests,
 * so tests subscribe before they act, wait for a location, poll, or queue a task to learn that
 * earlier ones have run. Later tests block that thread to fix the order of racing steps.
 */
#include "webapi/api/ApiSocket.h"
#include "webapi/api/ApiTestEnvironment.h"

#include "listview/FilelistItemInfo.h"

#include "support/Eventually.h"
#include "support/HubUserFactory.h"
#include "support/ScopedInstances.h"
#include "support/ShareTreeEditor.h"

#include <torvane/ClientManager.h>
#include <torvane/ConnectionManager.h>
#include <torvane/DownloadManager.h>
#include <torvane/SearchManager.h>
#include <torvane/StartupLoader.h>
#include <torvane/TimerManager.h>
#include <torvane/UploadManager.h>
#include <torvane/DirectoryListing.h>
#include <torvane/DirectoryListingManager.h>
#include <torvane/QueueItem.h>
#include <torvane/QueueManager.h>
#include <torvane/ShareManager.h>
#include <torvane/ShareProfile.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace webserver;
using nlohmann::json;
using webserver::test::ApiSocket;

namespace {

using Managers = vesk::test::ScopedInstances<vesk::TimerManager, vesk::SearchManager, vesk::ShareManager, vesk::ClientManager,
                                             vesk::ConnectionManager, vesk::DownloadManager, vesk::UploadManager,
                                             vesk::QueueManager, vesk::DirectoryListingManager>;

// Runs the queue's startup load without a real startup. The loader lives for this call, the
// progress callback drops its values and the message callback answers true to whatever it is told,
// so nothing here waits for a user.
void loadQueue() {
    vesk::StartupLoader::ProgressFunction progress = [](float) {};
    vesk::StartupLoader::MessageFunction message = [](const std::string&, bool, bool) { return true; };
    vesk::StartupLoader loader(nullptr, progress, message);
    vesk::QueueManager::getInstance()->loadQueue(loader);
}

// Loads each newly opened listing as the daemon does.
class ListingLoader : public vesk::DirectoryListingManagerListener {
public:
    // Registration follows this object's lifetime, so the manager must exist before a
    // ListingLoader is made and until it is gone.
    ListingLoader() { vesk::DirectoryListingManager::getInstance()->addListener(this); }
    ~ListingLoader() override { vesk::DirectoryListingManager::getInstance()->removeListener(this); }

private:
    void on(OpenListing, const ListingPtr& listing, const std::string& directory, const std::string& xml) noexcept override {
        // The event brings the directory before the XML, while the load task takes the XML first.
        // Both are strings, so a swap would still compile.
        listing->addPartialListLoadTask(xml, directory, false);
    }
};

// The file list API over the real queue, share and file-list manager: the own list of a share
// with a directory of files, and another user's list queued from a hub user.
class FilelistApiTest : public ::testing::Test {
protected:
    // The profile is added before the tree, whose root is put in a profile. The tree gives the
    // numbers the tests count on: /Share/ holds Empty, Music and a 7-byte file Music, and
    // /Share/Music/ holds Albums, a.mp3 (50) and b.mp3 (100).
    FilelistApiTest() {
        loadQueue();
        vesk::ShareManager::getInstance()->addProfile(std::make_shared<vesk::ShareProfile>("Default", 0));
        vesk::test::ShareTreeEditor tree(share());
        const auto root = tree.addRoot("/srv/share/", "Share", {profile()});
        const auto music = tree.addDirectory(root, "Music");
        tree.addFile(music, "b.mp3", 100);
        tree.addFile(music, "a.mp3", 50);
        tree.addDirectory(music, "Albums");
        tree.addDirectory(root, "Empty");
        // A file with the same name as the directory beside it. The tests use the pair for the
        // shared item id and for the order of directories and files when the names are equal.
        tree.addFile(root, "Music", 7);
        env.addUser("admin", "secret");
        admin = std::make_unique<ApiSocket>(env.openSocket(env.login("admin", "secret")["auth_token"]));
        amy = hub.join("amy");
    }

    // The body runs before the members are destroyed, so the managers can still be called. The
    // socket and the sessions go before the lists, so that no session is left to be told of the
    // lists closing.
    ~FilelistApiTest() override {
        admin.reset();
        env.endAllSessions();
        auto* manager = vesk::DirectoryListingManager::getInstance();
        for (const auto& [user, listing] : manager->getLists()) {
            manager->removeList(user);
        }
    }

    static vesk::ShareManager& share() { return *vesk::ShareManager::getInstance(); }
    int profile() { return vesk::SettingsManager::getInstance()->getInt(vesk::SettingsManager::DefaultShareProfile); }
    // The base32 text of the CID is also the list's id in the API, so it serves both for the route
    // and for the expected id.
    static std::string ownCid() { return vesk::ClientManager::getInstance()->getOwnCid().toBase32(); }
    std::string amyCid() const { return amy->getUser()->getCID().toBase32(); }
    json amyUser() const { return {{"cid", amyCid()}, {"hub_url", hub.client()->getHubUrl()}}; }

    // A failed ASSERT leaves this helper but not the test that called it, so a test goes on after
    // a refused subscription and may then wait for an event that does not come.
    void subscribe(ApiSocket& socket, const std::vector<std::string>& events) {
        for (const auto& event : events) {
            ASSERT_EQ(socket.request("POST", "filelists/listeners/" + event)["code"], 204) << event;
        }
    }

    // The own list opened and its root shown; the list's JSON.
    json openOwnList() {
        // The subscription comes before the opening. The other way round, the update that tells of
        // the loaded root could be sent before this session listens, and the wait below would miss
        // it.
        subscribe(*admin, {"filelist_updated"});
        const auto answer = admin->request("POST", "filelists/self");
        // EXPECT and not ASSERT, as a fatal assertion needs a function that returns void and this
        // one returns the JSON.
        EXPECT_EQ(answer["code"], 200) << answer.dump();
        EXPECT_TRUE(waitForLocation("/"));
        return answer["data"];
    }

    // Waits for an update that shows the directory as complete. A move into a directory whose
    // content is still to come does not count, so tests of incomplete directories use a condition
    // of their own. Needs filelist_updated to be subscribed on admin.
    bool waitForLocation(const std::string& path) {
        return admin
            ->waitFor([&](const json& event) {
                // The checks for the member and for an object stand before the lookups, so the
                // path is not read out of an update that has no location or a null one.
                return event.value("event", "") == "filelist_updated" && event["data"].contains("location") &&
                       event["data"]["location"].is_object() && event["data"]["location"]["path"] == path &&
                       event["data"]["location"]["complete"] == true;
            })
            .has_value();
    }

    // The range is start/count, as in 0/10. The request goes through admin's socket, so the answer
    // shows what admin's session has built, which can lag behind the listing.
    json items(const std::string& range) { return admin->request("GET", "filelists/" + ownCid() + "/items/" + range); }

    // Gives the first file list found in the queue, or null when there is none. With several
    // queued it does not tell them apart, so such a test looks at the item's temp target instead.
    vesk::QueueItemPtr queuedList() {
        for (const auto& item : vesk::QueueManager::getInstance()->getQueuedFiles()) {
            if (item->isFileList()) {
                return item;
            }
        }
        return nullptr;
    }

    test::ApiTestEnvironment env;
    Managers managers;
    vesk::test::HubUserFactory hub;
    // Members are made in the order of declaration and destroyed in reverse. The loader calls a
    // manager in its constructor and again in its destructor, so it must stay after managers.
    ListingLoader loader;
    // Held by pointer so that it can be made after the login in the constructor and dropped first
    // in the destructor.
    std::unique_ptr<ApiSocket> admin;
    vesk::OnlineUserPtr amy;
};

// Walks through the root, /Share/ and /Share/Empty/ in one session. Each step waits for the
// location before it asks for items, since a 204 says that the change was accepted, not that it is
// done.
TEST_F(FilelistApiTest, TheOwnListIsBrowsedByItemsAndById) {
    subscribe(*admin, {"filelist_created"});
    const auto list = openOwnList();
    // The sub-module and its announcement come before the answer.
    ASSERT_TRUE(admin->waitForEvent("filelist_created"));
    EXPECT_EQ(list["id"], ownCid());
    EXPECT_EQ(list["partial_list"], true);
    EXPECT_EQ(list["share_profile"]["id"], profile());
    // The profile's totals as they are: nothing of the "unknown" value is left in them.
    EXPECT_EQ(list["total_size"], 157);
    // The files counted are b.mp3, a.mp3 and Music, and their sizes make the total above: 100 + 50
    // + 7 = 157. The directories add nothing to either number.
    EXPECT_EQ(list["total_files"], 3);

    // Directories first, in the directory's order, then the files.
    const auto root = items("0/10");
    ASSERT_EQ(root["code"], 200) << root.dump();
    EXPECT_EQ(root["data"]["list_path"], "/");
    ASSERT_EQ(root["data"]["items"].size(), 1u);
    // The root lists the name given to the shared directory, not its path /srv/share/.
    EXPECT_EQ(root["data"]["items"][0]["name"], "Share");

    ASSERT_EQ(admin->request("POST", "filelists/" + ownCid() + "/directory", {{"list_path", "/Share/"}})["code"], 204);
    ASSERT_TRUE(waitForLocation("/Share/"));
    const auto shareItems = items("0/10")["data"]["items"];
    ASSERT_EQ(shareItems.size(), 3u) << shareItems.dump();
    EXPECT_EQ(shareItems[0]["name"], "Empty");
    EXPECT_EQ(shareItems[1]["name"], "Music");
    EXPECT_EQ(shareItems[2]["name"], "Music");
    EXPECT_EQ(shareItems[2]["type"]["id"], "file");
    // Every item of the own list is the share's own.
    EXPECT_EQ(shareItems[2]["dupe"]["id"], "share_full");
    // The list path /Share/Music becomes the path on disk, with /srv/share/ in place of the root's
    // name. There is no slash at the end, as this is the file and not the directory of that name.
    EXPECT_EQ(shareItems[2]["dupe"]["paths"], json::array({"/srv/share/Music"}));

    // A directory and a file of one name share the id; the directory is found.
    EXPECT_EQ(shareItems[1]["id"], 791270631u);
    // The id is written out in the route, so it has to stay equal to the number expected above.
    const auto byId = admin->request("GET", "filelists/" + ownCid() + "/items/791270631");
    EXPECT_EQ(byId["data"]["type"]["id"], "directory");
    // The current directory itself is found by its id too.
    const auto self = admin->request(
        "GET", "filelists/" + ownCid() + "/items/" + std::to_string(FilelistItemInfo::nameToken("Share")));
    // The id is worked out from the name with nameToken. The answer is the directory where the
    // list stands, which is not among the three items it shows.
    EXPECT_EQ(self["data"]["path"], "/Share/");
    // The number is taken as an id and not as a position, and no item here has the id 5.
    const auto missing = admin->request("GET", "filelists/" + ownCid() + "/items/5");
    EXPECT_EQ(missing["code"], 404);
    EXPECT_EQ(missing["error"]["message"], "Item 5 was not found");

    // Ranges: the rest when the count passes it; a start at the end or a count of 0 is refused.
    EXPECT_EQ(items("2/10")["data"]["items"].size(), 1u);
    // With three items the positions are 0 to 2. Start 2 leaves one item, start 3 is the first
    // position past the last one, and 0/0 begins well but asks for nothing.
    for (const auto* range : {"3/1", "0/0"}) {
        const auto refused = items(range);
        EXPECT_EQ(refused["code"], 400) << range;
        EXPECT_EQ(refused["error"]["message"], "Invalid range") << range;
    }

    // An empty directory gives no items for any range.
    ASSERT_EQ(admin->request("POST", "filelists/" + ownCid() + "/directory", {{"list_path", "/Share/Empty/"}})["code"],
              204);
    ASSERT_TRUE(waitForLocation("/Share/Empty/"));
    // 5/0 has both a start past the end and a count of 0, each of which gave a 400 above, and is
    // still answered with an empty list here.
    for (const auto* range : {"0/10", "5/0"}) {
        EXPECT_EQ(items(range)["data"]["items"], json::array()) << range;
    }
}

// Such paths would make directories that no listing fills and no later change finds.
TEST_F(FilelistApiTest, ADirectoryChangeToAPathWithEmptyOrDotNamesIsRefused) {
    openOwnList();
    // Each path begins and ends with a slash, so what is refused is a name in between: an empty
    // one in /Share// and //, one dot in /Share/./ and two dots in /Share/../. The last path has
    // two dots and an empty name ahead of a good one.
    for (const auto* path : {"/Share//", "//", "/Share/./", "/./", "/Share/../", "/Share/..//Music/"}) {
        SCOPED_TRACE(path);
        const auto answer = admin->request("POST", "filelists/" + ownCid() + "/directory", {{"list_path", path}});
        EXPECT_EQ(answer["code"], 422) << answer.dump();
        EXPECT_EQ(answer["error"]["message"], std::string("Path ") + path + " isn't a valid ADC directory path");
    }
    // A valid change still works after the refusals, and the three items show that no stray entry
    // was added to /Share/.
    ASSERT_EQ(admin->request("POST", "filelists/" + ownCid() + "/directory", {{"list_path", "/Share/"}})["code"], 204);
    ASSERT_TRUE(waitForLocation("/Share/"));
    EXPECT_EQ(items("0/10")["data"]["items"].size(), 3u);
}

// The own list knows what the share has: a directory it does not have is not made up in the list.
TEST_F(FilelistApiTest, AChangeToADirectoryTheShareDoesNotHaveLeavesTheOwnListAsItWas) {
    openOwnList();
    const auto list = "filelists/" + ownCid();
    // The paths fail at different depths: in the root, in a directory that exists, and two levels
    // below one, where a half-built chain could be left behind.
    for (const auto* path : {"/Nope/", "/Share/Nope/", "/Share/Music/Nope/Deeper/"}) {
        SCOPED_TRACE(path);
        // Takes out the events of the previous path, so that the failure waited for below belongs
        // to this one.
        admin->takeEvents();
        // The path is well formed, so the request is answered with 204. That the directory is not
        // there is told afterwards by the state event.
        ASSERT_EQ(admin->request("POST", list + "/directory", {{"list_path", path}})["code"], 204);
        const auto failed = admin->waitFor(
            [](const json& e) { return e["data"].contains("state") && e["data"]["state"]["id"] == "download_failed"; });
        ASSERT_TRUE(failed);
        EXPECT_EQ((*failed)["data"]["state"]["str"], "File not available");
        const auto shown = admin->request("GET", list);
        EXPECT_EQ(shown["data"]["location"]["path"], "/") << shown.dump();
        // The one item is Share. A made-up Nope in the root would be a second.
        EXPECT_EQ(items("0/10")["data"]["items"].size(), 1u);
    }
    // Nothing was left behind on the way to the directories that are there.
    ASSERT_EQ(admin->request("POST", list + "/directory", {{"list_path", "/Share/Music/"}})["code"], 204);
    ASSERT_TRUE(waitForLocation("/Share/Music/"));
    EXPECT_EQ(admin->request("GET", list)["data"]["state"], json({{"id", "loaded"}, {"str", "Loaded"}}));
    // These are Albums, a.mp3 and b.mp3. Nope, which the last path asked for below Music, is not
    // among them.
    EXPECT_EQ(items("0/10")["data"]["items"].size(), 3u);
    ASSERT_EQ(admin->request("POST", list + "/directory", {{"list_path", "/Share/"}})["code"], 204);
    ASSERT_TRUE(waitForLocation("/Share/"));
    EXPECT_EQ(items("0/10")["data"]["items"].size(), 3u);
    ASSERT_EQ(admin->request("POST", list + "/directory", {{"list_path", "/"}})["code"], 204);
    ASSERT_TRUE(waitForLocation("/"));
    const auto root = items("0/10")["data"]["items"];
    ASSERT_EQ(root.size(), 1u) << root.dump();
    EXPECT_EQ(root[0]["name"], "Share");
}

TEST_F(FilelistApiTest, TheViewStartsOverWithEachDirectory) {
    openOwnList();
    const auto prefix = "filelists/" + ownCid() + "/filelist_view";
    ASSERT_EQ(admin->request("POST", "filelists/" + ownCid() + "/directory", {{"list_path", "/Share/Music/"}})["code"],
              204);
    ASSERT_TRUE(waitForLocation("/Share/Music/"));
    // Ten rows from 0 are more than the three items, so the update holds the whole directory and
    // the order can be checked from end to end.
    ASSERT_EQ(admin->request("POST", prefix + "/settings",
                             {{"range_start", 0}, {"max_count", 10}, {"sort_property", "name"}, {"sort_ascending", false}})["code"],
              204);
    const auto first = admin->waitFor([](const json& e) { return e.value("event", "") == "filelist_view_updated"; });
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["id"], ownCid());
    EXPECT_EQ((*first)["data"]["total_items"], 3);
    // Descending by name: files first.
    const auto& shown = (*first)["data"]["items"];
    ASSERT_EQ(shown.size(), 3u);
    // Ascending order would be Albums, a.mp3, b.mp3, as directories come first. Descending turns
    // the whole row round, so b.mp3 leads and the directory ends up last.
    EXPECT_EQ(shown[0]["properties"]["name"], "b.mp3");
    EXPECT_EQ(shown[2]["properties"]["name"], "Albums");

    // Another directory: the window goes back to the start, the counts come again, the sort stays.
    ASSERT_EQ(admin->request("POST", "filelists/" + ownCid() + "/directory", {{"list_path", "/Share/"}})["code"], 204);
    // Updates without counts are passed over, as the one wanted is the one that sends the totals
    // again for the new directory.
    const auto next = admin->waitFor([](const json& e) {
        return e.value("event", "") == "filelist_view_updated" && e["data"].contains("total_items");
    });
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)["data"]["total_items"], 3);
    EXPECT_EQ((*next)["data"]["matching_items"], 3);
    EXPECT_EQ((*next)["data"]["range_start"], 0);
    // In ascending order /Share/ is Empty, Music the directory, Music the file. The file in first
    // place shows that the descending sort chosen in the previous directory still holds.
    EXPECT_EQ((*next)["data"]["items"][0]["properties"]["name"], "Music");
    EXPECT_EQ((*next)["data"]["items"][0]["properties"]["type"]["id"], "file");
}

TEST_F(FilelistApiTest, ListsOpenedBeforeTheSessionAndClosedLists) {
    // Opened through the manager and not by a request, before admin asks for anything under
    // filelists. The session has to find a list that was there already, not one it was told of.
    const auto own = vesk::DirectoryListingManager::getInstance()->openOwnList(profile(), "/");
    ASSERT_TRUE(own);
    const auto lists = admin->request("GET", "filelists");
    ASSERT_EQ(lists["data"].size(), 1u) << lists.dump();
    EXPECT_EQ(lists["data"][0]["id"], ownCid());

    subscribe(*admin, {"filelist_removed"});
    EXPECT_EQ(admin->request("DELETE", "filelists/" + ownCid())["code"], 204);
    const auto removed = admin->waitForEvent("filelist_removed");
    ASSERT_TRUE(removed);
    // The whole data is compared, as a removed list is told by its id alone.
    EXPECT_EQ((*removed)["data"], json({{"id", ownCid()}}));
    const auto gone = admin->request("GET", "filelists/" + ownCid());
    EXPECT_EQ(gone["code"], 404);
    EXPECT_EQ(gone["error"]["message"], "Entity " + ownCid() + " was not found");
}

TEST_F(FilelistApiTest, AnotherUsersListIsQueuedAsAPartialListOnce) {
    subscribe(*admin, {"filelist_created"});
    // Offline, so that no hub tells her share's totals.
    const auto user = amyUser();
    hub.part(amy);
    const auto opened = admin->request("POST", "filelists", {{"user", user}});
    ASSERT_EQ(opened["code"], 200) << opened.dump();
    EXPECT_TRUE(admin->waitForEvent("filelist_created"));
    EXPECT_EQ(opened["data"]["partial_list"], true);
    // With no totals to show, the size is -1 but the file count is 0, so the two do not mark the
    // unknown in the same way.
    EXPECT_EQ(opened["data"]["total_size"], -1);
    EXPECT_EQ(opened["data"]["total_files"], 0);
    EXPECT_TRUE(opened["data"]["share_profile"].is_null());
    // Nobody delivers the list in this test, so it stays pending, and the 503 for its items
    // further down does not depend on timing.
    EXPECT_EQ(opened["data"]["state"]["id"], "download_pending");
    const auto item = queuedList();
    ASSERT_TRUE(item);
    // The flag that marks a file list is masked out, so the number compared holds just the flags
    // that tell what sort of list was queued.
    EXPECT_EQ(item->getFlags() & ~vesk::QueueItem::FLAG_FILE_LIST, 36u);

    const auto again = admin->request("POST", "filelists", {{"user", user}});
    EXPECT_EQ(again["code"], 409);
    EXPECT_EQ(again["error"]["message"], "Filelist from this user is open already");
    const auto items = admin->request("GET", "filelists/" + amyCid() + "/items/0/10");
    EXPECT_EQ(items["code"], 503);
    EXPECT_EQ(items["error"]["message"], "Filelist has not finished loading yet");
}

TEST_F(FilelistApiTest, MatchingQueuesAWholeOrARecursivePartialList) {
    // A whole list and a directory below the root are queued with different flags, so each case
    // gives the directory and the flags left once the file list flag is masked out.
    const struct {
        json directory;
        unsigned flags;
    } cases[] = {{"/", 8u}, {"/Music/", 168u}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directory.dump());
        const auto answer = admin->request("POST", "filelists/match_queue", {{"user", amyUser()}, {"directory", c.directory}});
        ASSERT_EQ(answer["code"], 204) << answer.dump();
        const auto item = queuedList();
        ASSERT_TRUE(item);
        EXPECT_EQ(item->getFlags() & ~vesk::QueueItem::FLAG_FILE_LIST, c.flags);
        // The item must go before the next case, since queuedList gives the first list it finds
        // and could return this one again.
        vesk::QueueManager::getInstance()->removeFile(item, false);
    }
}

TEST_F(FilelistApiTest, RequestErrorsAreAnsweredBeforeAnythingIsQueued) {
    // Hides the fixture's member of the same name within this test, while amyCid() goes on reading
    // the member.
    const auto amy = amyUser();
    const json own = {{"cid", ownCid()}, {"hub_url", "adc://users.example:1511"}};
    // An ADC hub's own entry: the registry knows its zero CID, but nothing can be fetched from it.
    const auto hubEntry = vesk::ClientManager::getInstance()->getUser(vesk::CID());
    const json hubUser = {{"cid", hubEntry->getCID().toBase32()}, {"hub_url", "adc://users.example:1511"}};
    // A row is one request with the status and the text it must get. An empty message marks a row
    // that is checked by the field of its error instead.
    const struct {
        std::string method;
        std::string path;
        json body;
        int status;
        std::string message;
    } cases[] = {
        {"POST", "filelists", {{"user", amy}, {"directory", "Music/"}}, 422, "Path Music/ isn't a valid ADC directory path"},
        {"POST", "filelists", {{"user", amy}, {"directory", "/Music"}}, 422, "Path /Music isn't a valid ADC directory path"},
        // No list holds such names: the listing would show a directory that nothing can fill or open.
        {"POST", "filelists", {{"user", amy}, {"directory", "/Music/../"}}, 422,
         "Path /Music/../ isn't a valid ADC directory path"},
        {"POST", "filelists/match_queue", {{"user", amy}, {"directory", "/./"}}, 422,
         "Path /./ isn't a valid ADC directory path"},
        {"POST", "filelists/directory_downloads", {{"user", amy}, {"list_path", "/Music//"}}, 422,
         "Path /Music// isn't a valid ADC directory path"},
        {"POST", "filelists/directory_downloads", {{"user", amy}, {"list_path", "/Music/../"}}, 422,
         "Path /Music/../ isn't a valid ADC directory path"},
        {"POST", "filelists", {{"user", own}}, 400, "Own CID isn't allowed for this command"},
        {"POST", "filelists/match_queue", {{"user", own}}, 400, "Own CID isn't allowed for this command"},
        {"POST", "filelists", {{"user", hubUser}}, 400, "User not found"},
        {"POST", "filelists/match_queue", {{"user", hubUser}}, 400, "User not found"},
        {"POST", "filelists/directory_downloads", {{"user", hubUser}, {"list_path", "/Music/"}}, 400, "User not found"},
        {"POST", "filelists", {{"user", nullptr}}, 422, "Field can't be null"},
        {"POST", "filelists/match_queue", {{"user", nullptr}}, 422, "Field can't be null"},
        {"POST", "filelists/directory_downloads", {{"user", nullptr}, {"list_path", "/Music/"}}, 422,
         "Field can't be null"},
        {"POST", "filelists/directory_downloads", {{"user", amy}, {"list_path", "/"}}, 422, ""},
        {"GET", "filelists/directory_downloads/12345", nullptr, 404, "Directory download 12345 was not found"},
        {"DELETE", "filelists/directory_downloads/12345", nullptr, 404, "Directory download 12345 was not found"},
        {"GET", "filelists/" + amyCid(), nullptr, 404, "Entity " + amyCid() + " was not found"},
        {"GET", "filelists/" + amyCid() + "/items/0/10", nullptr, 404, "Entity " + amyCid() + " was not found"},
        // The digits 0, 1, 8 and 9 pass the route but are no base32: the text names no list.
        {"GET", "filelists/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA1", nullptr, 404,
         "Entity AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA1 was not found"},
        {"DELETE", "filelists/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA8", nullptr, 404,
         "Entity AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA8 was not found"},
        {"GET", "filelists/0AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA/items/0/10", nullptr, 404,
         "Entity 0AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA was not found"},
        {"POST", "filelists/self", {{"share_profile", 4242}}, 400, "Invalid share profile: 4242"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " " + c.body.dump());
        const auto answer = admin->request(c.method, c.path, c.body);
        EXPECT_EQ(answer["code"], c.status) << answer.dump();
        // The row with an empty message asks to download the list path /. A download takes its
        // name from the last part of the path, and the root has none, so the error names
        // target_name.
        if (c.status == 422) {
            if (!c.message.empty()) {
                EXPECT_EQ(answer["error"]["message"], c.message);
            } else {
                EXPECT_EQ(answer["error"]["field"], "target_name");
            }
        } else {
            EXPECT_EQ(answer["error"]["message"], c.message);
        }
    }
    // Checked once after all the rows. They share one fixture, so a request that queued something
    // before it failed would show here, whichever row it was.
    EXPECT_FALSE(queuedList());
    EXPECT_EQ(admin->request("GET", "filelists/directory_downloads")["data"], json::array());
}

TEST_F(FilelistApiTest, ADirectoryDownloadIsNamedAfterItsListPath) {
    subscribe(*admin, {"filelist_directory_download_added"});
    // log_bundle_errors is sent as null and accepted, unlike user, for which null is refused with
    // a 422.
    const auto added = admin->request("POST", "filelists/directory_downloads",
                                      {{"user", amyUser()}, {"list_path", "/Music/Albums/"}, {"log_bundle_errors", nullptr}});
    ASSERT_EQ(added["code"], 200) << added.dump();
    // The name is the last part of the list path, so /Music/Albums/ gives Albums.
    EXPECT_EQ(added["data"]["target_name"], "Albums");
    EXPECT_EQ(added["data"]["list_path"], "/Music/Albums/");
    EXPECT_EQ(added["data"]["state"], "pending");
    EXPECT_TRUE(added["data"]["queue_info"].is_null());
    EXPECT_TRUE(admin->waitForEvent("filelist_directory_download_added"));
    // The id is a number in the JSON but has to be text in the route.
    const auto id = std::to_string(added["data"]["id"].get<uint32_t>());
    EXPECT_EQ(admin->request("GET", "filelists/directory_downloads/" + id)["data"]["id"], added["data"]["id"]);
    EXPECT_EQ(admin->request("GET", "filelists/directory_downloads")["data"].size(), 1u);
    EXPECT_EQ(admin->request("DELETE", "filelists/directory_downloads/" + id)["code"], 204);
}

} // namespace

namespace {

TEST_F(FilelistApiTest, EveryRouteChecksItsPermission) {
    openOwnList();
    const auto list = "filelists/" + ownCid();
    // The rows are sent with an empty body, and directory download 1 does not exist. A 403 is
    // expected all the same, so the permission has to be checked before the body is read and
    // before anything is looked up.
    const struct {
        std::string method;
        std::string path;
        std::string permission;
    } routes[] = {
        {"GET", "filelists", "filelists_view"},
        {"GET", list, "filelists_view"},
        {"DELETE", list, "filelists_view"},
        {"POST", "filelists", "filelists_edit"},
        {"POST", "filelists/self", "filelists_edit"},
        {"GET", "filelists/directory_downloads", "download"},
        {"POST", "filelists/directory_downloads", "download"},
        {"GET", "filelists/directory_downloads/1", "download"},
        {"DELETE", "filelists/directory_downloads/1", "download"},
        {"POST", "filelists/match_queue", "queue_edit"},
        {"POST", "filelists/listeners/filelist_created", "filelists_view"},
        {"PATCH", list, "filelists_view"},
        {"POST", list + "/directory", "filelists_view"},
        {"POST", list + "/read", "filelists_view"},
        {"GET", list + "/items/0/1", "filelists_view"},
        {"GET", list + "/items/1", "filelists_view"},
        {"POST", list + "/listeners/filelist_updated", "filelists_view"},
        {"POST", list + "/filelist_view/settings", "filelists_view"},
    };
    // events_view is asked for by none of the rows, so this user can log in and still has to be
    // refused on each route.
    env.addUser("nobody", "secret", {"events_view"});
    const auto nobody = test::ApiTestEnvironment::bearer(env.login("nobody", "secret")["auth_token"]);
    for (const auto& route : routes) {
        const auto answer = env.http(route.method, route.path, json::object(), nobody);
        EXPECT_EQ(answer.status, 403) << route.method << " " << route.path;
        // Over HTTP the status stands apart from the body and the text is at the top of it, unlike
        // the socket's answers, which have the code and the error within one JSON.
        EXPECT_EQ(answer.body["message"], "The permission " + route.permission + " is required for accessing this method")
            << route.path;
    }
}

} // namespace

namespace {

TEST_F(FilelistApiTest, StateReadFlagAndPatches) {
    openOwnList();
    const auto list = "filelists/" + ownCid();
    EXPECT_EQ(admin->request("GET", list)["data"]["state"], json({{"id", "loaded"}, {"str", "Loaded"}}));

    EXPECT_EQ(admin->request("POST", list + "/read")["code"], 204);
    // The data has one member, so the update tells of the change alone and does not repeat the
    // whole list.
    const auto read = admin->waitFor([](const json& e) { return e["data"].contains("read") && e["data"].size() == 1; });
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)["data"]["read"], true);

    // Members that do not apply to the list are not read.
    for (const json& body : {json::object(), json({{"hub_url", "adc://nowhere.example:1"}})}) {
        EXPECT_EQ(admin->request("PATCH", list, body)["code"], 204) << body.dump();
    }
    // A profile does apply to the own list, so an unknown one is refused here. The same body is
    // accepted further down for the other user's list, where it is not read.
    const auto refused = admin->request("PATCH", list, {{"share_profile", 4242}});
    EXPECT_EQ(refused["code"], 400);
    EXPECT_EQ(refused["error"]["message"], "Invalid share profile: 4242");
    // The profile has to be there before the PATCH names it, or the request would be refused as
    // 4242 was.
    share().addProfile(std::make_shared<vesk::ShareProfile>("Other", 5));
    EXPECT_EQ(admin->request("PATCH", list, {{"share_profile", 5}})["code"], 204);
    const auto changed = admin->waitFor([](const json& e) { return e["data"].contains("share_profile"); });
    ASSERT_TRUE(changed);
    EXPECT_EQ((*changed)["data"]["share_profile"], json({{"id", 5}, {"str", "Other"}}));

    // Another user's list takes a hub, not a profile.
    ASSERT_EQ(admin->request("POST", "filelists", {{"user", amyUser()}})["code"], 200);
    const auto amyList = "filelists/" + amyCid();
    EXPECT_EQ(admin->request("PATCH", amyList, {{"share_profile", 4242}})["code"], 204);
    const auto noHub = admin->request("PATCH", amyList, {{"hub_url", "adc://nowhere.example:1"}});
    EXPECT_EQ(noHub["code"], 400);
    EXPECT_EQ(noHub["error"]["message"], "Hub adc://nowhere.example:1 was not found");
    EXPECT_EQ(admin->request("PATCH", amyList, {{"hub_url", hub.client()->getHubUrl()}})["code"], 204);
}

// The listing rebuilds its directories on its own thread while requests read the list and its items.
TEST_F(FilelistApiTest, ReadersMeetDirectoryChangesSafely) {
    openOwnList();
    // The reader gets a token of its own and goes over HTTP, so the thread does not share admin's
    // socket with the loop below.
    const auto token = env.login("admin", "secret")["auth_token"].get<std::string>();
    // Both are atomic because two threads use them: the reader counts its finished passes and the
    // test tells it to end.
    std::atomic<int> reads{0};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            const auto list = env.http("GET", "filelists/" + ownCid(), nullptr, test::ApiTestEnvironment::bearer(token));
            const auto items = env.http("GET", "filelists/" + ownCid() + "/items/0/10", nullptr,
                                        test::ApiTestEnvironment::bearer(token));
            EXPECT_EQ(list.status, 200);
            // Either status is right, as the items may be asked for in the middle of a rebuild.
            // The list itself has to answer 200 throughout.
            EXPECT_TRUE(items.status == 200 || items.status == 503) << items.body.dump();
            ++reads;
        }
    });
    // The changes begin after one full pass, so the reader is known to be at work by then.
    ASSERT_TRUE(vesk::test::eventually([&] { return reads > 0; }));
    for (const auto* path : {"/Share/", "/Share/Music/", "/Share/", "/"}) {
        // Taken before the request, so the wait at the end of the round needs one more finished
        // pass and the reader cannot have stood still meanwhile.
        const auto before = reads.load();
        // Some of these directories have been loaded before. The reload asks for them to be loaded
        // again, so that each round gives the reader a rebuild to meet.
        ASSERT_EQ(admin->request("POST", "filelists/" + ownCid() + "/directory", {{"list_path", path}, {"reload", true}})["code"],
                  204);
        EXPECT_TRUE(waitForLocation(path));
        // The reader ran while this change was made.
        EXPECT_TRUE(vesk::test::eventually([&] { return reads > before; }));
    }
    // The reader looks at this between passes, so the join waits at most for the pass under way.
    done = true;
    reader.join();
}

} // namespace

namespace {

// A partial list of another user whose subdirectory has not come yet.
TEST_F(FilelistApiTest, AnIncompleteDirectoryIsNotYetAvailable) {
    subscribe(*admin, {"filelist_updated"});
    ASSERT_EQ(admin->request("POST", "filelists", {{"user", amyUser()}})["code"], 200);
    const auto listing = vesk::DirectoryListingManager::getInstance()->findList(amy->getUser());
    ASSERT_TRUE(listing);
    // Plays the part of the peer by giving the XML straight to the listing, with no transfer.
    // Music is marked incomplete and has a size but no entries, while a.txt is a whole item.
    listing->addPartialListLoadTask(
        "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n<FileListing Version=\"1\" CID=\"" + amyCid() +
            "\" Base=\"/\" Generator=\"test\">\n<Directory Name=\"Music\" Incomplete=\"1\" Children=\"1\" Size=\"1000\"/>\n"
            "<File Name=\"a.txt\" Size=\"5\" TTH=\"LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ\"/>\n</FileListing>",
        "/", false);
    ASSERT_TRUE(waitForLocation("/"));
    const auto list = "filelists/" + amyCid();
    const auto root = admin->request("GET", list + "/items/0/10")["data"]["items"];
    ASSERT_EQ(root.size(), 2u) << root.dump();
    EXPECT_EQ(root[0]["name"], "Music");
    EXPECT_EQ(root[0]["complete"], false);
    // The directory came without entries, so the 1000 is taken from its Size attribute and not
    // added up from files.
    EXPECT_EQ(root[0]["size"], 1000);
    // The share has a directory of that name.
    EXPECT_EQ(root[0]["dupe"], json({{"id", "share_partial"}, {"paths", {"/srv/share/Music/"}}}));
    EXPECT_EQ(root[1]["tth"], "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ");

    const auto badPath = admin->request("POST", list + "/directory", {{"list_path", "Music/"}});
    EXPECT_EQ(badPath["code"], 422);
    EXPECT_EQ(badPath["error"]["message"], "Path Music/ isn't a valid ADC directory path");

    // The change is made at once; the content is asked of the user, who never answers here.
    ASSERT_EQ(admin->request("POST", list + "/directory", {{"list_path", "/Music/"}})["code"], 204);
    // waitForLocation would not do here, as it asks for a complete directory and this one is shown
    // while its content is still to come.
    const auto moved = admin->waitFor([](const json& e) {
        return e["data"].contains("location") && e["data"]["location"].is_object() &&
               e["data"]["location"]["path"] == "/Music/";
    });
    ASSERT_TRUE(moved);
    EXPECT_EQ((*moved)["data"]["location"]["complete"], false);
    const auto pending = admin->request("GET", list + "/items/0/10");
    EXPECT_EQ(pending["code"], 503);
    // The tests meet three texts with a 503: the list as a whole has not loaded, the content of a
    // directory has not come from the user, as here, or the content is there and the session has
    // not yet built its items.
    EXPECT_EQ(pending["error"]["message"], "Content of directory /Music/ is not yet available");
}

} // namespace

namespace {

// Builds the XML of a partial list. The base has to be the directory that is also given to the
// load task, and the entries are put in unescaped, so they must be well-formed XML themselves.
std::string partialList(const std::string& cid, const std::string& base, const std::string& entries) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n<FileListing Version=\"1\" CID=\"" + cid +
           "\" Base=\"" + base + "\" Generator=\"test\">\n" + entries + "</FileListing>";
}

// The client asked for a directory, then moved on before its content came: what came is merged,
// and the client's directory stays the one shown.
TEST_F(FilelistApiTest, ContentArrivingForADirectoryLeftShowsNoForeignItems) {
    subscribe(*admin, {"filelist_updated"});
    ASSERT_EQ(admin->request("POST", "filelists", {{"user", amyUser()}})["code"], 200);
    const auto listing = vesk::DirectoryListingManager::getInstance()->findList(amy->getUser());
    ASSERT_TRUE(listing);
    // Music is incomplete, so its content has to be asked of the user, while Docs comes with its
    // file and can be opened from what is there. That lets the test leave Music with its content
    // still awaited.
    listing->addPartialListLoadTask(
        partialList(amyCid(), "/",
                    "<Directory Name=\"Music\" Incomplete=\"1\" Children=\"1\" Size=\"1000\"/>\n"
                    "<Directory Name=\"Docs\">\n<File Name=\"d.txt\" Size=\"5\" "
                    "TTH=\"LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ\"/>\n</Directory>\n"),
        "/", false);
    ASSERT_TRUE(waitForLocation("/"));
    const auto list = "filelists/" + amyCid();
    ASSERT_EQ(admin->request("POST", list + "/directory", {{"list_path", "/Music/"}})["code"], 204);
    ASSERT_TRUE(queuedList());
    ASSERT_EQ(admin->request("POST", list + "/directory", {{"list_path", "/Docs/"}})["code"], 204);
    ASSERT_TRUE(waitForLocation("/Docs/"));

    listing->addPartialListLoadTask(
        partialList(amyCid(), "/Music/",
                    "<File Name=\"m1.mp3\" Size=\"600\" TTH=\"LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ\"/>\n"
                    "<File Name=\"m2.mp3\" Size=\"400\" TTH=\"LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ\"/>\n"),
        "/Music/", false);
    // The task is queued after the load, so the wait ends when the load is done. A location event
    // could not serve, as the directory shown is meant to stay the same.
    std::promise<void> drained;
    listing->addAsyncTask([&drained] { drained.set_value(); });
    drained.get_future().wait();

    const auto shown = admin->request("GET", list + "/items/0/10");
    ASSERT_EQ(shown["code"], 200) << shown.dump();
    EXPECT_EQ(shown["data"]["list_path"], "/Docs/");
    ASSERT_EQ(shown["data"]["items"].size(), 1u) << shown.dump();
    EXPECT_EQ(shown["data"]["items"][0]["name"], "d.txt");
    // The merged content is there when the client comes back.
    ASSERT_EQ(admin->request("POST", list + "/directory", {{"list_path", "/Music/"}})["code"], 204);
    ASSERT_TRUE(waitForLocation("/Music/"));
    // These are m1.mp3 and m2.mp3, and 600 + 400 is the 1000 announced while the directory was
    // incomplete.
    EXPECT_EQ(admin->request("GET", list + "/items/0/10")["data"]["items"].size(), 2u);
}

// A session that first comes while the current directory reloads builds no items then; a reload
// whose list leaves the queue unfetched ends with no "loading finished", and the directory it left
// idle is still browsed.
TEST_F(FilelistApiTest, ASessionThatCameDuringAReloadThatEndedUnfetchedSeesTheItems) {
    ASSERT_EQ(admin->request("POST", "filelists", {{"user", amyUser()}})["code"], 200);
    const auto listing = vesk::DirectoryListingManager::getInstance()->findList(amy->getUser());
    ASSERT_TRUE(listing);
    // Waits until the tasks queued so far have run. The promise is a local of the lambda, which
    // the wait keeps alive until the task has set it. Work that one of those tasks queues in turn
    // comes after this one, so such a chain needs a second call.
    const auto drain = [&listing] {
        std::promise<void> drained;
        listing->addAsyncTask([&drained] { drained.set_value(); });
        drained.get_future().wait();
    };
    subscribe(*admin, {"filelist_updated"});
    listing->addPartialListLoadTask(
        partialList(amyCid(), "/",
                    "<Directory Name=\"Docs\">\n<File Name=\"d.txt\" Size=\"5\" "
                    "TTH=\"LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ\"/>\n</Directory>\n"),
        "/", false);
    ASSERT_TRUE(waitForLocation("/"));
    const auto list = "filelists/" + amyCid();
    ASSERT_EQ(admin->request("POST", list + "/directory", {{"list_path", "/Docs/"}})["code"], 204);
    ASSERT_TRUE(waitForLocation("/Docs/"));
    ASSERT_EQ(admin->request("POST", list + "/directory", {{"list_path", "/Docs/"}, {"reload", true}})["code"], 204);
    // The change is made on the listing's thread, so the reload can be looked for in the queue
    // once that thread has got past it.
    drain();
    vesk::QueueItemPtr reload;
    // queuedList() would not do here, because opening the list queued one for the root as well.
    // The reload is picked out by its temp target, /Docs/.
    for (const auto& item : vesk::QueueManager::getInstance()->getQueuedFiles()) {
        if (item->isFileList() && item->getTempTarget() == "/Docs/") {
            reload = item;
        }
    }
    ASSERT_TRUE(reload);

    const auto token = env.login("admin", "secret")["auth_token"].get<std::string>();
    ApiSocket later(env.openSocket(token));
    // The first request of the new session under filelists, made while the reload of /Docs/ still
    // waits in the queue.
    ASSERT_EQ(later.request("POST", "filelists/listeners/filelist_updated")["code"], 204);
    vesk::QueueManager::getInstance()->removeFile(reload, false);
    // The removal's task, then the state change it tells of.
    drain();
    drain();

    const auto shown = later.request("GET", list + "/items/0/10");
    ASSERT_EQ(shown["code"], 200) << shown.dump();
    ASSERT_EQ(shown["data"]["items"].size(), 1u) << shown.dump();
    EXPECT_EQ(shown["data"]["items"][0]["name"], "d.txt");
    // It is not enough that the items can be fetched: this session also has to be told where the
    // list stands, or a client that waits for the event would show nothing.
    EXPECT_TRUE(later.waitFor([](const json& e) {
        return e.value("event", "") == "filelist_updated" && e["data"].contains("location") &&
               e["data"]["location"]["path"] == "/Docs/";
    }));
}

// The download was handed to the open list, which closed before it looked the directory up.
TEST_F(FilelistApiTest, ADirectoryDownloadHandedToAListThatClosesFetchesItsOwnList) {
    ASSERT_EQ(admin->request("POST", "filelists", {{"user", amyUser()}})["code"], 200);
    const auto listing = vesk::DirectoryListingManager::getInstance()->findList(amy->getUser());
    ASSERT_TRUE(listing);
    std::promise<void> release;
    auto released = release.get_future().share();
    // Holds the listing's thread, so what the download leaves for the list to do stays behind this
    // task until the list has been closed. A shared_future can be copied, so the task has its own
    // and does not refer to a local.
    listing->addAsyncTask([released] { released.wait(); });

    const auto added =
        admin->request("POST", "filelists/directory_downloads", {{"user", amyUser()}, {"list_path", "/Music/"}});
    ASSERT_EQ(added["code"], 200) << added.dump();
    ASSERT_EQ(admin->request("DELETE", "filelists/" + amyCid())["code"], 204);
    release.set_value();

    // The list is asked for again off the queue's delivery of the removal, on the manager's own thread.
    vesk::QueueItemPtr item;
    // The condition also assigns, so the item found by the poll that succeeds is kept for the
    // checks below.
    ASSERT_TRUE(vesk::test::eventually([&] { return (item = queuedList()) != nullptr; }));
    EXPECT_TRUE(item->isSet(vesk::QueueItem::FLAG_BROWSE));
    // The temp target is the directory to download, which tells this list from the one for the
    // root that the opening queued.
    EXPECT_EQ(item->getTempTarget(), "/Music/");
    const auto id = std::to_string(added["data"]["id"].get<uint32_t>());
    // The id from the first answer still leads to the download, so it outlived the list it had
    // been handed to.
    EXPECT_EQ(admin->request("GET", "filelists/directory_downloads/" + id)["data"]["state"], "pending");
}

// Opens the own list again as the first one closes: as a request on another thread could, between
// the manager's forgetting the old list and its telling so.
class ReopenOnClose : public vesk::DirectoryListingManagerListener {
public:
    explicit ReopenOnClose(int profile) : profile(profile) { vesk::DirectoryListingManager::getInstance()->addListener(this); }
    ~ReopenOnClose() override { vesk::DirectoryListingManager::getInstance()->removeListener(this); }

private:
    void on(ListingClosed, const ListingPtr&) noexcept override {
        // exchange lets one closing through, however many are told. The flag is set before the
        // opening, so a closing told during that call would not open yet another list.
        if (!reopened.exchange(true)) {
            vesk::DirectoryListingManager::getInstance()->openOwnList(profile, "/");
        }
    }

    const int profile;
    std::atomic<bool> reopened{false};
};

TEST_F(FilelistApiTest, AListOpenedAgainAsTheOldOneClosesCanBeBrowsed) {
    // Registered before admin's first request under filelists, which makes the session's module.
    // This listener therefore hears of the closing first, and the new list is there when the
    // module learns that the old one ended.
    ReopenOnClose reopen(profile());
    openOwnList();
    // Subscribed after the opening, and what has come so far is taken out, so the creation of the
    // first list is not among the events counted below.
    subscribe(*admin, {"filelist_created", "filelist_removed"});
    admin->takeEvents();
    ASSERT_EQ(admin->request("DELETE", "filelists/" + ownCid())["code"], 204);
    // The old list's closing, told after the new one was announced, does not take the id away.
    std::vector<std::string> announced;
    for (const auto& event : admin->takeEvents()) {
        const auto name = event.value("event", "");
        if (name == "filelist_created" || name == "filelist_removed") {
            announced.push_back(name);
        }
    }
    // Both lists have the same id, the own CID. A filelist_removed sent after the creation would
    // make a client drop the list that is open.
    EXPECT_EQ(announced, std::vector<std::string>{"filelist_created"});
    const auto reopened = vesk::DirectoryListingManager::getInstance()->findList(vesk::ClientManager::getInstance()->getOwnUser());
    ASSERT_TRUE(reopened);

    const auto list = admin->request("GET", "filelists/" + ownCid());
    ASSERT_EQ(list["code"], 200) << list.dump();
    EXPECT_TRUE(vesk::test::eventually([&] { return items("0/10")["code"] == 200; }));
}

// Closes a list as soon as it is created: as a request on another thread could, between the
// manager's taking the list and its telling so.
class CloseOnCreate : public vesk::DirectoryListingManagerListener {
public:
    CloseOnCreate() { vesk::DirectoryListingManager::getInstance()->addListener(this); }
    ~CloseOnCreate() override { vesk::DirectoryListingManager::getInstance()->removeListener(this); }

private:
    void on(ListingCreated, const ListingPtr& listing) noexcept override {
        // Closes the first list alone. The test opens the own list once more while this listener
        // is still registered, and that one has to stay.
        if (!closed.exchange(true)) {
            vesk::DirectoryListingManager::getInstance()->removeList(listing->getUser());
        }
    }

    std::atomic<bool> closed{false};
};

TEST_F(FilelistApiTest, AListClosedBeforeItsCreationIsToldIsNotKept) {
    CloseOnCreate closer;
    subscribe(*admin, {"filelist_created", "filelist_removed"});
    admin->takeEvents();
    // Answered with 200 although the list is gone by then, as it was closed in the course of being
    // opened. The checks that follow look for anything left of it.
    ASSERT_EQ(admin->request("POST", "filelists/self")["code"], 200);
    ASSERT_FALSE(vesk::DirectoryListingManager::getInstance()->findList(vesk::ClientManager::getInstance()->getOwnUser()));

    EXPECT_EQ(admin->request("GET", "filelists")["data"], json::array());
    EXPECT_EQ(admin->request("GET", "filelists/" + ownCid())["code"], 404);
    // Neither told, as the list came and went before the session could show it.
    for (const auto& event : admin->takeEvents()) {
        EXPECT_NE(event.value("event", ""), "filelist_created");
    }

    // The own list opens again for browsing.
    openOwnList();
    EXPECT_EQ(admin->request("GET", "filelists")["data"].size(), 1u);
}

// A peer whose first partial list comes empty: the listing shows its root, loaded, as no later
// list would come unless the user moved.
TEST_F(FilelistApiTest, AnEmptyFirstPartialListShowsTheRootAsLoaded) {
    ASSERT_EQ(admin->request("POST", "filelists", {{"user", amyUser()}})["code"], 200);
    // Fetched for its target, which the notice of the removal below has to name.
    const auto item = queuedList();
    ASSERT_TRUE(item);
    const auto listing = vesk::DirectoryListingManager::getInstance()->findList(amy->getUser());
    ASSERT_TRUE(listing);
    // What the file-list manager passes on when the queue tells of a partial list that finished
    // with no content.
    listing->onEmptyPartialList("/");
    listing->onListRemovedQueue(item->getTarget(), "/", true);

    std::promise<void> drained;
    // What the two calls above leave to the listing's thread is done once this task has run, so
    // the state read next is the final one.
    listing->addAsyncTask([&drained] { drained.set_value(); });
    drained.get_future().wait();

    const auto list = admin->request("GET", "filelists/" + amyCid());
    EXPECT_EQ(list["data"]["state"], json({{"id", "loaded"}, {"str", "Loaded"}})) << list.dump();
    EXPECT_EQ(list["data"]["location"]["path"], "/");
}

// Matches an update whose one member is the state. Updates that carry the state along with other
// members are passed over, so that the states can be followed by themselves.
bool isStateEvent(const json& event) {
    return event.value("event", "") == "filelist_updated" && event["data"].size() == 1 && event["data"].contains("state");
}

// A reload marks the directory as loading before the list's task runs and clears it after.
TEST_F(FilelistApiTest, TheStateTellsOfParsingWhileADirectoryReloads) {
    openOwnList();
    // The state that came from the opening is waited for and the rest taken out, so that its
    // Loaded cannot stand in for the one that ends the reload.
    const auto first = admin->waitFor(isStateEvent);
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["data"]["state"], json({{"id", "loaded"}, {"str", "Loaded"}}));
    admin->takeEvents();

    ASSERT_EQ(admin->request("POST", "filelists/" + ownCid() + "/directory", {{"list_path", "/Share/Music/"}, {"reload", true}})["code"],
              204);
    // The second wait has to give a later event than the first, so the loop checks the order too:
    // Parsing data, then Loaded.
    for (const auto* expected : {"Parsing data", "Loaded"}) {
        const auto state = admin->waitFor(isStateEvent);
        ASSERT_TRUE(state) << expected;
        EXPECT_EQ((*state)["data"]["state"]["str"], expected);
    }
}

// A session that comes after the list has loaded builds its items on the listing's thread; until
// they are there, items are not answered.
TEST_F(FilelistApiTest, ANewSessionsItemsWaitForTheListingsThread) {
    openOwnList();
    const auto listing = vesk::DirectoryListingManager::getInstance()->findList(vesk::ClientManager::getInstance()->getOwnUser());
    ASSERT_TRUE(listing);
    std::promise<void> release;
    auto released = release.get_future().share();
    // Until the release, no later task of the listing can run, which keeps the items of a new
    // session from being built.
    listing->addAsyncTask([released] { released.wait(); });

    const auto token = env.login("admin", "secret")["auth_token"].get<std::string>();
    const auto headers = test::ApiTestEnvironment::bearer(token);
    const auto list = env.http("GET", "filelists/" + ownCid(), nullptr, headers);
    // The state is that of the listing, which finished loading before, so a client can read Loaded
    // here and still be refused the items.
    EXPECT_EQ(list.body["state"], json({{"id", "loaded"}, {"str", "Loaded"}}));
    const auto waiting = env.http("GET", "filelists/" + ownCid() + "/items/0/10", nullptr, headers);
    EXPECT_EQ(waiting.status, 503);
    EXPECT_EQ(waiting.body["message"], "Content of directory / has not finished loading yet");

    release.set_value();
    EXPECT_TRUE(vesk::test::eventually(
        [&] { return env.http("GET", "filelists/" + ownCid() + "/items/0/10", nullptr, headers).status == 200; }));
}

} // namespace

namespace {

// Once armed, holds the listing's thread in the next event of the chosen kind, after the tree has
// changed and before the listeners added later have heard of it.
class HoldListingEvent final : public vesk::DirectoryListingListener {
public:
    enum Event { DIRECTORY_CHANGED, LOADING_FINISHED };

    // The listener gets its place among the listing's listeners here, so it has to be made before
    // those it is meant to hold back.
    HoldListingEvent(const vesk::DirectoryListing::Ptr& listing, Event event) : listing(listing), event(event) {
        listing->addListener(this);
    }
    ~HoldListingEvent() override {
        // Comes before the removal, so that a test that ends early does not leave the listing's
        // thread waiting on a promise that is about to be destroyed.
        release();
        listing->removeListener(this);
    }

    // Kept apart from the constructor because events of the same kind also come while a test
    // prepares its list, and those have to pass.
    void arm() { armed = true; }
    // Waits with no time limit, so arm() and the step that fires the event have to come before it.
    void waitHeld() { heldFuture.wait(); }
    void release() {
        // The destructor calls this again after a test has done so. Setting a promise twice
        // throws, so the flag lets one call through.
        if (!released.exchange(true)) {
            releasePromise.set_value();
        }
    }

private:
    void on(DirectoryChanged, const std::string&, vesk::DirectoryLoadType) noexcept override {
        holdOn(DIRECTORY_CHANGED);
    }
    void on(LoadingFinished, int64_t, const std::string&, vesk::DirectoryLoadType) noexcept override {
        holdOn(LOADING_FINISHED);
    }

    void holdOn(Event fired) {
        // holding is tested last, so an event of the other kind, or one that comes before arm(),
        // does not use up the hold. Later events find it set and pass, which also keeps the
        // promise from being set twice: that would throw, and a throw out of these noexcept
        // handlers ends the program.
        if (fired == event && armed && !holding.exchange(true)) {
            // Told before the wait. The test releases after it has seen the hold, so the other
            // order would leave both sides waiting for each other.
            heldPromise.set_value();
            releaseFuture.wait();
        }
    }

    const vesk::DirectoryListing::Ptr listing;
    const Event event;
    std::promise<void> heldPromise;
    // Members are initialised in the order of declaration, so each promise has to stay ahead of
    // the future taken from it.
    std::future<void> heldFuture = heldPromise.get_future();
    std::promise<void> releasePromise;
    std::shared_future<void> releaseFuture = releasePromise.get_future().share();
    std::atomic<bool> armed{false};
    std::atomic<bool> holding{false};
    std::atomic<bool> released{false};
};

// Items asked for while the listing has moved on but the session's module has not yet rebuilt them
// are not the previous directory's under the new path.
TEST_F(FilelistApiTest, ItemsAreNeverTheDirectoryLeftsUnderTheNewPath) {
    // Opened through the manager, since a request would make the session's module before hold
    // could be registered, and the module would then hear of each change first.
    const auto listing = vesk::DirectoryListingManager::getInstance()->openOwnList(profile(), "/");
    HoldListingEvent hold(listing, HoldListingEvent::DIRECTORY_CHANGED);
    const auto change = [&](const std::string& path) {
        return admin->request("POST", "filelists/" + ownCid() + "/directory", {{"list_path", path}})["code"];
    };
    ASSERT_TRUE(vesk::test::eventually([&] { return items("0/10")["code"] == 200; }));
    ASSERT_EQ(change("/Share/"), 204);
    // An answer without items counts as size 0, so the poll goes on until the three entries of
    // /Share/ are there.
    ASSERT_TRUE(vesk::test::eventually([&] { return items("0/10")["data"]["items"].size() == 3u; }));

    // Back to the root, which is loaded: only the items wait for the module.
    hold.arm();
    ASSERT_EQ(change("/"), 204);
    hold.waitHeld();
    // The listing stands at / while the session still has the three items of /Share/. If they were
    // sent, the answer would name the root and show another directory's entries.
    const auto during = items("0/10");
    EXPECT_EQ(during["code"], 503) << during.dump();
    EXPECT_EQ(during["error"]["message"], "Content of directory / has not finished loading yet");

    hold.release();
    EXPECT_TRUE(vesk::test::eventually([&] {
        const auto shown = items("0/10");
        // The path and the count are taken from one answer, so they have to fit each other: / with
        // its single entry, Share.
        return shown["data"]["list_path"] == "/" && shown["data"]["items"].size() == 1u;
    }));
}

// The content of the directory where the client stands came, and the session's module has not yet
// rebuilt its items: what it built while the directory was incomplete is not that content.
TEST_F(FilelistApiTest, ItemsOfADirectoryWhoseContentCameAreNeverThoseItHadBefore) {
    const auto listing = vesk::DirectoryListingManager::getInstance()->openRemoteFileList(
        {vesk::HintedUser(amy->getUser(), hub.client()->getHubUrl()), nullptr, "/"},
        vesk::QueueItem::FLAG_PARTIAL_LIST | vesk::QueueItem::FLAG_CLIENT_VIEW);
    ASSERT_TRUE(listing);
    // Heard of before the session's module, which is made by the first request below.
    HoldListingEvent hold(listing, HoldListingEvent::LOADING_FINISHED);
    subscribe(*admin, {"filelist_updated"});
    const auto list = "filelists/" + amyCid();
    // This load ends with the kind of event that hold looks for, but hold is not armed yet, so the
    // event passes.
    listing->addPartialListLoadTask(
        partialList(amyCid(), "/", "<Directory Name=\"Music\" Incomplete=\"1\" Children=\"0\" Size=\"10\"/>\n"), "/",
        false);
    ASSERT_TRUE(waitForLocation("/"));
    ASSERT_EQ(admin->request("POST", list + "/directory", {{"list_path", "/Music/"}})["code"], 204);
    ASSERT_TRUE(admin->waitFor([](const json& e) {
        return e["data"].contains("location") && e["data"]["location"].is_object() &&
               e["data"]["location"]["path"] == "/Music/";
    }));

    // Armed after the move to /Music/, so the event it stops is the one that ends the load of that
    // directory's content.
    hold.arm();
    listing->addPartialListLoadTask(
        partialList(amyCid(), "/Music/",
                    "<File Name=\"m1.mp3\" Size=\"6\" TTH=\"LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ\"/>\n"
                    "<File Name=\"m2.mp3\" Size=\"4\" TTH=\"LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ\"/>\n"),
        "/Music/", false);
    hold.waitHeld();
    // While /Music/ was incomplete the session had no entries to show for it. An answer from that
    // time would be an empty list for a directory that now has two files.
    const auto during = admin->request("GET", list + "/items/0/10");
    ASSERT_EQ(during["code"], 503) << during.dump();
    EXPECT_EQ(during["error"]["message"], "Content of directory /Music/ has not finished loading yet");

    hold.release();
    EXPECT_TRUE(vesk::test::eventually(
        [&] { return admin->request("GET", list + "/items/0/10")["data"]["items"].size() == 2u; }));
}

} // namespace

