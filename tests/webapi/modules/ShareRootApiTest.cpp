#include "webapi/modules/ShareApiTestEnvironment.h"

#include "api/Session.h"
#include "api/WebUserManager.h"
#include "modules/ShareRootApi.h"

#include "support/Eventually.h"

#include <torvane/DirectoryListing.h>
#include <torvane/File.h>
#include <torvane/HashManager.h>
#include <torvane/MemoryStreams.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/SimpleXMLReader.h>
#include <torvane/TigerHash.h>
#include <torvane/Utf8.h>
#include <torvane/Util.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace webserver;
using nlohmann::json;
using webserver::test::ApiSocket;
using webserver::test::ShareApiTestEnvironment;

namespace {

std::string tigerOfLowerCase(const std::string& text) {
    vesk::TigerHash tiger;
    const auto lower = vesk::Utf8::toLower(text);
    tiger.update(lower.data(), lower.size());
    return vesk::TTHValue(tiger.finalize()).toBase32();
}

std::vector<std::string> eventNames(const std::vector<json>& events) {
    std::vector<std::string> names;
    for (const auto& event : events) {
        names.push_back(event.value("event", ""));
    }
    return names;
}

class ShareRootApiTest : public ::testing::Test {
protected:
    ApiSocket& subscribedSocket() {
        auto& socket = env.openSocket(env.adminToken);
        env.subscribe(socket, "share_roots", {"share_root_created", "share_root_updated", "share_root_removed"});
        return socket;
    }

    ShareRootApi& moduleOf(const std::string& token) {
        const auto session = env.api.users().findSessionByToken(token);
        return dynamic_cast<ShareRootApi&>(*session->getModule("share_roots"));
    }

    ShareApiTestEnvironment env;
};

TEST_F(ShareRootApiTest, APathAloneMakesARootAnnouncedBeforeTheAnswer) {
    env.writeFile("Music/a.mp3");
    auto& socket = subscribedSocket();
    const auto path = env.path("Music/");
    const auto answer = socket.request("POST", "share_roots", {{"path", env.path("Music")}});
    ASSERT_EQ(answer["code"], 200) << answer.dump();
    const auto& root = answer["data"];
    EXPECT_EQ(root["id"], tigerOfLowerCase(path));
    EXPECT_EQ(root["path"], path);
    EXPECT_EQ(root["virtual_name"], "Music");
    EXPECT_EQ(root["profiles"][0]["id"], ShareApiTestEnvironment::defaultProfile());
    EXPECT_EQ(root["status"]["id"], "normal");

    const auto events = socket.takeEvents();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0]["event"], "share_root_created");
    EXPECT_EQ(events[1]["event"], "share_root_updated");
    EXPECT_EQ(events[1]["data"]["status"]["id"], "refresh_pending");
    EXPECT_FALSE(events[1]["data"]["status"]["refresh_task_id"].is_null());

    ASSERT_TRUE(env.waitForRefreshes());
    const auto read = env.call("GET", "share_roots/" + root["id"].get<std::string>());
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.body["status"]["id"], "normal");
    EXPECT_EQ(env.call("GET", "share_roots").body.size(), 1u);
}

TEST_F(ShareRootApiTest, RefusedAdditionsAndUnknownIds) {
    env.files.write("Shared/x.bin", "x");
    env.addRoot("Shared/");
    const struct {
        json body;
        std::string field;
        std::string message;
    } refusals[] = {
        {{{"path", env.path("Shared/")}}, "path", "Directory already shared"},
        {{{"path", env.path("Other/")}, {"profiles", {12345}}}, "profiles", "Share profile 12345 was not found"},
        {{{"path", ""}}, "path", "Field can't be empty"},
        // The settings file keeps the name as an attribute: a longer one would fail every later save.
        {{{"path", env.path("Other/")}, {"virtual_name", std::string(vesk::SimpleXMLReader::MAX_ATTRIBUTE_SIZE + 1, 'v')}},
         "virtual_name",
         "Field can't be longer than " + std::to_string(vesk::SimpleXMLReader::MAX_ATTRIBUTE_SIZE) + " bytes"},
        {json::object(), "path", "Field missing"},
        // The path is kept as a text, which has its limit too.
        {{{"path", env.path(std::string(vesk::SimpleXMLReader::MAX_TEXT_SIZE, 'p'))}},
         "path",
         "Field can't be longer than " + std::to_string(vesk::SimpleXMLReader::MAX_TEXT_SIZE) + " bytes"},
    };
    for (const auto& refusal : refusals) {
        const auto answer = env.call("POST", "share_roots", refusal.body);
        EXPECT_EQ(answer.status, 422) << refusal.body.dump().substr(0, 200);
        EXPECT_EQ(answer.body.value("field", ""), refusal.field) << refusal.body.dump().substr(0, 200);
        EXPECT_EQ(answer.body.value("message", ""), refusal.message) << refusal.body.dump().substr(0, 200);
    }
    EXPECT_EQ(env.share().getRootInfos().size(), 1u);
    EXPECT_TRUE(vesk::SettingsManager::getInstance()->save());

    const std::string unknown = "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ";
    for (const auto* method : {"GET", "PATCH", "DELETE"}) {
        const auto answer = env.call(method, "share_roots/" + unknown, json::object());
        EXPECT_EQ(answer.status, 404) << method;
        EXPECT_EQ(answer.body["message"], "Root " + unknown + " not found") << method;
    }
    const auto notBase32 = env.call("GET", "share_roots/" + std::string(38, '0') + "1");
    EXPECT_EQ(notBase32.status, 400);
    EXPECT_EQ(notBase32.body["message"], "Invalid TTH URL parameter");
}

