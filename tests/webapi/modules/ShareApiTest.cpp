/*
 * Drives the share endpoints of the web API and checks both the answers and the state they leave
 * behind. Most tests write files, add a root, wait, and then send requests as the admin or as
 * another session. Hashing and refreshing go on in the background, so a check made before the
 * matching wait could still see the older share. Events are read from a subscribed socket, uploads
 * pass through the file server, and changes to the excludes are also looked up in the saved
 * settings.
 */
#include "webapi/modules/ShareApiTestEnvironment.h"

#include "api/WebUserManager.h"
#include "modules/ShareApi.h"
#include "server/FileServer.h"
#include "server/WebServerManager.h"

#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/HttpTestClient.h"
#include "support/QueueTestEnvironment.h"

#include <torvane/MagnetLink.h>
#include <torvane/QueueManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/SimpleXMLReader.h>
#include <torvane/Util.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

using namespace webserver;
using nlohmann::json;
using webserver::test::ApiSocket;
using webserver::test::ApiTestEnvironment;
using webserver::test::ShareApiTestEnvironment;

namespace {

// GoogleTest creates a new fixture object for each test, and the environment with it, so a test
// has to add its own roots, excludes, sessions and sockets and cannot build on what an earlier one
// did.
class ShareApiTest : public ::testing::Test {
protected:
    // Takes the path below "share/", so call("GET", "stats") asks for share/stats. A token sends
    // the request in that session's name, which the hook test needs to act as the subscriber; an
    // empty one leaves the choice to the environment.
    ApiTestEnvironment::Answer call(const std::string& method, const std::string& path, const json& body = nullptr,
                                    const std::string& token = {}) {
        return env.call(method, "share/" + path, body, token);
    }

    // An upload to the file server; its status and "Location".
    std::pair<int, std::string> upload(const std::string& content, const std::string& token,
                                       const std::string& target = "/temp") {
        // Goes over the plain HTTP port and thus through the running server, its token check
        // included. A missing Location header becomes an empty string, so a test can check the id
        // for emptiness.
        const auto answer = vesk::test::HttpTestClient::request(env.api.plainPort, "POST", target,
                                                                ApiTestEnvironment::bearer(token), content);
        const auto location = answer.headers.find("location");
        return {answer.status, location == answer.headers.end() ? std::string() : location->second};
    }

    // An upload straight to the server as the admin; the path of its file.
    std::string uploadInto(FileServer& server, const std::string& content) {
        // Calling the handler directly lets a test use a FileServer of its own and destroy it
        // while the running server stays up.
        HttpRequest request;
        request.set_method("POST");
        request.set_uri("/temp");
        request.set_body(content);
        std::string output;
        HttpHeaders headers;
        const auto session = env.api.users().findSessionByToken(env.adminToken);
        EXPECT_EQ(server.handleRequest(request, output, headers, session, nullptr), 201) << output;
        // The first header's value is taken as the upload's id, which this same server turns into
        // a path; another server would not know it. An upload that set no header gives an empty
        // path.
        return headers.empty() ? std::string() : server.tempFilePath(headers.at(0).second);
    }

    // A field error is status 422 with the field's name and a message. A member missing from the
    // body reads as an empty string, so it fails the comparison and the body is printed, instead
    // of an exception ending the test. Names are compared exactly: refresh/virtual reports "Path",
    // other calls "path".
    static void expectFieldError(const ApiTestEnvironment::Answer& answer, const std::string& field,
                                 const std::string& message) {
        EXPECT_EQ(answer.status, 422) << answer.body.dump();
        EXPECT_EQ(answer.body.value("field", ""), field) << answer.body.dump();
        EXPECT_EQ(answer.body.value("message", ""), message) << answer.body.dump();
    }

    ShareApiTestEnvironment env;
};

TEST_F(ShareApiTest, RefreshResultsAndTasks) {
    EXPECT_EQ(call("GET", "refresh/tasks").body, json::array());
    // No root exists yet, so there is nothing to refresh. That is still a 200, but with a null
    // task, so a client has to look at the task before reading its id.
    const auto none = call("POST", "refresh", {{"incoming", true}});
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, json({{"task", nullptr}, {"result", "exists"}}));

    // An unknown priority name is refused, while the empty string sent further down is accepted.
    expectFieldError(call("POST", "refresh", {{"priority_type", "Manual"}}), "priority_type",
                     "Refresh priority Manual doesn't exist");
    // An ADC directory path begins and ends with a slash, and this one has neither.
    expectFieldError(call("POST", "refresh/virtual", {{"path", "Music"}}), "Path",
                     "Path Music isn't a valid ADC directory path");
    expectFieldError(call("POST", "refresh/paths", {{"paths", json::array()}}), "paths", "Field can't be empty");

    const auto missing = call("DELETE", "refresh/tasks/7");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body["message"], "Refresh task 7 was not found");
    // Cancelling a single task needs one with that id; cancelling all of them succeeds even when
    // there are none.
    EXPECT_EQ(call("DELETE", "refresh").status, 204);

    env.files.write("Music/a.bin", "a");
    env.addRoot("Music/");
    const auto all = call("POST", "refresh", {{"priority_type", ""}});
    EXPECT_EQ(all.status, 200);
    // Either result is right, as it depends on timing whether the new task can start at once.
    EXPECT_TRUE(all.body["result"] == "started" || all.body["result"] == "queued") << all.body.dump();
    EXPECT_TRUE(all.body["task"]["id"].is_number_unsigned());
    ASSERT_TRUE(env.waitForRefreshes());

    // Well formed but not in the share, hence 400 and not the 422 that a malformed path gets.
    const auto unknown = call("POST", "refresh/virtual", {{"path", "/Nothing/"}});
    EXPECT_EQ(unknown.status, 400);
    const auto named = call("POST", "refresh/virtual", {{"path", "/Music/"}});
    EXPECT_EQ(named.status, 200) << named.body.dump();
    ASSERT_TRUE(env.waitForRefreshes());
}

TEST_F(ShareApiTest, RefreshEventsFollowATask) {
    env.files.write("Music/a.bin", "a");
    env.addRoot("Music/");
    // Hashed, so that the next refresh finds it in the share.
    ASSERT_TRUE(vesk::test::eventually([&] { return env.share().getShareItemStats().has_value(); }));
    auto& socket = env.openSocket(env.adminToken);
    // Subscribed before the refresh is requested, as the events can follow the request at once and
    // one sent before the subscription would be missed.
    env.subscribe(socket, "share", {"share_refresh_queued", "share_refresh_started", "share_refresh_completed"});

    // Sent over the socket, where the answer carries its status as "code" and its body as "data".
    const auto answer = socket.request("POST", "share/refresh/paths", {{"paths", {env.path("Music/")}}});
    ASSERT_EQ(answer["code"], 200) << answer.dump();
    // The id ties the queued event to this request, so that an event of some other refresh would
    // not pass for it.
    const auto token = answer["data"]["task"]["id"];
    const auto queued = socket.waitForEvent("share_refresh_queued");
    const auto started = socket.waitForEvent("share_refresh_started");
    const auto completed = socket.waitForEvent("share_refresh_completed");
    // All three are checked before they are dereferenced below; an event that did not arrive in
    // time ends the test here.
    ASSERT_TRUE(queued && started && completed);
    EXPECT_EQ((*queued)["data"]["task"]["id"], token);
    EXPECT_EQ((*queued)["data"]["type"], "refresh_directories");
    EXPECT_EQ((*queued)["data"]["real_paths"], json({env.path("Music/")}));
    EXPECT_EQ((*started)["data"]["task"]["running"], true);
    const auto& results = (*completed)["data"]["results"];
    // The one file was hashed before the refresh, so it counts as existing: 1 existing, 0 new and
    // no bytes left to hash. Without the wait at the start it could have been counted as new.
    EXPECT_EQ(results["file_counts"], json({{"skipped", 0}, {"existing", 1}, {"new", 0}}));
    EXPECT_EQ(results["directory_counts"]["new"], 0);
    EXPECT_EQ(results["hash_bytes_queued"], 0);
    EXPECT_EQ((*completed)["data"]["task"]["priority_type"], "normal");
}

TEST_F(ShareApiTest, PathValidationAnswersTheShareRefusals) {
    env.files.write("Music/a.bin", "a");
    env.files.write("Music/New/b.bin", "b");
    env.files.write("Outside/c.bin", "c");
    env.addRoot("Music/");

    expectFieldError(call("POST", "validate_path", json::object()), "path", "Field missing");
    // Status 204 means that the path may be shared, whether it names a directory or a file.
    EXPECT_EQ(call("POST", "validate_path", {{"path", env.path("Music/New/")}}).status, 204);
    EXPECT_EQ(call("POST", "validate_path", {{"path", env.path("Music/New/b.bin")}}).status, 204);
    // Three kinds of refusal with one status: an empty path, a path beside the only root, and one
    // with ".." in it. An empty message means that just the status is compared.
    const struct {
        std::string path;
        std::string message;
    } refusals[] = {
        {"", ""},
        {env.path("Outside/"), ""},
        {"/r/../etc/", "Invalid path: /r/../etc/"},
    };
    for (const auto& refusal : refusals) {
        const auto answer = call("POST", "validate_path", {{"path", refusal.path}});
        EXPECT_EQ(answer.status, 417) << refusal.path << answer.body.dump();
        if (!refusal.message.empty()) {
            EXPECT_EQ(answer.body["message"], refusal.message);
        }
    }
    // A refresh refuses a malformed path with the same status and text as the validation does.
    const auto refreshed = call("POST", "refresh/paths", {{"paths", {"/r/../etc/"}}});
    EXPECT_EQ(refreshed.status, 417);
    EXPECT_EQ(refreshed.body["message"], "Invalid path: /r/../etc/");
    // A path outside the roots is an ordinary question here: the answer is false, not an error.
    EXPECT_EQ(call("POST", "check_path_shared", {{"path", env.path("Outside/")}}).body["is_shared"], false);
    // Shared once hashed.
    EXPECT_TRUE(vesk::test::eventually([&] {
        return call("POST", "check_path_shared", {{"path", env.path("Music/a.bin")}}).body["is_shared"] == true;
    }));
}