// The share keeps a root's path cleaned, and cleaning defuses ".." and a trailing "." in names: a
// real directory named with them would become a root of another directory, or of none.
TEST_F(ShareRootApiTest, ARealDirectoryIsSharedByItsOwnPathOrRefused) {
    env.files.write("x./a.bin", "a");
    env.files.write("x_/b.bin", "b");
    env.files.write("Music/Rock/c.bin", "c");
    env.files.write("Video/d.bin", "d");
    env.files.write("Tab\there/e.bin", "e");
    for (const auto* given : {"x.", "x./", "Music/../Video/", "Music/Rock/../", "Tab\there/"}) {
        const auto answer = env.call("POST", "share_roots", {{"path", env.path(given)}});
        EXPECT_EQ(answer.status, 422) << given;
        EXPECT_EQ(answer.body.value("field", ""), "path") << given;
        EXPECT_EQ(answer.body.value("message", ""), "Invalid path: " + env.path(given)) << given;
    }
    EXPECT_TRUE(env.share().getRootInfos().empty());

    // Spellings that clean to the same directory are still taken.
    const struct {
        std::string given;
        std::string root;
    } taken[] = {
        {"Music", "Music/"},
        {"Video/./", "Video/"},
        {"x_//", "x_/"},
    };
    for (const auto& spelling : taken) {
        const auto answer = env.call("POST", "share_roots", {{"path", env.path(spelling.given)}});
        EXPECT_EQ(answer.status, 200) << spelling.given << " " << answer.body.dump();
        EXPECT_EQ(answer.body.value("path", ""), env.path(spelling.root)) << spelling.given;
    }
}

// The share would keep such a root, saved and answered as added, and share nothing from it.
TEST_F(ShareRootApiTest, APathThatIsNoDirectoryIsNoRoot) {
    env.files.write("Music/a.bin", "a");
    env.files.write("notes.txt", "n");
    ASSERT_EQ(::symlink(env.path("notes.txt").c_str(), env.path("LinkToFile").c_str()), 0);
    ASSERT_EQ(::symlink("Loop", env.path("Loop").c_str()), 0);
    ASSERT_EQ(::symlink(env.path("Music").c_str(), env.path("LinkToMusic").c_str()), 0);
    for (const auto* given : {"Missing/", "notes.txt", "LinkToFile", "Loop"}) {
        const auto answer = env.call("POST", "share_roots", {{"path", env.path(given)}});
        EXPECT_EQ(answer.status, 422) << given;
        EXPECT_EQ(answer.body.value("field", ""), "path") << given;
        EXPECT_EQ(answer.body.value("message", ""),
                  "Directory " + vesk::Util::ensureTrailingSlash(env.path(given)) + " doesn't exist")
            << given;
    }
    EXPECT_TRUE(env.share().getRootInfos().empty());
    for (const auto& saved : ShareApiTestEnvironment::savedShare()) {
        EXPECT_NE(saved.rfind(env.path(""), 0), 0u) << saved;
    }

    // A link to a directory shares that directory.
    EXPECT_EQ(env.addRoot("LinkToMusic")["path"], env.path("LinkToMusic/"));
}

// A separator in a virtual name would make the root unreachable; the share replaces it.
TEST_F(ShareRootApiTest, AVirtualNameIsAnsweredAsTheShareKeepsIt) {
    env.files.write("Shared/x.bin", "x");
    const auto added = env.addRoot("Shared/", {{"virtual_name", "a/b\\c"}});
    EXPECT_EQ(added["virtual_name"], "a_b_c");
    EXPECT_EQ(env.share().getRootInfo(env.path("Shared/"))->virtualName, "a_b_c");

    // The name taken from the directory itself is cleaned the same way.
    env.files.write("Other\\Name/x.bin", "x");
    const auto named = env.addRoot("Other\\Name/");
    EXPECT_EQ(named["virtual_name"], "Other_Name");
    EXPECT_EQ(env.share().getRootInfo(env.path("Other\\Name/"))->virtualName, "Other_Name");

    const auto changed = env.call("PATCH", "share_roots/" + named["id"].get<std::string>(), {{"virtual_name", "d/e"}});
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(changed.body["virtual_name"], "d_e");
    EXPECT_EQ(env.share().getRootInfo(env.path("Other\\Name/"))->virtualName, "d_e");
}

// Named "." or "..", a root would make every path built from its name step out of it: a peer's list
// loader refuses such a directory and everything listed after it.
TEST_F(ShareRootApiTest, ADotNameIsNoVirtualName) {
    env.files.write("Parent/x.bin", "x");
    env.files.write("Self/y.bin", "y");
    const auto parent = env.addRoot("Parent/", {{"virtual_name", ".."}});
    EXPECT_EQ(parent["virtual_name"], "__");
    const auto self = env.addRoot("Self/");
    const auto changed = env.call("PATCH", "share_roots/" + self["id"].get<std::string>(), {{"virtual_name", "."}});
    EXPECT_EQ(changed.body["virtual_name"], "_");

    const auto list = env.share().generatePartialList("/", true, ShareApiTestEnvironment::defaultProfile());
    ASSERT_TRUE(list);
    vesk::DirectoryListing listing(vesk::HintedUser{}, true, "", false, false);
    EXPECT_NO_THROW(listing.loadXML(*list, false, "/", 0));
    EXPECT_TRUE(listing.findDirectory("/__/"));
    EXPECT_TRUE(listing.findDirectory("/_/"));
}

TEST_F(ShareRootApiTest, ChangesAndRemovalReachTheRecordAndTheEvents) {
    env.files.write("Shared/x.bin", "x");
    const auto id = env.addRoot("Shared/")["id"].get<std::string>();
    auto& socket = subscribedSocket();

    // Empty values count as absent.
    const auto unchanged = socket.request("PATCH", "share_roots/" + id, {{"virtual_name", ""}, {"profiles", json::array()}});
    ASSERT_EQ(unchanged["code"], 200);
    EXPECT_EQ(unchanged["data"]["virtual_name"], "Shared");
    EXPECT_EQ(unchanged["data"]["profiles"].size(), 1u);

    const auto renamed = socket.request("PATCH", "share_roots/" + id, {{"virtual_name", "Films"}, {"incoming", true}});
    ASSERT_EQ(renamed["code"], 200);
    EXPECT_EQ(renamed["data"]["virtual_name"], "Films");
    EXPECT_EQ(renamed["data"]["incoming"], true);
    EXPECT_EQ(env.share().getRootInfo(env.path("Shared/"))->virtualName, "Films");
    const auto updated = socket.waitFor([](const json& e) {
        return e["event"] == "share_root_updated" && e["data"]["virtual_name"] == "Films";
    });
    ASSERT_TRUE(updated);
    EXPECT_EQ(env.call("GET", "share_roots/" + id).body["incoming"], true);

    EXPECT_EQ(env.call("DELETE", "share_roots/" + id).status, 204);
    const auto removed = socket.waitForEvent("share_root_removed");
    ASSERT_TRUE(removed);
    EXPECT_EQ((*removed)["data"]["id"], id);
    EXPECT_EQ(env.call("GET", "share_roots/" + id).status, 404);
}

// The settings file holds the share's roots; one that a change leaves for the shut-down is lost when
// the daemon is killed before.
TEST_F(ShareRootApiTest, RootChangesReachTheSettingsFileAtOnce) {
    const auto profile = "Share " + std::to_string(env.defaultProfile()) + " Default";
    const auto path = env.path("Shared/");
    env.files.write("Shared/x.bin", "x");
    const auto id = env.addRoot("Shared/")["id"].get<std::string>();
    EXPECT_EQ(env.savedShare(), (std::vector<std::string>{profile, path + " as Shared"}));

    ASSERT_EQ(env.call("PATCH", "share_roots/" + id, {{"virtual_name", "Films"}}).status, 200);
    EXPECT_EQ(env.savedShare(), (std::vector<std::string>{profile, path + " as Films"}));

    ASSERT_EQ(env.call("DELETE", "share_roots/" + id).status, 204);
    EXPECT_EQ(env.savedShare(), (std::vector<std::string>{profile}));
}

// The change is in force all the same; only the settings file does not hold it yet.
TEST_F(ShareRootApiTest, ARootChangeWhoseSaveFailsIsAnsweredWithAnError) {
    env.files.write("Shared/x.bin", "x");
    const auto blocker = ShareApiTestEnvironment::blockSettingsSave();
    const auto added = env.call("POST", "share_roots", {{"path", env.path("Shared/")}});
    EXPECT_EQ(added.status, 500);
    EXPECT_EQ(added.body, (json{{"message", "The settings could not be saved"}}));
    ASSERT_TRUE(env.waitForRefreshes());
    const auto roots = env.call("GET", "share_roots");
    ASSERT_EQ(roots.body.size(), 1U) << roots.body.dump();
    const auto id = roots.body[0]["id"].get<std::string>();

    EXPECT_EQ(env.call("PATCH", "share_roots/" + id, {{"virtual_name", "Films"}}).status, 500);
    EXPECT_EQ(env.call("DELETE", "share_roots/" + id).status, 500);
    EXPECT_EQ(env.call("GET", "share_roots/" + id).status, 404);
    vesk::File::removeDirectory(blocker);
}

// A refresh that ends while a change is applied copies the share's settings into the record; the
// change must reach the share all the same.
TEST_F(ShareRootApiTest, AChangeSurvivesARefreshStateEventWhileItIsApplied) {
    env.files.write("Shared/x.bin", "x");
    const auto id = env.addRoot("Shared/")["id"].get<std::string>();
    const auto path = env.path("Shared/");
    moduleOf(env.adminToken).setBeforeRootUpdate([path] {
        ShareApiTestEnvironment::share().setRefreshState(path, vesk::ShareManager::RootDirectory::STATE_NORMAL, false,
                                                         std::nullopt);
    });

    const auto answer = env.call("PATCH", "share_roots/" + id, {{"virtual_name", "Films"}, {"incoming", true}});
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body["virtual_name"], "Films");
    EXPECT_EQ(answer.body["incoming"], true);
    const auto shared = env.share().getRootInfo(path);
    EXPECT_EQ(shared->virtualName, "Films");
    EXPECT_TRUE(shared->incoming);
}