// What an unfinished download writes into is not shared yet, unless the caller asks to skip that check.
TEST_F(ShareApiTest, ADirectoryOfAnUnfinishedBundleIsRefusedUnlessAsked) {
    env.files.write("Music/a.bin", "a");
    env.addRoot("Music/");
    // As at start-up, where the queue's load compiles its skiplist.
    vesk::QueueManager::getInstance()->setMatchers();
    std::string error;
    vesk::BundleAddData bundle("Album", vesk::Priority::DEFAULT, 0);
    // The file is only announced to the queue and never written. The bundle is given an empty user
    // and gets no data during the test, so it is still unfinished when the paths are checked.
    vesk::BundleFileAddDataList files = {{"CD1/track.flac", vesk::test::makeTTH(1), 100000}};
    // The target lies inside the root, so Music/Album/ belongs to the share's tree and to the
    // bundle at once. Without that overlap the queue check would have nothing to refuse.
    ASSERT_TRUE(vesk::QueueManager::getInstance()->createDirectoryBundleHooked(
        {env.path("Music/"), vesk::HintedUser(), nullptr}, bundle, files, error))
        << error;
    // This file is not part of the bundle. It is refused because of the directory it lies in, so
    // the check covers the whole bundle directory and not just the queued files.
    env.files.write("Music/Album/CD1/notes.txt", "n");

    for (const auto& path : {env.path("Music/Album/"), env.path("Music/Album/CD1/notes.txt")}) {
        const auto answer = call("POST", "validate_path", {{"path", path}});
        EXPECT_EQ(answer.status, 409) << path;
        EXPECT_EQ(answer.body["message"], "Directory is inside an unfinished bundle") << path;
    }
    // The same directory as above passes once the queue check is skipped, which shows that no
    // other rule stood against it.
    EXPECT_EQ(call("POST", "validate_path", {{"path", env.path("Music/Album/")}, {"skip_check_queue", true}}).status,
              204);
    // The refresh makes the queue check too, so an unfinished bundle cannot enter the share this
    // way either.
    EXPECT_EQ(call("POST", "refresh/paths", {{"paths", {env.path("Music/Album/")}}}).status, 409);
}

// With links not followed, a directory link named with its trailing separator must not pass for the
// directory it points to, nor be refreshed into the share.
TEST_F(ShareApiTest, ALinkedDirectoryIsRefusedWhenLinksAreNotFollowed) {
    vesk::SettingsManager::getInstance()->setBool(vesk::SettingsManager::ShareFollowSymlinks, false);
    env.files.write("Music/a.bin", "a");
    env.files.write("Private/secret.bin", "s");
    // The link lies inside the root and its target beside it, so following the link would bring a
    // file from outside the root into the share.
    ASSERT_EQ(::symlink(env.path("Private").c_str(), env.path("Music/Link").c_str()), 0);
    env.addRoot("Music/");

    // On POSIX systems a trailing slash makes even lstat() resolve the link and report the
    // directory behind it. The form with the slash is therefore the harder one, and both must get
    // the same answer.
    for (const auto& path : {env.path("Music/Link"), env.path("Music/Link/")}) {
        const auto answer = call("POST", "validate_path", {{"path", path}});
        EXPECT_EQ(answer.status, 403) << path;
        EXPECT_EQ(answer.body, json({{"message", "File is a symbolic link"}})) << path;
    }
    const auto refreshed = call("POST", "refresh/paths", {{"paths", {env.path("Music/Link/")}}});
    EXPECT_EQ(refreshed.status, 403) << refreshed.body.dump();
    // Shows something only after the wait: while a refresh still runs, a link that is about to be
    // shared would look unshared too.
    ASSERT_TRUE(env.waitForRefreshes());
    EXPECT_FALSE(env.share().isRealPathShared(env.path("Music/Link/")));
}

// A directory named without its trailing separator is still that directory: its exclusion and the
// skiplist refuse it as they refuse it named with the separator.
TEST_F(ShareApiTest, ADirectoryNamedWithoutItsSlashIsCheckedAsADirectory) {
    env.files.write("Music/a.bin", "a");
    env.addRoot("Music/");
    env.files.write("Music/Excluded/b.bin", "b");
    env.files.write("Music/Skipped/c.bin", "c");
    ASSERT_EQ(call("POST", "excludes/add", {{"path", env.path("Music/Excluded/")}}).status, 204);
    vesk::SettingsManager::getInstance()->setStr(vesk::SettingsManager::SkiplistShare, "Skipped");
    // Makes the share take up the changed setting; the validation below depends on the new pattern
    // being in force.
    env.share().reloadSkiplist();

    for (const auto& directory : {env.path("Music/Excluded"), env.path("Music/Skipped")}) {
        // Four paths in all: each directory is refused by a rule of its own, one by the exclude
        // and the other by the skiplist, and each is tried with and without its slash.
        for (const auto& path : {directory + "/", directory}) {
            const auto answer = call("POST", "validate_path", {{"path", path}});
            EXPECT_EQ(answer.status, 403) << path << answer.body.dump();
        }
    }
}

// A shared directory is shared however it is named.
TEST_F(ShareApiTest, ASharedDirectoryNamedWithoutItsSlashIsShared) {
    env.files.write("Music/Rock/a.bin", "a");
    env.addRoot("Music/");
    // The return type is plain json, so the value is copied out of the temporary answer before
    // that is destroyed. A missing member gives null, which equals neither true nor false and so
    // fails either comparison.
    const auto isShared = [this](const std::string& path) {
        return call("POST", "check_path_shared", {{"path", path}}).body["is_shared"];
    };
    ASSERT_TRUE(vesk::test::eventually([&] { return isShared(env.path("Music/Rock/a.bin")) == true; }));
    for (const auto& path : {env.path("Music/Rock/"), env.path("Music/Rock"), env.path("Music")}) {
        EXPECT_EQ(isShared(path), true) << path;
    }
    // The tolerance goes one way: a missing slash is forgiven for a directory, but a slash after a
    // file's name does not make it one. The next check shows that a mere beginning of a name,
    // "Roc" for "Rock", does not match.
    EXPECT_EQ(isShared(env.path("Music/Rock/a.bin/")), false);
    EXPECT_EQ(isShared(env.path("Music/Roc")), false);
}

TEST_F(ShareApiTest, ValidationHooksAskOtherSessions) {
    env.files.write("Music/a.bin", "a");
    env.addRoot("Music/");
    // Not refreshed since: new to the share.
    env.files.write("Music/New/b.bin", "b");
    // A second session, since the hook is put only to subscribers other than the one whose request
    // set it off.
    const auto filterToken = env.loginAs("filter", {"settings_edit", "settings_view"});
    auto& filter = env.openSocket(filterToken);
    ASSERT_EQ(filter.request("POST", "share/hooks/new_share_directory_validation_hook",
                             {{"id", "filter"}, {"name", "Filter"}})["code"],
              204);

    // The call does not return until the hook is answered, and the answer comes from this thread,
    // so the call needs one of its own. Made here directly, it would wait for a reply that could
    // not be sent until it had ended.
    auto refused = std::async(std::launch::async, [&] {
        return call("POST", "validate_path", {{"path", env.path("Music/New/")}});
    });
    const auto action = filter.waitForEvent("new_share_directory_validation_hook");
    // If this ends the test, the destructor of the future from std::async still waits for the call
    // to finish, so the thread does not outlive the objects it uses.
    ASSERT_TRUE(action);
    // The parent, Music/, is already a root of the share, so it is not reported as new.
    EXPECT_EQ((*action)["data"], json({{"path", env.path("Music/New/")}, {"new_parent", false}}));
    // The completion id names the pending question. The reply has to carry it in its path, or the
    // server could not tell which waiting request it settles.
    const auto id = std::to_string((*action)["completion_id"].get<int>());
    filter.request("POST", "share/hooks/new_share_directory_validation_hook/" + id + "/reject",
                   {{"reject_id", "nope"}, {"message", "no"}});
    const auto answer = refused.get();
    EXPECT_EQ(answer.status, 403);
    // The subscriber's display name is put before its message: "Filter" and "no" give "Filter:
    // no".
    EXPECT_EQ(answer.body["message"], "Filter: no");

    // Its own subscriber is not asked.
    EXPECT_EQ(call("POST", "validate_path", {{"path", env.path("Music/New/")}}, filterToken).status, 204);

    // Unanswered, the directory is accepted once the time-out passes.
    env.api.setSetting(WebServerSettings::NEW_SHARE_DIRECTORY_VALIDATION_HOOK_TIMEOUT, 1);
    EXPECT_EQ(call("POST", "validate_path", {{"path", env.path("Music/New/")}}).status, 204);
}

TEST_F(ShareApiTest, StatisticsAndLookups) {
    // Without anything shared there are no statistics: the answer is an empty 204, not an object
    // full of zeros.
    EXPECT_EQ(call("GET", "stats").status, 204);
    env.files.write("Music/Rock/a.bin", "abc");
    env.addRoot("Music/");
    ASSERT_TRUE(vesk::test::eventually([&] { return env.share().getShareItemStats().has_value(); }));
    const auto stats = call("GET", "stats");
    ASSERT_EQ(stats.status, 200);
    // A statistic added to or removed from the answer has to change this count.
    EXPECT_EQ(stats.body.size(), 18u);
    EXPECT_EQ(stats.body["total_file_count"], 1);
    EXPECT_EQ(stats.body["root_count"], 1);

    // Roots are grouped by their virtual name, so even a single root has its path in an array.
    EXPECT_EQ(call("GET", "grouped_root_paths").body, json::parse(R"([{"name":"Music","paths":[")" +
                                                                  env.path("Music/") + R"("]}])"));
    // With a path given, the lookup goes by name and finds the directory; with an empty path and a
    // hash, as below, it finds the file by its content.
    EXPECT_EQ(call("POST", "find_dupe_paths", {{"path", "Rock"}}).body, json({env.path("Music/Rock/")}));
    const auto tth = vesk::test::rhashTth(env.path("Music/Rock/a.bin"));
    EXPECT_EQ(call("POST", "find_dupe_paths", {{"path", ""}, {"tth", tth}}).body, json({env.path("Music/Rock/a.bin")}));
    // With the path empty, the hash is all that is left to search by, so it becomes a required
    // field.
    expectFieldError(call("POST", "find_dupe_paths", {{"path", ""}}), "tth", "Field missing");
}

TEST_F(ShareApiTest, SearchesOfTheOwnShare) {
    env.files.write("Music/Rock/song.bin", "abc");
    env.addRoot("Music/");
    const json query = {{"query", {{"pattern", "song"}}}};
    // The file is searchable once it is hashed.
    ASSERT_TRUE(vesk::test::eventually([&] { return env.share().getShareItemStats().has_value(); }));
    const auto found = call("POST", "search", query);
    ASSERT_EQ(found.status, 200) << found.body.dump();
    ASSERT_EQ(found.body.size(), 1u) << found.body.dump();
    const auto& result = found.body[0];
    // Fixes the number of members in a result, so a new one has to be added here as well.
    EXPECT_EQ(result.size(), 8u) << result.dump();
    EXPECT_EQ(result["name"], "song.bin");
    EXPECT_EQ(result["virtual_path"], "/Music/Rock/song.bin");
    EXPECT_EQ(result["real_paths"], json({env.path("Music/Rock/song.bin")}));
    EXPECT_EQ(result["size"], 3);
    // The helper's hash is passed through TTHValue and written out again, so both sides are in the
    // same base32 form whatever form the helper returns.
    EXPECT_EQ(result["tth"], vesk::TTHValue(vesk::test::rhashTth(env.path("Music/Rock/song.bin"))).toBase32());

    // The hidden profile shares nothing; a token of no profile is refused before the search.
    json hidden = query;
    hidden["share_profile"] = 1;
    EXPECT_EQ(call("POST", "search", hidden).body, json::array());
    json unknown = query;
    unknown["share_profile"] = 12345;
    EXPECT_EQ(call("POST", "search", unknown).status, 400);
    // A path the share lacks answers what was found: nothing.
    EXPECT_EQ(call("POST", "search", {{"query", {{"pattern", "song"}}}, {"options", {{"path", "/Nothing/"}}}}).body,
              json::array());
}