// Two requests at once (two sessions, or a client that retries) naming a directory and one inside
// it: the second is checked against the first, so the share never holds a root inside another.
TEST_F(ShareRootApiTest, TwoAdditionsAtOnceOfADirectoryAndItsSubdirectoryAddOnlyTheFirst) {
    env.files.write("Music/Rock/a.bin", "a");
    std::atomic<bool> firstAddition{true};
    std::promise<void> secondPassedItsCheck;
    auto secondChecked = secondPassedItsCheck.get_future();
    std::thread second;
    test::ApiTestEnvironment::Answer secondAnswer;
    moduleOf(env.adminToken).setBeforeRootAdd([&] {
        if (!firstAddition.exchange(false)) {
            secondPassedItsCheck.set_value();
            return;
        }
        second = std::thread([&] { secondAnswer = env.call("POST", "share_roots", {{"path", env.path("Music/Rock/")}}); });
        // Without one step from check to add, the second request gets past its check meanwhile.
        secondChecked.wait_for(std::chrono::milliseconds(300));
    });

    const auto first = env.call("POST", "share_roots", {{"path", env.path("Music/")}});
    second.join();
    EXPECT_EQ(first.status, 200) << first.body.dump();
    EXPECT_EQ(secondAnswer.status, 422) << secondAnswer.body.dump();
    EXPECT_EQ(secondAnswer.body.value("field", ""), "path");
    const auto roots = env.share().getRootInfos();
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots.front()->path, env.path("Music/"));
}

TEST_F(ShareRootApiTest, AChangeOfARootRemovedMeanwhileIsNotFound) {
    env.files.write("Shared/x.bin", "x");
    const auto id = env.addRoot("Shared/")["id"].get<std::string>();
    const auto path = env.path("Shared/");
    moduleOf(env.adminToken).setBeforeRootUpdate([path] { ShareApiTestEnvironment::share().removeRootDirectory(path); });

    const auto answer = env.call("PATCH", "share_roots/" + id, {{"virtual_name", "Films"}});
    EXPECT_EQ(answer.status, 404);
    EXPECT_FALSE(env.share().getRootInfo(path));
}

// A hashing report runs on the module's timer, beside the share's events: a root removed meanwhile
// is heard of after the report's change, as a change heard after the removal names a root that the
// client no longer has.
TEST_F(ShareRootApiTest, AHashingReportOfARootRemovedMeanwhileIsSentBeforeTheRemoval) {
    env.files.write("Shared/x.bin", "x");
    env.addRoot("Shared/");
    ASSERT_TRUE(env.waitForRefreshes());
    const auto path = env.path("Shared/");
    auto& module = moduleOf(env.adminToken);
    module.updateHashedRoots();
    auto& socket = subscribedSocket();
    socket.request("GET", "share_roots");
    socket.takeEvents();

    // Removed in the report that this thread runs, not in one of the module's timer; by another
    // session, on its own thread.
    const auto testThread = std::this_thread::get_id();
    std::future<bool> removal;
    module.setBeforeRootUpdateSent([&] {
        if (std::this_thread::get_id() != testThread || removal.valid()) {
            return;
        }
        removal = std::async(std::launch::async, [path] { return ShareApiTestEnvironment::share().removeRootDirectory(path); });
        // A removal that waits for this report to be sent is bounded here; without that it is done at once.
        removal.wait_for(std::chrono::milliseconds(500));
    });
    for (int attempt = 0; attempt < 10 && !removal.valid(); ++attempt) {
        vesk::HashManager::getInstance()->fire(vesk::HashManagerListener::FileHashed(), path + "y.bin",
                                               vesk::HashedFile());
        module.updateHashedRoots();
    }
    ASSERT_TRUE(removal.valid());
    EXPECT_TRUE(removal.get());
    module.setBeforeRootUpdateSent(nullptr);

    socket.request("GET", "share_roots");
    const auto names = eventNames(socket.takeEvents());
    EXPECT_EQ(names, (std::vector<std::string>{"share_root_updated", "share_root_removed"}));
}

// A root removed on one thread and shared again on another can be announced as added before its
// removal is announced: the late removal must leave the record of the root that the share holds.
TEST_F(ShareRootApiTest, ARemovalAnnouncedAfterThePathWasSharedAgainKeepsTheRecord) {
    env.files.write("Shared/x.bin", "x");
    const auto id = env.addRoot("Shared/")["id"].get<std::string>();
    auto& socket = subscribedSocket();

    env.share().fire(vesk::ShareManagerListener::RootRemoved(), env.path("Shared/"));
    EXPECT_EQ(env.call("GET", "share_roots/" + id).status, 200);
    socket.request("GET", "share_roots");
    const auto names = eventNames(socket.takeEvents());
    EXPECT_EQ(std::count(names.begin(), names.end(), "share_root_removed"), 0);
}

// The view, opened while a root's removal is reported, hears of the removal only once the record is
// gone: otherwise it has loaded the record and shows the root until it is opened again.
TEST_F(ShareRootApiTest, AViewOpenedWhileARootsRemovalIsReportedDropsIt) {
    env.files.write("Shared/x.bin", "x");
    env.addRoot("Shared/");
    ASSERT_TRUE(env.waitForRefreshes());
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    moduleOf(env.adminToken).setBeforeRootRecordDrop([&] {
        entered.set_value();
        released.wait();
    });
    std::thread remover([this] { ShareApiTestEnvironment::share().removeRootDirectory(env.path("Shared/")); });
    entered.get_future().wait();

    auto& socket = env.openSocket(env.adminToken);
    ASSERT_EQ(socket.request("POST", "share_roots/share_root_view/settings",
                             {{"range_start", 0}, {"max_count", 10}, {"sort_property", "path"}})["code"],
              204);
    const auto totalIs = [](int count) {
        return [count](const json& event) {
            return event.value("event", "") == "share_root_view_updated" &&
                   event["data"].value("total_items", -1) == count;
        };
    };
    ASSERT_TRUE(socket.waitFor(totalIs(1)));
    release.set_value();
    remover.join();
    moduleOf(env.adminToken).setBeforeRootRecordDrop(nullptr);

    // The next root's arrival shows whether the view still holds the first.
    env.files.write("Other/y.bin", "y");
    const auto other = env.addRoot("Other/")["id"];
    ASSERT_TRUE(socket.waitFor([&other](const json& event) {
        const auto items = event["data"].value("items", json::array());
        return event.value("event", "") == "share_root_view_updated" &&
               std::any_of(items.begin(), items.end(), [&other](const json& item) { return item["id"] == other; });
    }));
    const auto items = socket.request("GET", "share_roots/share_root_view/items/0/10")["data"];
    ASSERT_EQ(items.size(), 1u) << items.dump();
    EXPECT_EQ(items[0]["path"], env.path("Other/"));
}