TEST_F(ShareApiTest, ExcludesAreAddedRemovedAndAnnounced) {
    env.files.write("Music/Skip/a.bin", "a");
    env.addRoot("Music/");
    auto& socket = env.openSocket(env.adminToken);
    env.subscribe(socket, "share", {"share_exclude_added", "share_exclude_removed"});

    // The same path and message as in the path validation, but with status 400 where that answers
    // 417.
    const auto invalid = call("POST", "excludes/add", {{"path", "/r/../etc/"}});
    EXPECT_EQ(invalid.status, 400);
    EXPECT_EQ(invalid.body["message"], "Invalid path: /r/../etc/");
    // Kept as a text of the settings file, which could not be read back past its limit.
    const auto limit = vesk::SimpleXMLReader::MAX_TEXT_SIZE;
    // The run of x alone is as long as the limit, so with the directory in front the path is too
    // long wherever the temporary directory lies.
    expectFieldError(call("POST", "excludes/add", {{"path", env.path("Music/" + std::string(limit, 'x') + "/")}}),
                     "path", "Field can't be longer than " + std::to_string(limit) + " bytes");
    // The refused path must have left nothing behind that would keep the settings from being
    // written.
    EXPECT_TRUE(vesk::SettingsManager::getInstance()->save());
    const auto excluded = env.path("Music/Skip/");
    EXPECT_EQ(call("POST", "excludes/add", {{"path", excluded}}).status, 204);
    EXPECT_EQ(call("GET", "excludes").body, json({excluded}));
    const auto added = socket.waitForEvent("share_exclude_added");
    ASSERT_TRUE(added);
    EXPECT_EQ((*added)["data"], json({{"path", excluded}}));

    // Removing a path that is not excluded is an error of the field, not a silent success.
    expectFieldError(call("POST", "excludes/remove", {{"path", "/not/excluded/"}}), "path",
                     "Excluded path was not found");
    EXPECT_EQ(call("POST", "excludes/remove", {{"path", excluded}}).status, 204);
    EXPECT_TRUE(socket.waitForEvent("share_exclude_removed"));
    EXPECT_EQ(call("GET", "excludes").body, json::array());
}

// The settings file holds the excludes; one that a change leaves for the shut-down is lost when the
// daemon is killed before.
TEST_F(ShareApiTest, ExcludeChangesReachTheSettingsFileAtOnce) {
    env.files.write("Music/Skip/a.bin", "a");
    env.addRoot("Music/");
    const auto excluded = env.path("Music/Skip/");
    ASSERT_EQ(call("POST", "excludes/add", {{"path", excluded}}).status, 204);
    // Read right after the answer and without a save made by the test, so the line can be there
    // only if the request itself wrote it.
    auto lines = ShareApiTestEnvironment::savedShare();
    // Exactly one line is expected, so an exclude written twice would fail as well.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "excluded " + excluded), 1) << ::testing::PrintToString(lines);

    ASSERT_EQ(call("POST", "excludes/remove", {{"path", excluded}}).status, 204);
    // The lines are a snapshot, so the file has to be read again after the removal.
    lines = ShareApiTestEnvironment::savedShare();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "excluded " + excluded), 0) << ::testing::PrintToString(lines);
}

// The exclude is in force all the same; only the settings file does not hold it yet.
TEST_F(ShareApiTest, AnExcludeChangeWhoseSaveFailsIsAnsweredWithAnError) {
    env.files.write("Music/Skip/a.bin", "a");
    env.addRoot("Music/");
    const auto excluded = env.path("Music/Skip/");
    // Returns the path of a directory that keeps the save from succeeding for as long as it
    // exists.
    const auto blocker = ShareApiTestEnvironment::blockSettingsSave();
    // The order matters: the removal needs the exclude that the failed add has left in memory. The
    // count is therefore 1 after the first round and 0 after the second, although both answer 500.
    for (const auto* action : {"excludes/add", "excludes/remove"}) {
        const auto answer = call("POST", action, {{"path", excluded}});
        EXPECT_EQ(answer.status, 500) << action;
        // The outer parentheses are needed: the preprocessor does not treat braces as grouping and
        // would split the macro's arguments at the comma inside them.
        EXPECT_EQ(answer.body, (json{{"message", "The settings could not be saved"}})) << action;
        const auto paths = ShareApiTestEnvironment::share().getExcludedPaths();
        EXPECT_EQ(paths.count(excluded), std::string(action) == "excludes/add" ? 1U : 0U) << action;
    }
    vesk::File::removeDirectory(blocker);
    // The same add succeeds once the obstacle is gone, so the failed attempts have left no state
    // that stands in its way.
    EXPECT_EQ(call("POST", "excludes/add", {{"path", excluded}}).status, 204);
}

// The share checks directories with their trailing separator; an exclude without one must not be
// taken and then match nothing.
TEST_F(ShareApiTest, AnExcludedDirectoryLeavesTheShareWithOrWithoutItsSlash) {
    env.files.write("Music/Kept/a.bin", "a");
    env.files.write("Music/Skip/b.bin", "b");
    env.files.write("Music/Skip2/c.bin", "c");
    env.addRoot("Music/");
    ASSERT_TRUE(vesk::test::eventually([&] {
        const auto stats = env.share().getShareItemStats();
        // All three files have to be shared first; otherwise the later checks that two of them are
        // not would pass just because they had not been hashed yet.
        return stats && stats->totalFileCount == 3;
    }));
    const auto withSlash = env.path("Music/Skip/");
    const auto withoutSlash = env.path("Music/Skip2");
    for (const auto& excluded : {withSlash, withoutSlash}) {
        EXPECT_EQ(call("POST", "excludes/add", {{"path", excluded}}).status, 204) << excluded;
    }
    EXPECT_EQ(call("GET", "excludes").body.size(), 2u);
    // Adding an exclude does not by itself take files out of the share; the refresh does.
    EXPECT_EQ(call("POST", "refresh", json::object()).status, 200);
    ASSERT_TRUE(env.waitForRefreshes());

    EXPECT_TRUE(env.share().isRealPathShared(env.path("Music/Kept/a.bin")));
    EXPECT_FALSE(env.share().isRealPathShared(env.path("Music/Skip/b.bin")));
    EXPECT_FALSE(env.share().isRealPathShared(env.path("Music/Skip2/c.bin")));
    // Added as "Skip2" and removed as "Skip2/": both spellings stand for the same exclude.
    EXPECT_EQ(call("POST", "excludes/remove", {{"path", withoutSlash + "/"}}).status, 204);
}

// An excluded directory stays shared until it is refreshed; a refresh of the directory itself, or of
// one below it, must then take it out as a refresh of its parent does.
TEST_F(ShareApiTest, ARefreshOfAnExcludedDirectoryTakesItOutOfTheShare) {
    env.files.write("Music/Kept/a.bin", "a");
    env.files.write("Music/Skip/b.bin", "b");
    env.files.write("Music/Skip/Deep/c.bin", "c");
    env.addRoot("Music/");
    ASSERT_TRUE(vesk::test::eventually([&] {
        const auto stats = env.share().getShareItemStats();
        return stats && stats->totalFileCount == 3;
    }));
    ASSERT_EQ(call("POST", "excludes/add", {{"path", env.path("Music/Skip/")}}).status, 204);

    // The deeper directory has to go first. Refreshing Skip/ would take Deep/ out with it, and
    // this step would then prove nothing.
    const auto deeper = call("POST", "refresh/paths", {{"paths", {env.path("Music/Skip/Deep/")}}});
    EXPECT_EQ(deeper.status, 200) << deeper.body.dump();
    ASSERT_TRUE(env.waitForRefreshes());
    EXPECT_FALSE(env.share().isRealPathShared(env.path("Music/Skip/Deep/c.bin")));

    // Refreshing an excluded directory is accepted as a normal request, not refused; its effect is
    // the removal.
    const auto refreshed = call("POST", "refresh/paths", {{"paths", {env.path("Music/Skip/")}}});
    EXPECT_EQ(refreshed.status, 200) << refreshed.body.dump();
    ASSERT_TRUE(env.waitForRefreshes());
    EXPECT_FALSE(env.share().isRealPathShared(env.path("Music/Skip/b.bin")));
    EXPECT_FALSE(env.share().isRealPathShared(env.path("Music/Skip/")));
    // The directory beside the excluded one must survive both refreshes.
    EXPECT_TRUE(env.share().isRealPathShared(env.path("Music/Kept/a.bin")));
}

// An exclude is kept with its trailing separator; it is removed by the path it was added with.
TEST_F(ShareApiTest, AnExcludeIsRemovedByThePathItWasAddedWith) {
    env.files.write("Music/Skip/a.bin", "a");
    env.addRoot("Music/");
    auto& socket = env.openSocket(env.adminToken);
    env.subscribe(socket, "share", {"share_exclude_removed"});
    const auto excluded = env.path("Music/Skip");
    ASSERT_EQ(call("POST", "excludes/add", {{"path", excluded}}).status, 204);

    const auto removed = call("POST", "excludes/remove", {{"path", excluded}});
    EXPECT_EQ(removed.status, 204) << removed.body.dump();
    EXPECT_EQ(call("GET", "excludes").body, json::array());
    const auto event = socket.waitForEvent("share_exclude_removed");
    ASSERT_TRUE(event);
    // The event carries the stored form with its separator, not the spelling the request used. A
    // client that matches events against its own list has to compare that form.
    EXPECT_EQ((*event)["data"]["path"], excluded + "/");
    // A second removal finds nothing, which shows that the first one took the exclude out under
    // either spelling.
    expectFieldError(call("POST", "excludes/remove", {{"path", excluded}}), "path", "Excluded path was not found");
}