TEST_F(ShareRootApiTest, HashingReportsEachRootOncePerRun) {
    env.files.write("Other/y.bin", "y");
    env.addRoot("Other/");
    env.writeFile("Shared/One/first.bin");
    auto& socket = subscribedSocket();
    auto& module = moduleOf(env.adminToken);
    env.addRoot("Shared/");
    ASSERT_TRUE(vesk::test::eventually([&] { return env.share().getRootInfo(env.path("Shared/"))->fileCount == 1; }));
    // What the real hashing left is reported first.
    module.updateHashedRoots();
    socket.request("GET", "share_roots");
    socket.takeEvents();

    auto& hasher = *vesk::HashManager::getInstance();
    for (int i = 0; i < 1000; ++i) {
        const auto directory = env.path(i % 2 ? "Shared/One/" : "Shared/Two/Deeper/");
        hasher.fire(vesk::HashManagerListener::FileHashed(), directory + std::to_string(i) + ".bin", vesk::HashedFile());
    }
    // Hashed outside every root: nothing to report.
    hasher.fire(vesk::HashManagerListener::FileHashed(), std::string("/elsewhere/z.bin"), vesk::HashedFile());
    module.updateHashedRoots();
    socket.request("GET", "share_roots");
    const auto events = socket.takeEvents();
    const auto names = eventNames(events);
    ASSERT_EQ(std::count(names.begin(), names.end(), "share_root_updated"), 1) << json(events).dump();
    EXPECT_EQ(events.front()["data"]["path"], env.path("Shared/"));
    // The share takes the announced files too.
    EXPECT_GT(events.front()["data"]["type"]["files"].get<int>(), 1);

    module.updateHashedRoots();
    socket.request("GET", "share_roots");
    EXPECT_TRUE(socket.takeEvents().empty());
}

// A hashing report takes the share's record of a root and copies it in later. A change of the root
// announced in between must stay in the module's record, which the next change is built from.
TEST_F(ShareRootApiTest, AHashingReportKeepsAChangeAnnouncedMeanwhile) {
    env.files.write("Shared/x.bin", "x");
    const auto id = env.addRoot("Shared/")["id"].get<std::string>();
    const auto path = env.path("Shared/");
    auto& module = moduleOf(env.adminToken);
    ASSERT_TRUE(vesk::test::eventually([&] { return env.share().getRootInfo(path)->fileCount == 1; }));
    module.updateHashedRoots();
    // Changed in the report that this thread runs, not in one of the module's timer meanwhile; by
    // another session, on its own thread.
    const auto testThread = std::this_thread::get_id();
    std::thread changer;
    module.setBeforeHashedRootCopy([&] {
        if (std::this_thread::get_id() != testThread || changer.joinable()) {
            return;
        }
        std::promise<void> changed;
        auto done = changed.get_future();
        changer = std::thread([path, changed = std::move(changed)]() mutable {
            const std::set<int> profiles{ShareApiTestEnvironment::defaultProfile()};
            ShareApiTestEnvironment::share().updateRootDirectory(
                std::make_shared<vesk::ShareDirectoryInfo>(path, "Films", true, profiles));
            changed.set_value();
        });
        // A report that holds its copy against the share's events keeps the change's event waiting;
        // the wait is bounded for that case.
        done.wait_for(std::chrono::milliseconds(500));
    });
    for (int attempt = 0; attempt < 10 && !changer.joinable(); ++attempt) {
        vesk::HashManager::getInstance()->fire(vesk::HashManagerListener::FileHashed(), path + "y.bin",
                                               vesk::HashedFile());
        module.updateHashedRoots();
    }
    ASSERT_TRUE(changer.joinable());
    changer.join();
    module.setBeforeHashedRootCopy(nullptr);

    const auto read = env.call("GET", "share_roots/" + id);
    EXPECT_EQ(read.body["virtual_name"], "Films") << read.body.dump();
    EXPECT_EQ(read.body["incoming"], true) << read.body.dump();
    ASSERT_EQ(env.call("PATCH", "share_roots/" + id, {{"profiles", {ShareApiTestEnvironment::defaultProfile()}}}).status,
              200);
    const auto shared = env.share().getRootInfo(path);
    EXPECT_EQ(shared->virtualName, "Films");
    EXPECT_TRUE(shared->incoming);
}