// Only a directory can be excluded: a file named as one would match nothing and stay shared.
TEST_F(ShareApiTest, AFileCannotBeExcluded) {
    env.files.write("Music/a.bin", "a");
    env.files.write("Music/Sub/b.bin", "b");
    env.addRoot("Music/");
    // With a slash added the name looks like a directory, so what is on the disk has to decide,
    // not the spelling.
    for (const auto& path : {env.path("Music/a.bin"), env.path("Music/a.bin/")}) {
        const auto answer = call("POST", "excludes/add", {{"path", path}});
        EXPECT_EQ(answer.status, 400) << path << answer.body.dump();
        EXPECT_EQ(answer.body, json({{"message", "Only directories can be excluded"}})) << path;
    }
    // The refused requests must not have left an entry behind.
    EXPECT_EQ(call("GET", "excludes").body, json::array());
    // A directory not created yet may be excluded ahead.
    EXPECT_EQ(call("POST", "excludes/add", {{"path", env.path("Music/Later")}}).status, 204);
    EXPECT_EQ(call("POST", "excludes/add", {{"path", env.path("Music/Sub")}}).status, 204);
    // Both directories are listed, the one that does not exist yet included.
    EXPECT_EQ(call("GET", "excludes").body.size(), 2u);
}

TEST_F(ShareApiTest, TheUploadRoad) {
    // This session is valid but holds only settings_edit, which is not enough to upload. It gets
    // the same 401 as a request without a token.
    const auto viewerToken = env.loginAs("viewer", {"settings_edit"});
    EXPECT_EQ(upload("data", viewerToken).first, 401);
    EXPECT_EQ(upload("data", "").first, 401);
    // The target has to match exactly: with a slash at its end it is not the upload address, even
    // for the admin.
    EXPECT_EQ(upload("data", env.adminToken, "/temp/").first, 404);

    // The Location header holds a bare id of digits, not an address. The same id is the file's
    // name in the temporary directory, as the path check below shows.
    const auto [status, id] = upload("uploaded content", env.adminToken);
    ASSERT_EQ(status, 201);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos);
    const auto path = env.api.server().getFileServer().tempFilePath(id);
    EXPECT_EQ(path, vesk::Util::getPath(vesk::Util::Temporary) + id);
    EXPECT_TRUE(vesk::Util::fileExists(path));
    // An id that was never handed out gives an empty path, so callers have to test for that before
    // they open the file.
    EXPECT_EQ(env.api.server().getFileServer().tempFilePath("12"), "");

    // A file server takes its uploads along when it goes.
    std::string kept;
    {
        FileServer server;
        kept = uploadInto(server, "short-lived");
        EXPECT_TRUE(vesk::Util::fileExists(kept));
    }
    EXPECT_FALSE(vesk::Util::fileExists(kept));
}

// Two daemons started in one second share the temporary directory, and their shared generators are
// seeded alike: neither may name an upload as the other did and take it along when it goes.
TEST_F(ShareApiTest, UploadsOfServersSeededAlikeStayApart) {
    FileServer staying;
    // Seeding with the same number before each upload puts the shared generator in the same state
    // both times. Ids drawn from it alone would be equal, and the server that goes first would
    // delete the other one's file.
    vesk::Util::seedRand(42);
    const auto stayingPath = uploadInto(staying, "one of two");
    {
        FileServer leaving;
        vesk::Util::seedRand(42);
        // The second server is destroyed at the end of this block and removes its uploads, which
        // is what the final check depends on.
        EXPECT_NE(uploadInto(leaving, "two of two"), stayingPath);
    }
    EXPECT_TRUE(vesk::Util::fileExists(stayingPath));
}

// The server reads no chunked body: such an upload would be stored empty and answered as done.
TEST_F(ShareApiTest, AnUploadWithoutItsLengthIsRefused) {
    auto headers = ApiTestEnvironment::bearer(env.adminToken);
    headers["Transfer-Encoding"] = "chunked";
    const auto answer =
        vesk::test::HttpTestClient::request(env.api.plainPort, "POST", "/temp", headers, "uploaded in chunks");
    EXPECT_EQ(answer.status, 411) << answer.body;
    EXPECT_EQ(answer.body, "The request must give its length (Content-Length)");
    // The client helper's text for a header that is absent: a refused upload hands out no id.
    EXPECT_EQ(answer.header("location"), "<none>");
}

TEST_F(ShareApiTest, TemporarySharesOfUploadedFiles) {
    auto& socket = env.openSocket(env.adminToken);
    // Subscribed before the first share is made, so that its event is not missed.
    env.subscribe(socket, "share", {"share_temp_item_added", "share_temp_item_removed"});
    const auto id = upload("temporary content", env.adminToken).second;

    const auto first = call("POST", "temp_shares", {{"file_id", id}, {"name", "my file & co.txt"}});
    ASSERT_EQ(first.status, 200) << first.body.dump();
    const auto& item = first.body["item"];
    EXPECT_EQ(item["name"], "my file & co.txt");
    // The length of the uploaded text: 9 letters, a space and 7 letters make 17 bytes.
    EXPECT_EQ(item["size"], 17);
    // No user was named in the request, so the share is not bound to one.
    EXPECT_TRUE(item["user"].is_null());
    // Taken from the name given in the request; the uploaded file itself is named by digits and
    // has no extension.
    EXPECT_EQ(item["type"]["str"], "txt");
    // In a magnet link an ampersand separates the parameters, so the one in this name has to be
    // escaped. Parsing the link back shows that the name is not cut off at "my file ".
    const auto magnet = vesk::MagnetLink::parse(first.body["magnet"], nullptr);
    ASSERT_TRUE(magnet);
    EXPECT_EQ(magnet->getName(), "my file & co.txt");
    EXPECT_EQ(magnet->getSize(), 17);
    EXPECT_EQ(magnet->getHash(), item["tth"]);
    EXPECT_TRUE(socket.waitForEvent("share_temp_item_added"));

    // The same file under the same name gives back the existing item, so repeating the request is
    // harmless and the list keeps its single entry.
    const auto second = call("POST", "temp_shares", {{"file_id", id}, {"name", "my file & co.txt"}});
    EXPECT_EQ(second.body["item"]["id"], item["id"]);
    EXPECT_EQ(call("GET", "temp_shares").body.size(), 1u);

    expectFieldError(call("POST", "temp_shares", {{"file_id", "12"}, {"name", "x"}}), "file_id",
                     "Source file was not found");
    // The file exists this time, so the refusal comes from the hub address alone.
    const auto unknownHub = call("POST", "temp_shares", {{"file_id", id}, {"name", "x"}, {"hub_url", "adc://none:1"}});
    EXPECT_EQ(unknownHub.status, 400);
    EXPECT_EQ(unknownHub.body["message"], "Hub adc://none:1 was not found");

    const auto missing = call("DELETE", "temp_shares/5");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body["message"], "Temp share item 5 was not found");
    EXPECT_EQ(call("DELETE", "temp_shares/" + std::to_string(item["id"].get<uint32_t>())).status, 204);
    const auto removed = socket.waitForEvent("share_temp_item_removed");
    ASSERT_TRUE(removed);
    EXPECT_EQ((*removed)["data"]["id"], item["id"]);
    // Serves as a barrier: once this answer has arrived, events sent on the socket before it have
    // arrived too. Without it the loop below could look too early and miss a late announcement.
    socket.request("GET", "share/temp_shares");
    for (const auto& event : socket.takeEvents()) {
        EXPECT_NE(event["event"], "share_temp_item_added") << "the second answer announced nothing";
    }

    // A file that cannot be hashed shares nothing.
    const auto broken = upload("x", env.adminToken).second;
    const auto brokenPath = env.api.server().getFileServer().tempFilePath(broken);
    ASSERT_EQ(::unlink(brokenPath.c_str()), 0);
    // A directory now stands where the upload was: the path still exists, but reading it as a file
    // fails. This makes the hashing fail, and not the earlier check that the source file is there.
    ASSERT_EQ(::mkdir(brokenPath.c_str(), 0700), 0);
    const auto failed = call("POST", "temp_shares", {{"file_id", broken}, {"name", "x"}});
    EXPECT_EQ(failed.status, 500);
    // rfind with position 0 tests for a prefix. What follows the colon is the reason of the
    // failure, which is left open here.
    EXPECT_EQ(failed.body["message"].get<std::string>().rfind("Failed to calculate file TTH: ", 0), 0u)
        << failed.body.dump();
    ::rmdir(brokenPath.c_str());
    // The first item was deleted above and the failed request added none, so the list is empty
    // again.
    EXPECT_EQ(call("GET", "temp_shares").body, json::array());
}

// A temporary share lies in no root, so its result has no real path behind its virtual one.
TEST_F(ShareApiTest, ASearchFindsATemporaryShareByItsTth) {
    const auto id = upload("temporary content", env.adminToken).second;
    const auto added = call("POST", "temp_shares", {{"file_id", id}, {"name", "notes.txt"}});
    ASSERT_EQ(added.status, 200) << added.body.dump();
    const auto tth = added.body["item"]["tth"];

    // The pattern is the hash, which does not occur in the file's name, so the match can come only
    // from the content's hash.
    const auto found = call("POST", "search", {{"query", {{"pattern", tth}}}});
    ASSERT_EQ(found.status, 200) << found.body.dump();
    ASSERT_EQ(found.body.size(), 1u) << found.body.dump();
    EXPECT_EQ(found.body[0]["tth"], tth);
    EXPECT_EQ(found.body[0]["name"], "notes.txt");
    EXPECT_EQ(found.body[0]["real_paths"], json::array());
}

// These are static conversions, so the test needs no fixture and no running server.
TEST(ShareApiNames, VirtualPathDisplayNames) {
    // Only a path of one level is shortened to its name. A deeper one keeps its full form, and "/"
    // stays as it is because it has no name to show.
    EXPECT_EQ(ShareApi::getVirtualPathDisplayName("/Music/"), "Music");
    EXPECT_EQ(ShareApi::getVirtualPathDisplayName("/Music/Rock/"), "/Music/Rock/");
    EXPECT_EQ(ShareApi::getVirtualPathDisplayName("/"), "/");
    // The refresh at start-up has no name of its own; clients see it as a refresh of everything.
    EXPECT_EQ(ShareApi::refreshTypeToString(vesk::REFRESH_STARTUP), "refresh_all");
    // A number outside the known values gives an empty string, here and in the two conversions
    // below, so callers need not expect an exception.
    EXPECT_EQ(ShareApi::refreshTypeToString(9), "");
    // The blocking priority is not shown to clients, who see it as a normal one.
    EXPECT_EQ(ShareApi::refreshPriorityToString(vesk::PRIORITY_BLOCKING), "normal");
    EXPECT_EQ(ShareApi::refreshPriorityToString(9), "");
    EXPECT_EQ(ShareApi::refreshQueueResultToString(9), "");
}

} // namespace