// A hashing report takes the share's record of a root and copies its counts in later. A refresh that
// ends in between, on the share's thread, announces the new counts first; the report must not put
// the older ones back, as no later event would correct them.
TEST_F(ShareRootApiTest, AHashingReportKeepsTheCountsOfARefreshThatEndsMeanwhile) {
    env.files.write("Shared/x.bin", "x");
    env.files.write("Shared/gone.bin", "gone");
    const auto id = env.addRoot("Shared/")["id"].get<std::string>();
    const auto path = env.path("Shared/");
    auto& module = moduleOf(env.adminToken);
    ASSERT_TRUE(vesk::test::eventually([&] { return env.share().getRootInfo(path)->fileCount == 2; }));
    module.updateHashedRoots();

    const auto testThread = std::this_thread::get_id();
    std::thread refresher;
    module.setBeforeHashedRootCopy([&] {
        if (std::this_thread::get_id() != testThread || refresher.joinable()) {
            return;
        }
        std::promise<void> refreshed;
        auto done = refreshed.get_future();
        refresher = std::thread([&, refreshed = std::move(refreshed)]() mutable {
            vesk::File::deleteFile(path + "gone.bin");
            ShareApiTestEnvironment::share().refreshPaths(vesk::PRIORITY_MANUAL, {path}, nullptr);
            env.waitForRefreshes();
            refreshed.set_value();
        });
        // A report that holds its copy against the share's events keeps the refresh's end waiting;
        // the wait is bounded for that case.
        done.wait_for(std::chrono::seconds(1));
    });
    for (int attempt = 0; attempt < 10 && !refresher.joinable(); ++attempt) {
        vesk::HashManager::getInstance()->fire(vesk::HashManagerListener::FileHashed(), path + "y.bin",
                                               vesk::HashedFile());
        module.updateHashedRoots();
    }
    ASSERT_TRUE(refresher.joinable());
    refresher.join();
    module.setBeforeHashedRootCopy(nullptr);
    ASSERT_TRUE(env.waitForRefreshes());

    // The reported files join the share too, and the refresh's walk finds them gone.
    const auto shared = env.share().getRootInfo(path);
    ASSERT_EQ(shared->fileCount, 1);
    const auto read = env.call("GET", "share_roots/" + id);
    EXPECT_EQ(read.body["type"]["files"], shared->fileCount) << read.body.dump();
    EXPECT_EQ(read.body["size"], shared->size) << read.body.dump();
}

// A refresh can change a root's counts without hashing anything, by finding files gone: the view
// must show the new counts with the new size.
TEST_F(ShareRootApiTest, TheViewShowsTheCountsThatARefreshLeaves) {
    env.files.write("Shared/Gone/a.bin", "a");
    env.files.write("Shared/b.bin", "b");
    const auto id = env.addRoot("Shared/")["id"].get<std::string>();
    ASSERT_TRUE(vesk::test::eventually([&] { return env.share().getRootInfo(env.path("Shared/"))->fileCount == 2; }));
    // What the hashing left is reported now, not in the middle of the test.
    moduleOf(env.adminToken).updateHashedRoots();

    auto& socket = env.openSocket(env.adminToken);
    ASSERT_EQ(socket.request("POST", "share_roots/share_root_view/settings",
                             {{"range_start", 0}, {"max_count", 10}, {"sort_property", "path"}})["code"],
              204);
    // The root as the client puts it together from the view's updates.
    json shown = json::object();
    const auto showUntil = [&](const std::function<bool()>& done) {
        while (!done()) {
            const auto event =
                socket.waitFor([](const json& e) { return e.value("event", "") == "share_root_view_updated"; });
            if (!event) {
                return false;
            }
            for (const auto& item : (*event)["data"].value("items", json::array())) {
                if (item.value("id", "") == id && item.contains("properties")) {
                    shown.update(item["properties"]);
                }
            }
        }
        return true;
    };
    ASSERT_TRUE(showUntil([&] { return shown.value("size", -1) == 2; })) << shown.dump();
    ASSERT_EQ(shown["type"]["files"], 2);

    vesk::File::removeDirectoryForced(env.path("Shared/Gone/"));
    ASSERT_EQ(env.call("POST", "share/refresh", json::object()).status, 200);
    ASSERT_TRUE(env.waitForRefreshes());
    ASSERT_TRUE(showUntil([&] { return shown.value("size", -1) == 1 && shown["status"]["id"] == "normal"; }))
        << shown.dump();
    EXPECT_EQ(shown["type"]["files"], 1) << shown.dump();
    EXPECT_EQ(shown["type"]["directories"], 0) << shown.dump();
}

// The share takes a removed profile out of its roots without a root event; a record that kept it
// would show it and hand it back to the share with the next change.
TEST_F(ShareRootApiTest, ARemovedProfileLeavesTheRecordsOfItsRoots) {
    const auto added = env.call("POST", "share_profiles", {{"name", "Friends"}});
    ASSERT_EQ(added.status, 200) << added.body.dump();
    const auto friends = added.body["id"].get<int>();
    env.files.write("Shared/x.bin", "x");
    const auto id =
        env.addRoot("Shared/", {{"profiles", {ShareApiTestEnvironment::defaultProfile(), friends}}})["id"].get<std::string>();
    // The module and its record exist before the profile goes.
    ASSERT_EQ(env.call("GET", "share_roots/" + id).body["profiles"].size(), 2u);

    ASSERT_EQ(env.call("DELETE", "share_profiles/" + std::to_string(friends)).status, 204);
    const auto read = env.call("GET", "share_roots/" + id);
    ASSERT_EQ(read.body["profiles"].size(), 1u) << read.body.dump();
    EXPECT_EQ(read.body["profiles"][0]["id"], ShareApiTestEnvironment::defaultProfile());

    ASSERT_EQ(env.call("PATCH", "share_roots/" + id, {{"incoming", true}}).status, 200);
    const auto root = env.share().getRootInfo(env.path("Shared/"));
    ASSERT_TRUE(root);
    EXPECT_EQ(root->profiles, std::set<int>{ShareApiTestEnvironment::defaultProfile()});
}

// A profile removed by another request while a root naming it is added or changed: the root keeps
// only the profiles that still exist, and a request left with none is refused like an unknown
// profile. A root holding only a removed profile would be in no profile's part of the settings file.
TEST_F(ShareRootApiTest, AProfileRemovedWhileARootIsAddedOrChangedStaysRemoved) {
    const auto byDefault = ShareApiTestEnvironment::defaultProfile();
    const struct {
        std::string name;
        bool addition;
        bool rootHoldsFriends;
        bool bodyNamesDefault;
        bool bodyNamesFriends;
        bool refused;
    } cases[] = {
        {"added with both", true, false, true, true, false},
        {"added with the removed one alone", true, false, false, true, true},
        {"changed without profiles", false, true, false, false, false},
        {"changed to the removed one alone", false, false, false, true, true},
    };
    auto& module = moduleOf(env.adminToken);
    int directory = 0;
    for (const auto& c : cases) {
        const auto added = env.call("POST", "share_profiles", {{"name", "Friends"}});
        ASSERT_EQ(added.status, 200) << added.body.dump();
        const auto friends = added.body["id"].get<int>();
        const auto removeFriends = [friends] { ShareApiTestEnvironment::share().removeProfile(friends); };
        const auto relative = "Case" + std::to_string(++directory) + "/";
        env.files.write(relative + "x.bin", "x");
        const auto path = env.path(relative);

        json body = {{"incoming", true}};
        if (c.bodyNamesDefault || c.bodyNamesFriends) {
            body["profiles"] = json::array();
            if (c.bodyNamesDefault) {
                body["profiles"].push_back(byDefault);
            }
            if (c.bodyNamesFriends) {
                body["profiles"].push_back(friends);
            }
        }
        test::ApiTestEnvironment::Answer answer;
        if (c.addition) {
            body["path"] = path;
            module.setBeforeRootAdd(removeFriends);
            answer = env.call("POST", "share_roots", body);
            module.setBeforeRootAdd(nullptr);
        } else {
            const auto held = c.rootHoldsFriends ? json{byDefault, friends} : json{byDefault};
            const auto id = env.addRoot(relative, {{"profiles", held}})["id"].get<std::string>();
            module.setBeforeRootUpdate(removeFriends);
            answer = env.call("PATCH", "share_roots/" + id, body);
            module.setBeforeRootUpdate(nullptr);
        }
        ASSERT_TRUE(env.waitForRefreshes());
        EXPECT_FALSE(env.share().getShareProfile(friends)) << c.name;

        const auto root = env.share().getRootInfo(path);
        if (c.refused) {
            EXPECT_EQ(answer.status, 422) << c.name << " " << answer.body.dump();
            EXPECT_EQ(answer.body.value("field", ""), "profiles") << c.name;
            EXPECT_EQ(answer.body.value("message", ""), "Share profile " + std::to_string(friends) + " was not found")
                << c.name;
            if (c.addition) {
                EXPECT_FALSE(root) << c.name;
                continue;
            }
            ASSERT_TRUE(root) << c.name;
            EXPECT_FALSE(root->incoming) << c.name;
        } else {
            EXPECT_EQ(answer.status, 200) << c.name << " " << answer.body.dump();
            EXPECT_EQ(answer.body["profiles"], json::array({{{"id", byDefault}, {"str", "Default"}}})) << c.name;
            ASSERT_TRUE(root) << c.name;
            EXPECT_TRUE(root->incoming) << c.name;
        }
        EXPECT_EQ(root->profiles, std::set<int>{byDefault}) << c.name;
        const auto saved = env.savedShare();
        EXPECT_NE(std::find(saved.begin(), saved.end(), path + " as Case" + std::to_string(directory)), saved.end())
            << c.name << " " << ::testing::PrintToString(saved);
    }
}

// A module starts from a copy of the share's roots: a root that another session adds or removes
// while a new session's module takes that copy must reach its records, its routes and its view like
// any later change.
TEST_F(ShareRootApiTest, RootsAddedOrRemovedWhileAModuleStartsReachItsRecords) {
    for (const auto* directory : {"Kept/", "Gone/", "New/"}) {
        env.files.write(std::string(directory) + "x.bin", "x");
    }
    const auto kept = env.addRoot("Kept/")["id"].get<std::string>();
    const auto gone = env.addRoot("Gone/")["id"].get<std::string>();
    const auto added = tigerOfLowerCase(env.path("New/"));
    const auto token = env.loginAs("other", {"admin"});
    ShareRootApi::setAfterRootsCopied([this] {
        auto& share = ShareApiTestEnvironment::share();
        share.removeRootDirectory(env.path("Gone/"));
        const std::set<int> profiles{ShareApiTestEnvironment::defaultProfile()};
        share.addRootDirectory(std::make_shared<vesk::ShareDirectoryInfo>(env.path("New/"), "New", false, profiles));
    });
    // The session's first request of the section builds its module.
    const auto removed = env.call("GET", "share_roots/" + gone, nullptr, token);
    ShareRootApi::setAfterRootsCopied(nullptr);
    ASSERT_TRUE(env.share().getRootInfo(env.path("New/")));
    EXPECT_EQ(removed.status, 404) << removed.body.dump();
    EXPECT_EQ(env.call("GET", "share_roots/" + added, nullptr, token).status, 200);
    EXPECT_EQ(env.call("GET", "share_roots/" + kept, nullptr, token).status, 200);

    auto& socket = env.openSocket(token);
    ASSERT_EQ(socket.request("POST", "share_roots/share_root_view/settings",
                             {{"range_start", 0}, {"max_count", 10}, {"sort_property", "path"}})["code"],
              204);
    const auto shown = socket.waitFor([](const json& e) {
        return e.value("event", "") == "share_root_view_updated" && e["data"].contains("items");
    });
    ASSERT_TRUE(shown);
    std::set<std::string> ids;
    for (const auto& item : (*shown)["data"]["items"]) {
        ids.insert(item.value("id", ""));
    }
    EXPECT_EQ(ids, (std::set<std::string>{kept, added}));
}

// A root changed while a new session's module takes its copy of the share's roots: the change's
// event finds no record yet, so the record must take the share's settings when it is kept.
TEST_F(ShareRootApiTest, ARootChangedWhileAModuleStartsShowsItsNewSettings) {
    env.files.write("Kept/x.bin", "x");
    const auto kept = env.addRoot("Kept/")["id"].get<std::string>();
    ASSERT_TRUE(env.waitForRefreshes());
    const auto token = env.loginAs("other", {"admin"});
    ShareRootApi::setAfterRootsCopied([this] {
        const std::set<int> profiles{ShareApiTestEnvironment::defaultProfile()};
        ShareApiTestEnvironment::share().updateRootDirectory(
            std::make_shared<vesk::ShareDirectoryInfo>(env.path("Kept/"), "Renamed", true, profiles));
    });
    // The session's first request of the section builds its module.
    const auto shown = env.call("GET", "share_roots/" + kept, nullptr, token);
    ShareRootApi::setAfterRootsCopied(nullptr);
    ASSERT_EQ(shown.status, 200) << shown.body.dump();
    EXPECT_EQ(shown.body["virtual_name"], "Renamed");
    EXPECT_EQ(shown.body["incoming"], true);
}

// A root removed and then shared again by another session while a new session's module takes its
// copy: the removal found no record yet, and the new root's arrival may come once the copied record
// is kept and the share found without it. The module must end with a record of the new root.
TEST_F(ShareRootApiTest, ARootSharedAgainWhileAModuleStartsKeepsARecord) {
    env.files.write("Again/x.bin", "x");
    const auto id = env.addRoot("Again/")["id"].get<std::string>();
    ASSERT_TRUE(env.waitForRefreshes());
    const auto token = env.loginAs("other", {"admin"});
    auto& share = ShareApiTestEnvironment::share();
    const auto path = env.path("Again/");
    ShareRootApi::setAfterRootsCopied([&] { share.removeRootDirectory(path); });
    std::thread sharer;
    ShareRootApi::setBeforeCopiedRootMatched([&] {
        if (sharer.joinable()) {
            return;
        }
        std::promise<void> added;
        auto done = added.get_future();
        sharer = std::thread([&, added = std::move(added)]() mutable {
            const std::set<int> profiles{ShareApiTestEnvironment::defaultProfile()};
            share.addRootDirectory(std::make_shared<vesk::ShareDirectoryInfo>(path, "Again2", false, profiles));
            added.set_value();
        });
        // A module that holds its start against the share's events keeps the addition waiting; the
        // wait is bounded for that case.
        done.wait_for(std::chrono::milliseconds(500));
    });
    // The session's first request of the section builds its module.
    EXPECT_EQ(env.call("GET", "share_roots", nullptr, token).status, 200);
    ShareRootApi::setAfterRootsCopied(nullptr);
    ShareRootApi::setBeforeCopiedRootMatched(nullptr);
    ASSERT_TRUE(sharer.joinable());
    sharer.join();

    ASSERT_TRUE(share.getRootInfo(path));
    const auto shown = env.call("GET", "share_roots/" + id, nullptr, token);
    ASSERT_EQ(shown.status, 200) << shown.body.dump();
    EXPECT_EQ(shown.body["virtual_name"], "Again2");
}

TEST_F(ShareRootApiTest, ACreatedRootTheShareLacksAddsNothing) {
    auto& socket = subscribedSocket();
    env.share().fire(vesk::ShareManagerListener::RootCreated(), std::string("/gone/again/"));
    socket.request("GET", "share_roots");
    EXPECT_TRUE(socket.takeEvents().empty());
    EXPECT_EQ(socket.request("GET", "share_roots/" + tigerOfLowerCase("/gone/again/"))["code"], 404);
}

TEST_F(ShareRootApiTest, TheViewFiltersRootsByProfile) {
    env.files.write("Shared/x.bin", "x");
    env.addRoot("Shared/");
    auto& socket = env.openSocket(env.adminToken);
    ASSERT_EQ(socket.request("POST", "share_roots/share_root_view/settings",
                             {{"range_start", 0}, {"max_count", 10}, {"sort_property", "virtual_name"}})["code"],
              204);
    const auto matching = [&socket](int count) {
        return socket.waitFor([count](const json& event) {
            return event.value("event", "") == "share_root_view_updated" &&
                   event["data"].value("matching_items", -1) == count;
        });
    };
    ASSERT_TRUE(matching(1));
    const auto filter = socket.request("POST", "share_roots/share_root_view/filter",
                                       {{"method", 0}, {"property", "profiles"}, {"pattern", "99999999999"}});
    ASSERT_EQ(filter["code"], 200) << filter.dump();
    EXPECT_TRUE(matching(0));
    const auto id = std::to_string(filter["data"]["id"].get<uint32_t>());
    const auto byDefault = std::to_string(ShareApiTestEnvironment::defaultProfile());
    ASSERT_EQ(socket.request("PUT", "share_roots/share_root_view/filter/" + id,
                             {{"method", 0}, {"property", "profiles"}, {"pattern", byDefault}})["code"],
              204);
    EXPECT_TRUE(matching(1));
}

} // namespace
