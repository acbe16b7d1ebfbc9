/*
 * Exercises the queue part of the web API with real HTTP and socket requests and compares the
 * answers with what the queue then holds. The fixture creates the managers, loads a queue, directs
 * downloads into a temporary directory and logs in an administrator, whose token goes with a
 * request unless the test passes another one. Tests of refused additions usually finish by reading
 * the bundle range, which shows that nothing was left queued. Socket tests subscribe or open a
 * view first, then change the queue and wait for the matching event. Hook tests post the addition
 * from a second thread, because its answer is held back until the subscriber has replied over its
 * socket, timed out or disconnected.
 */
#include "webapi/api/ApiSocket.h"
#include "webapi/api/ApiTestEnvironment.h"

#include "api/Session.h"
#include "modules/QueueApi.h"

#include "support/Eventually.h"
#include "support/HubEvents.h"
#include "support/HubUserFactory.h"
#include "support/QueueDownloadDriver.h"
#include "support/ScopedInstances.h"
#include "support/ScriptedAdcHub.h"
#include "support/TempDirectory.h"

#include <torvane/ActivityManager.h>
#include <torvane/Bundle.h>
#include <torvane/BufferedSocket.h>
#include <torvane/Client.h>
#include <torvane/ClientManager.h>
#include <torvane/ConnectionManager.h>
#include <torvane/ConnectivityManager.h>
#include <torvane/CryptoManager.h>
#include <torvane/DirectoryListingManager.h>
#include <torvane/DownloadManager.h>
#include <torvane/FilelistAddData.h>
#include <torvane/LogManager.h>
#include <torvane/QueueManager.h>
#include <torvane/SearchManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/StartupLoader.h>
#include <torvane/ThrottleManager.h>
#include <torvane/TimerManager.h>
#include <torvane/UploadManager.h>
#include <torvane/Util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace webserver;
using nlohmann::json;
using webserver::test::ApiSocket;
using webserver::test::ApiTestEnvironment;

namespace {

// A complete TTH has 39 characters in this text form. Tests that need several distinct files keep
// the last 38 and replace the first: "A" + tthText.substr(1) differs from this value, which starts
// with L.
const std::string tthText = "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ";
const std::string sourceCid = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFA";

using QueueManagers =
    vesk::test::ScopedInstances<vesk::TimerManager, vesk::SearchManager, vesk::ShareManager, vesk::ClientManager,
                                vesk::ConnectionManager, vesk::DownloadManager, vesk::UploadManager,
                                vesk::DirectoryListingManager, vesk::QueueManager>;

// The queue API over the real web server and a real queue in a temporary configuration directory.
class QueueApiTest : public ::testing::Test {
protected:
    // The order matters: the managers must exist before the queue is loaded or reached through
    // queue(), and the user must be added before the login that yields adminToken.
    void SetUp() override {
        core.emplace();
        vesk::StartupLoader::ProgressFunction progress = [](float) {};
        // Nobody is there to answer a question during loading, so each one is answered with true.
        vesk::StartupLoader::MessageFunction message = [](const std::string&, bool, bool) { return true; };
        vesk::StartupLoader loader(nullptr, progress, message);
        queue().loadQueue(loader);
        // Requests that name no target_directory end up here. The path already ends in its
        // separator, so tests build an expected target as downloads.path() + "movie.mkv".
        vesk::SettingsManager::getInstance()->setStr(vesk::SettingsManager::DownloadDirectory, downloads.path());
        env.addUser("admin", "secret");
        adminToken = env.login("admin", "secret")["auth_token"];
    }

    // Goes from the client inwards: sockets first, then the server's sessions, then the managers.
    // The sessions' modules work on the queue, so the managers have to outlive them.
    void TearDown() override {
        sockets.clear();
        EXPECT_TRUE(env.endAllSessions());
        core.reset();
    }

    // Usable between SetUp and TearDown, while core holds the managers; the reference must not be
    // kept beyond that.
    static vesk::QueueManager& queue() { return *vesk::QueueManager::getInstance(); }

    // The path is relative to the module: "bundles/0/10" is sent as "queue/bundles/0/10". An empty
    // token means the administrator, so this helper cannot send an anonymous request; a test that
    // wants one calls env.http itself.
    ApiTestEnvironment::Answer call(const std::string& method, const std::string& path, const json& body = nullptr,
                                    const std::string& token = {}) {
        return env.http(method, "queue/" + path, body, ApiTestEnvironment::bearer(token.empty() ? adminToken : token));
    }

    // Adds the user before logging in, with the permissions given and no others, and returns the
    // token for call() or openSocket().
    std::string loginAs(const std::string& name, const std::vector<std::string>& permissions) {
        env.addUser(name, "secret", permissions);
        return env.login(name, "secret")["auth_token"];
    }

    // The sockets are held by pointer so that a returned reference stays valid when the vector
    // grows on a later call. It ends with sockets.clear(), which some tests use on purpose to
    // disconnect.
    ApiSocket& openSocket(const std::string& token) {
        sockets.push_back(std::make_unique<ApiSocket>(env.openSocket(token)));
        return *sockets.back();
    }

    // Values in extra replace the defaults of the same name and add the rest: {{"tth", "AAAA"}}
    // keeps the name and the size of 1000 but sends the short TTH.
    json fileBundleBody(const std::string& name, const json& extra = json::object()) {
        json body = {{"target_name", name}, {"size", 1000}, {"tth", tthText}};
        body.update(extra);
        return body;
    }

    // Queues one file bundle; its token.
    uint32_t addFileBundle(const std::string& name = "movie.mkv") {
        // The status is checked with EXPECT because ASSERT cannot be used in a function that
        // returns a value. After a refusal the answer has no id and the caller gets 0.
        const auto answer = call("POST", "bundles/file", fileBundleBody(name));
        EXPECT_EQ(answer.status, 200) << answer.body.dump();
        return answer.body.value("id", 0u);
    }

    // Makes the user behind sourceCid known to the client manager. Some tests call it just for
    // that effect, before a request that names the CID.
    vesk::UserPtr sourceUser() {
        return vesk::ClientManager::getInstance()->loadUser(sourceCid, "adc://127.0.0.1:1", "source", 1);
    }

    // Members are destroyed in reverse order, so with env first and sockets last the connections
    // go before the server they talk to, even when TearDown did not clear them.
    ApiTestEnvironment env;
    // Optional, so that SetUp and TearDown decide when the managers come and go instead of the
    // fixture's constructor and destructor.
    std::optional<QueueManagers> core;
    vesk::test::TempDirectory downloads;
    std::string adminToken;
    std::vector<std::unique_ptr<ApiSocket>> sockets;
};

TEST_F(QueueApiTest, RangesOfAnEmptyAndAFilledQueue) {
    // While the queue is empty, a start past the end and a count of zero both give an empty array.
    // The same two paths are refused further down, once there are bundles.
    for (const auto* path : {"bundles/0/10", "bundles/5/10", "bundles/0/0"}) {
        const auto answer = call("GET", path);
        EXPECT_EQ(answer.status, 200) << path;
        EXPECT_EQ(answer.body, json::array()) << path;
    }
    for (int i = 0; i < 5; ++i) {
        // The five additions share one TTH and one size and differ in their names alone, which is
        // enough for five separate bundles.
        addFileBundle("file" + std::to_string(i) + ".bin");
    }
    EXPECT_EQ(call("GET", "bundles/0/10").body.size(), 5u);
    // The count may reach past the end: from index 4 of 5 bundles, asking for ten returns the one
    // that is left.
    EXPECT_EQ(call("GET", "bundles/4/10").body.size(), 1u);
    // With five bundles the last valid start is 4, so 5 is out of range, and a count of zero is no
    // longer accepted.
    for (const auto* path : {"bundles/5/10", "bundles/0/0"}) {
        const auto answer = call("GET", path);
        EXPECT_EQ(answer.status, 400) << path;
        EXPECT_EQ(answer.body["message"], "Invalid range") << path;
    }
}

TEST_F(QueueApiTest, UnknownEntitiesAreNamed) {
    // Nothing has been queued, so any token would do. The message for a bundle repeats the token
    // asked for, the one for a file does not.
    EXPECT_EQ(call("GET", "bundles/77").body["message"], "Bundle 77 was not found");
    EXPECT_EQ(call("GET", "bundles/77").status, 404);
    EXPECT_EQ(call("GET", "files/77").body["message"], "File not found");
    EXPECT_EQ(call("POST", "files/77/remove").status, 404);
}

TEST_F(QueueApiTest, AFileBundleIsQueuedAndReadBack) {
    const auto token = addFileBundle();
    const auto bundle = call("GET", "bundles/" + std::to_string(token));
    ASSERT_EQ(bundle.status, 200);
    EXPECT_EQ(bundle.body["name"], "movie.mkv");
    // No target_directory was sent, so the target is the configured download directory followed by
    // the name.
    EXPECT_EQ(bundle.body["target"], downloads.path() + "movie.mkv");
    EXPECT_EQ(bundle.body["type"]["str"], "mkv");
    EXPECT_EQ(bundle.body["type"]["content_type"], "video");
    EXPECT_TRUE(bundle.body["status"]["hook_error"].is_null());
    EXPECT_EQ(bundle.body["sources"]["total"], 0);

    // A file bundle is still a bundle that holds one file. The file has its own id, which the file
    // routes below need in place of the bundle's token.
    const auto files = call("GET", "bundles/" + std::to_string(token) + "/files/0/10");
    ASSERT_EQ(files.body.size(), 1u);
    const auto fileId = files.body[0]["id"].get<uint32_t>();
    EXPECT_EQ(files.body[0]["bundle"], token);
    EXPECT_EQ(files.body[0]["tth"], tthText);
    const auto segments = call("GET", "files/" + std::to_string(fileId) + "/segments");
    // Nothing has been downloaded, so the three lists are empty; the block size reported equals
    // the whole file of 1000 bytes.
    EXPECT_EQ(segments.body, (json{{"block_size", 1000}, {"running", json::array()},
                                   {"running_progress", json::array()}, {"done", json::array()}}));
    EXPECT_EQ(call("GET", "files/" + std::to_string(fileId) + "/sources").body, json::array());

    // A file counts as a dupe path as soon as it is queued: the answer is its target, although
    // nothing has been written there yet.
    EXPECT_EQ(call("POST", "find_dupe_paths", {{"tth", tthText}}).body, json::array({downloads.path() + "movie.mkv"}));
    // With neither a TTH nor a path in the body, the error names tth as the field at fault.
    EXPECT_EQ(call("POST", "find_dupe_paths", json::object()).body["field"], "tth");
    EXPECT_EQ(call("POST", "check_path_queued", {{"path", downloads.path() + "movie.mkv"}}).body,
              (json{{"bundle", {{"id", token}, {"completed", false}}}}));
    // An empty path is not an error; it simply belongs to no bundle.
    EXPECT_EQ(call("POST", "check_path_queued", {{"path", ""}}).body, (json{{"bundle", nullptr}}));

    // Removing the last file of a bundle takes the bundle with it, so the range is empty
    // afterwards.
    EXPECT_EQ(call("POST", "files/" + std::to_string(fileId) + "/remove").status, 204);
    EXPECT_EQ(call("GET", "bundles/0/10").body, json::array());
}

TEST_F(QueueApiTest, FieldErrorsComeBeforeAnythingIsDeferred) {
    // Fields at the top of the body are checked before the work is handed on and answered with
    // 422. A field missing inside an element of files is found later and answered with 400, with
    // the same code and message.
    auto answer = call("POST", "bundles/file", {{"size", 1}, {"tth", tthText}});
    EXPECT_EQ(answer.status, 422);
    EXPECT_EQ(answer.body, (json{{"code", "missing_field"}, {"field", "target_name"}, {"message", "Field missing"}}));

    const json directory = {{"target_name", "Dir"}};
    // Works on a copy, so each call starts again from a body that holds just target_name.
    auto withFiles = [&directory](const json& files) {
        auto body = directory;
        body["files"] = files;
        return body;
    };
    // A value of the wrong type and an empty array are told apart: an object is not taken for a
    // list without elements.
    answer = call("POST", "bundles/directory", withFiles(json::object()));
    EXPECT_EQ(answer.status, 422);
    EXPECT_EQ(answer.body["message"], "Field must be an array");
    answer = call("POST", "bundles/directory", withFiles(json::array()));
    EXPECT_EQ(answer.body["message"], "Array can't be empty");
    // The priority is read as a field too, so a value out of range gives 422 instead of being
    // brought into range. The tests below use 1, 3, 5 and 6 as valid ones.
    EXPECT_EQ(call("POST", "bundles/file", fileBundleBody("a", {{"priority", 9}})).status, 422);
}

// The queue would put such a bundle below the daemon's working directory, and its next load would
// drop it.
TEST_F(QueueApiTest, ARelativeTargetDirectoryIsAFieldError) {
    const json refused = {{"code", "invalid"}, {"field", "target_directory"}, {"message", "Path must be absolute"}};
    const json files = json::array({{{"name", "a.bin"}, {"size", 10}, {"tth", tthText}}});
    // Absolute is judged from the very first character: a leading placeholder does not count as a
    // root, and neither does a slash that follows a tab or a space, since the white space is not
    // trimmed away.
    for (const std::string directory : {"rel/dir/", "%[username]/", "\t/x/", " /x/"}) {
        const auto file = call("POST", "bundles/file", fileBundleBody("x.bin", {{"target_directory", directory}}));
        EXPECT_EQ(file.status, 422) << directory;
        EXPECT_EQ(file.body, refused) << directory;
        // The directory route applies the same rule and gives the identical answer, although its
        // other fields are different.
        const auto folder =
            call("POST", "bundles/directory", {{"target_directory", directory}, {"target_name", "Album"}, {"files", files}});
        EXPECT_EQ(folder.status, 422) << directory;
        EXPECT_EQ(folder.body, refused) << directory;
    }
    EXPECT_EQ(call("GET", "bundles/0/10").body, json::array());
}

// The cases are 4, 38 and 40 characters, then "AAAA", a zero byte and a complete TTH. That last
// string is built with the explicit length 5; without it the text would end before the zero and
// the case would no longer contain one.
TEST_F(QueueApiTest, AFileIsNotQueuedUnderPartOfATth) {
    // The text after a zero byte is dropped before the TTH is read.
    for (const auto& text : {std::string("AAAA"), tthText.substr(0, 38), tthText + "A", std::string("AAAA\0", 5) + tthText}) {
        const auto answer = call("POST", "bundles/file", fileBundleBody("part.bin", {{"tth", text}}));
        // An unusable TTH is not reported as a field error: the status is 400 and the body carries
        // a message without code or field.
        EXPECT_EQ(answer.status, 400) << text;
        EXPECT_EQ(answer.body, (json{{"message", "Invalid TTH"}})) << text;
    }
    EXPECT_EQ(call("GET", "bundles/0/10").body, json::array());
}

TEST_F(QueueApiTest, ADirectoryElementThatFailsQueuesNothing) {
    // Builds a valid element and lets fields override parts of it, so that each case differs from
    // a good one in a single respect.
    const auto element = [](const json& fields) {
        json file = {{"name", "a.bin"}, {"size", 10}, {"tth", tthText}};
        file.update(fields);
        return file;
    };
    json withoutSize = element(json::object());
    withoutSize.erase("size");
    // The valid element comes first on purpose: the failure of the second must keep the first out
    // of the queue as well.
    const json files = json::array({element(json::object()), withoutSize});
    auto answer = call("POST", "bundles/directory", {{"target_name", "Dir"}, {"files", files}});
    // The body looks like a field error, but it arises while the elements are read in the deferred
    // task, hence 400 and not 422.
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, (json{{"code", "missing_field"}, {"field", "size"}, {"message", "Field missing"}}));

    // An exception without its own answer is the task's 400, not a dropped answer.
    answer = call("POST", "bundles/directory",
                  {{"target_name", "Dir"}, {"files", json::array({element({{"tth", "1"}})})}});
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, (json{{"message", "Invalid TTH"}}));
    // Covers both requests above: neither the good element of the first nor anything of the second
    // was queued.
    EXPECT_EQ(call("GET", "bundles/0/10").body, json::array());
}

TEST_F(QueueApiTest, SizesAndDatesPastTheSignedRangeAreFieldErrors) {
    // This is 2 to the power of 63, one more than a signed 64-bit integer can hold. Parsing it
    // from text keeps it as an unsigned JSON number, so the server sees the exact value and not a
    // negative one.
    const auto tooLarge = json::parse("9223372036854775808");
    for (const std::string field : {"size", "time"}) {
        const json refused = {
            {"code", "invalid"},
            {"field", field},
            {"message", "Value 9223372036854775808 is not in range 0 - 9223372036854775807"}};
        const auto file = call("POST", "bundles/file", fileBundleBody("a.bin", {{field, tooLarge}}));
        EXPECT_EQ(file.status, 422) << field;
        EXPECT_EQ(file.body, refused);

        // The same value inside an element must give the same error body. The status alone
        // differs, 400 instead of 422, because elements are read later than top-level fields.
        json element = {{"name", "a.bin"}, {"size", 10}, {"tth", tthText}};
        element[field] = tooLarge;
        const auto directory =
            call("POST", "bundles/directory", {{"target_name", "Dir"}, {"files", json::array({element})}});
        EXPECT_EQ(directory.status, 400) << field;
        EXPECT_EQ(directory.body, refused);
    }
    EXPECT_EQ(call("GET", "bundles/0/10").body, json::array());
}

TEST_F(QueueApiTest, NamesThatClimbStayInsideTheTargetDirectory) {
    // The default skip list refuses ".." outright; without it the path rules clean the names.
    EXPECT_EQ(call("POST", "bundles/file", fileBundleBody("../../x.bin")).body["message"],
              "File matches the download skiplist");
    vesk::SettingsManager::getInstance()->setStr(vesk::SettingsManager::SkiplistDownload, "*.never");
    // Has the queue take up the list just stored in the settings. The new pattern matches none of
    // the names used here, so they get as far as the path rules.
    queue().setMatchers();

    const auto fileAnswer = call("POST", "bundles/file", fileBundleBody("../../x.bin"));
    ASSERT_EQ(fileAnswer.status, 200) << fileAnswer.body.dump();
    const auto file = call("GET", "bundles/" + std::to_string(fileAnswer.body["id"].get<uint32_t>()));
    // rfind with start 0 can match at position 0 only, which makes this a test that the target
    // begins with the download directory.
    EXPECT_EQ(file.body["target"].get<std::string>().rfind(downloads.path(), 0), 0u) << file.body["target"];

    // The other first character gives this file a TTH of its own, so that it is not the same
    // content as x.bin queued above.
    const json files = json::array({{{"name", "../y.bin"}, {"size", 10}, {"tth", "A" + tthText.substr(1)}}});
    const auto directory = call("POST", "bundles/directory", {{"target_name", "../../Up"}, {"files", files}});
    ASSERT_EQ(directory.status, 200) << directory.body.dump();
    // The name is cleaned and not counted as a failure: the one file is queued and the error text
    // stays empty.
    EXPECT_EQ(directory.body["files_queued"], 1);
    EXPECT_EQ(directory.body["error"], "");
    const auto token = directory.body["bundle"]["id"].get<uint32_t>();
    const auto queued = call("GET", "bundles/" + std::to_string(token) + "/files/0/1");
    const auto target = queued.body[0]["target"].get<std::string>();
    EXPECT_EQ(target.rfind(downloads.path(), 0), 0u) << target;
    // The prefix alone would not be enough here, since a path such as the download directory
    // followed by "../y.bin" begins with it too.
    EXPECT_EQ(target.find(".."), std::string::npos) << target;
}

// A name that cleans away would make the target directory itself the bundle: every later file queued
// there would join it, and its removal would take the directory with it.
TEST_F(QueueApiTest, ADirectoryNameThatCleansAwayIsRefused) {
    // Replaces the default skip list so that the names below are judged by the path rules and not
    // turned away beforehand.
    vesk::SettingsManager::getInstance()->setStr(vesk::SettingsManager::SkiplistDownload, "*.never");
    queue().setMatchers();
    const json files = json::array({{{"name", "a.bin"}, {"size", 10}, {"tth", tthText}}});
    for (const std::string name : {".", "/", "./."}) {
        const auto answer = call("POST", "bundles/directory", {{"target_name", name}, {"files", files}});
        EXPECT_EQ(answer.status, 400) << name << " " << answer.body.dump();
        // The message quotes the name as it was sent, because nothing is left of it after
        // cleaning.
        EXPECT_EQ(answer.body, (json{{"message", "Invalid path: " + name}})) << name;
    }
    EXPECT_EQ(call("GET", "bundles/0/10").body, json::array());

    // The counterpart with a usable name: removing that bundle must leave the download directory
    // in place.
    const auto kept = call("POST", "bundles/directory", {{"target_name", "Kept"}, {"files", files}});
    ASSERT_EQ(kept.status, 200) << kept.body.dump();
    EXPECT_EQ(call("POST", "bundles/" + std::to_string(kept.body["bundle"]["id"].get<uint32_t>()) + "/remove").status,
              204);
    EXPECT_TRUE(vesk::Util::fileExists(downloads.path()));
}

TEST_F(QueueApiTest, ATargetDirectoryWithoutItsSlashStillHoldsTheBundle) {
    // No separator at the end: glued on as it stands, the name would give "incomingx.bin" beside
    // the directory instead of "incoming/x.bin" inside it.
    const auto directory = downloads.path() + "incoming";
    const auto fileAnswer = call("POST", "bundles/file", fileBundleBody("x.bin", {{"target_directory", directory}}));
    ASSERT_EQ(fileAnswer.status, 200) << fileAnswer.body.dump();
    const auto file = call("GET", "bundles/" + std::to_string(fileAnswer.body["id"].get<uint32_t>()));
    EXPECT_EQ(file.body["target"], directory + "/x.bin");

    const json files = json::array({{{"name", "y.bin"}, {"size", 10}, {"tth", "A" + tthText.substr(1)}}});
    const auto directoryAnswer =
        call("POST", "bundles/directory", {{"target_directory", directory}, {"target_name", "Album"}, {"files", files}});
    ASSERT_EQ(directoryAnswer.status, 200) << directoryAnswer.body.dump();
    const auto bundle = call("GET", "bundles/" + std::to_string(directoryAnswer.body["bundle"]["id"].get<uint32_t>()));
    // A directory bundle's target is itself a directory and ends in a slash, unlike the target of
    // a file bundle.
    EXPECT_EQ(bundle.body["target"], directory + "/Album/");
}

// The disk holds a file or a directory under one path, never both: one of the two downloads could
// never be written.
TEST_F(QueueApiTest, AFileAndADirectoryOfOnePathAreNotBothQueued) {
    // tthStart becomes the first character of the TTH. Each addition in this test passes its own
    // letter, so a refusal comes from the path and not from content that is already queued.
    const auto file = [](const std::string& directory, const std::string& name, char tthStart) {
        return json{{"target_directory", directory}, {"target_name", name}, {"size", 10}, {"tth", tthStart + tthText.substr(1)}};
    };
    const auto directory = [](const std::string& name, char tthStart) {
        return json{{"target_name", name},
                    {"files", json::array({{{"name", "a.bin"}, {"size", 10}, {"tth", tthStart + tthText.substr(1)}}})}};
    };
    // The starting point is one directory, Album, that holds a.bin, and one plain file, single.
    // The three additions that follow clash with one of them.
    ASSERT_EQ(call("POST", "bundles/directory", directory("Album", 'A')).status, 200);
    ASSERT_EQ(call("POST", "bundles/file", file(downloads.path(), "single", 'B')).status, 200);

    // Album exists in the queue just as the parent of a.bin, and that is enough to keep a file
    // from taking the path.
    const auto fileOverDirectory = call("POST", "bundles/file", file(downloads.path(), "Album", 'C'));
    EXPECT_EQ(fileOverDirectory.status, 400);
    EXPECT_EQ(fileOverDirectory.body.value("message", ""), "Invalid path: " + downloads.path() + "Album");
    // For the directory route the refusal names the target of the file inside, single/a.bin, and
    // lists the files affected.
    const auto directoryOverFile = call("POST", "bundles/directory", directory("single", 'D'));
    EXPECT_EQ(directoryOverFile.status, 400);
    EXPECT_EQ(directoryOverFile.body.value("message", ""),
              "Invalid path: " + downloads.path() + "single/a.bin (affected file(s): a.bin)");
    // The clash need not be with the direct parent: single is two levels above b.bin here.
    EXPECT_EQ(call("POST", "bundles/file", file(downloads.path() + "single/deeper/", "b.bin", 'E')).status, 400);
    // Still the two bundles from the start, so none of the three refused additions left anything
    // behind.
    EXPECT_EQ(call("GET", "bundles/0/10").body.size(), 2u);

    // Nor within one addition.
    const json clashing = json::array({{{"name", "sub"}, {"size", 10}, {"tth", "H" + tthText.substr(1)}},
                                       {{"name", "sub/c.bin"}, {"size", 10}, {"tth", "I" + tthText.substr(1)}},
                                       {{"name", "sub2/c.bin"}, {"size", 10}, {"tth", "J" + tthText.substr(1)}},
                                       {{"name", "sub2"}, {"size", 10}, {"tth", "K" + tthText.substr(1)}}});
    // The list holds two clashing pairs, sub with the file first and sub2 with the file last, so
    // the rule must hold in either order. At most one of a pair can be queued, so two queued and
    // two failed means one of each. Partial success still answers 200.
    const auto within = call("POST", "bundles/directory", {{"target_name", "Mixed"}, {"files", clashing}});
    ASSERT_EQ(within.status, 200) << within.body.dump();
    EXPECT_EQ(within.body["files_queued"], 2);
    EXPECT_EQ(within.body["files_failed"], 2);

    // A file of the directory and a file beside it are queued as before.
    EXPECT_EQ(call("POST", "bundles/file", file(downloads.path() + "Album/", "b.bin", 'F')).body["merged"], true);
    // single2 merely begins with the same letters as the queued file single. Paths must be
    // compared by whole components, or this addition would be refused as well.
    EXPECT_EQ(call("POST", "bundles/file", file(downloads.path(), "single2", 'G')).status, 200);
}

TEST_F(QueueApiTest, PrioritiesSourcesAndSharing) {
    const auto token = std::to_string(addFileBundle());
    EXPECT_EQ(call("POST", "bundles/" + token + "/priority", {{"priority", 5}}).status, 204);
    EXPECT_EQ(call("GET", "bundles/" + token).body["priority"]["id"], 5);
    // Sent without a body, the request asks for automatic priority instead of failing for a
    // missing field.
    EXPECT_EQ(call("POST", "bundles/" + token + "/priority").status, 204);
    EXPECT_TRUE(call("GET", "bundles/" + token).body["priority"]["auto"].get<bool>());
    // Without a token in the path the priority goes to the queue's bundles at large; here that is
    // the single one, and 1 reads back as "Paused".
    EXPECT_EQ(call("POST", "bundles/priority", {{"priority", 1}}).status, 204);
    EXPECT_EQ(call("GET", "bundles/" + token).body["priority"]["str"], "Paused");

    const auto share = call("POST", "bundles/" + token + "/share");
    // The bundle has not even been downloaded, so there is no failed validation that sharing could
    // override. The answer is 412, as the request is well formed but does not fit the bundle's
    // state.
    EXPECT_EQ(share.status, 412);
    EXPECT_EQ(share.body["message"], "This action can only be performed for bundles that have failed content validation");
    EXPECT_EQ(call("POST", "bundles/" + token + "/search").body["message"], "No files to search for");
    EXPECT_EQ(call("POST", "bundles/remove_completed").body, (json{{"count", 0}}));

    // Taken from the client manager at run time, so the CID is the one that this instance really
    // uses.
    const auto own = vesk::ClientManager::getInstance()->getOwnCid().toBase32();
    const auto ownAnswer = call("DELETE", "sources/" + own);
    EXPECT_EQ(ownAnswer.status, 400);
    EXPECT_EQ(ownAnswer.body["message"], "Own CID isn't allowed for this command");
    // Once loaded, the user is known but is a source of nothing, so both removals succeed with a
    // count of 0.
    sourceUser();
    EXPECT_EQ(call("DELETE", "sources/" + sourceCid).body, (json{{"count", 0}}));
    EXPECT_EQ(call("DELETE", "bundles/" + token + "/sources/" + sourceCid).body, (json{{"count", 0}}));
    EXPECT_EQ(call("POST", "bundles/" + token + "/remove", {{"remove_finished", true}}).status, 204);
    EXPECT_EQ(call("GET", "bundles/" + token).status, 404);
}

// The file of a one-file bundle keeps its own flag: asking it for automatic priority must not turn the
// bundle's off.
TEST_F(QueueApiTest, AutomaticPriorityAskedOfAFileBundlesFileStaysOn) {
    const auto token = std::to_string(addFileBundle());
    // A new bundle starts out with automatic priority. The test depends on that: the loop below
    // checks that it stays on, not that it gets switched on.
    ASSERT_TRUE(call("GET", "bundles/" + token).body["priority"]["auto"].get<bool>());
    const auto files = call("GET", "bundles/" + token + "/files/0/1").body;
    ASSERT_EQ(files.size(), 1u);
    const auto file = "files/" + std::to_string(files[0]["id"].get<uint32_t>());
    // Asked twice, so that a request which toggles the flag instead of setting it cannot pass.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(call("POST", file + "/priority", {{"priority", nullptr}}).status, 204);
        EXPECT_TRUE(call("GET", "bundles/" + token).body["priority"]["auto"].get<bool>()) << i;
    }

    // A fixed priority on the bundle's one file does reach the bundle and ends its automatic mode;
    // asking again without a body, which means the same as null, brings it back.
    EXPECT_EQ(call("POST", file + "/priority", {{"priority", 5}}).status, 204);
    EXPECT_FALSE(call("GET", "bundles/" + token).body["priority"]["auto"].get<bool>());
    EXPECT_EQ(call("POST", file + "/priority").status, 204);
    EXPECT_TRUE(call("GET", "bundles/" + token).body["priority"]["auto"].get<bool>());
}

TEST_F(QueueApiTest, AFileBundleFromAUserHasItsSource) {
    // The user must be loaded before the addition names it by CID and hub address.
    sourceUser();
    const auto answer = call("POST", "bundles/file",
                             fileBundleBody("from.bin", {{"user", {{"cid", sourceCid}, {"hub_url", "adc://127.0.0.1:1"}}}}));
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    const auto token = std::to_string(answer.body["id"].get<uint32_t>());
    const auto sources = call("GET", "bundles/" + token + "/sources").body;
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0]["user"]["cid"], sourceCid);
    // The totals are per user: one file of 1000 bytes, which is the whole bundle. The removal
    // below counts that one file too.
    EXPECT_EQ(sources[0]["files"], 1);
    EXPECT_EQ(sources[0]["size"], 1000);
    EXPECT_EQ(call("DELETE", "bundles/" + token + "/sources/" + sourceCid).body, (json{{"count", 1}}));
}

TEST_F(QueueApiTest, AQueuedFileListIsReadButRefusesTheBundleFileRoutes) {
    // The list is added to the queue directly. Being no part of a bundle, it is the kind of item
    // that the file routes have to tell from an ordinary file.
    const vesk::FilelistAddData list{vesk::HintedUser(sourceUser(), "adc://127.0.0.1:1"), nullptr, "/"};
    const auto file = "files/" + std::to_string(queue().addList(list, 0, nullptr)->getToken());
    const auto read = call("GET", file);
    ASSERT_EQ(read.status, 200) << read.body.dump();
    // The largest 32-bit unsigned value stands in the bundle field here, as the list belongs to
    // none; a client must not take it for a real token.
    EXPECT_EQ(read.body["bundle"], 4294967295u);
    const auto priority = call("POST", file + "/priority", {{"priority", 3}});
    EXPECT_EQ(priority.status, 400);
    EXPECT_EQ(priority.body["message"], "This method may only be used for bundle files");
    const auto search = call("POST", file + "/search");
    EXPECT_EQ(search.status, 400);
    EXPECT_EQ(search.body["message"], "File lists can't be searched for");
    // Removal is not limited to bundle files, so the list can still be taken out of the queue by
    // its token.
    EXPECT_EQ(call("POST", file + "/remove").status, 204);
}

// A list has no TTH: the zero TTH that the queue keeps it under names no local copy of a file.
TEST_F(QueueApiTest, AQueuedFileListIsNoDupeOfTheZeroTth) {
    const vesk::FilelistAddData list{vesk::HintedUser(sourceUser(), "adc://127.0.0.1:1"), nullptr, "/"};
    // Makes sure that the list really is queued; otherwise the empty answer below would prove
    // nothing.
    ASSERT_TRUE(queue().addList(list, 0, nullptr));
    const std::string zeroTth(39, 'A');
    EXPECT_EQ(call("POST", "find_dupe_paths", {{"tth", zeroTth}}).body, json::array());
}

TEST_F(QueueApiTest, EveryRouteChecksItsPermission) {
    // The routes below get the ids of a real bundle and a real file, so that a 403 cannot be
    // confused with the 404 for an unknown one.
    addFileBundle();
    const auto bundle = call("GET", "bundles/0/1").body[0]["id"].get<uint32_t>();
    const auto file = call("GET", "bundles/" + std::to_string(bundle) + "/files/0/1").body[0]["id"].get<uint32_t>();
    const auto b = "bundles/" + std::to_string(bundle);
    const auto f = "files/" + std::to_string(file);
    struct Route {
        std::string method;
        std::string path;
        std::string permission;
    };
    // Pairs each route with the permission its refusal must name. Reading needs queue_view,
    // changing needs queue_edit and adding needs download; opening a view or listening to events
    // counts as reading, while subscribing to a hook counts as changing.
    const std::vector<Route> routes = {
        {"GET", "bundles/0/1", "queue_view"},           {"POST", "bundles/remove_completed", "queue_edit"},
        {"POST", "bundles/priority", "queue_edit"},     {"POST", "bundles/file", "download"},
        {"POST", "bundles/directory", "download"},      {"GET", b + "/files/0/1", "queue_view"},
        {"GET", b + "/sources", "queue_view"},          {"DELETE", b + "/sources/" + sourceCid, "queue_edit"},
        {"GET", b, "queue_view"},                       {"POST", b + "/remove", "queue_edit"},
        {"POST", b + "/priority", "queue_edit"},        {"POST", b + "/search", "queue_edit"},
        {"POST", b + "/share", "queue_edit"},           {"GET", f, "queue_view"},
        {"POST", f + "/search", "queue_edit"},          {"POST", f + "/priority", "queue_edit"},
        {"POST", f + "/remove", "queue_edit"},          {"GET", f + "/sources", "queue_view"},
        {"DELETE", f + "/sources/" + sourceCid, "queue_edit"}, {"GET", f + "/segments", "queue_view"},
        {"DELETE", "sources/" + sourceCid, "queue_edit"}, {"POST", "hooks/queue_add_bundle_hook", "queue_edit"},
        {"POST", "listeners/queue_bundle_added", "queue_view"},
        {"POST", "queue_bundle_view/settings", "queue_view"}, {"POST", "queue_file_view/settings", "queue_view"},
    };
    // A valid session with an unrelated permission: the refusals come from the missing right and
    // not from a missing login.
    const auto nobody = loginAs("nobody", {"events_view"});
    for (const auto& route : routes) {
        // The empty object lacks the fields that several routes require, so an answer of 403 also
        // shows that the permission is checked before the body is read.
        const auto answer = call(route.method, route.path, json::object(), nobody);
        EXPECT_EQ(answer.status, 403) << route.path;
        EXPECT_EQ(answer.body["message"], "The permission " + route.permission + " is required for accessing this method")
            << route.path;
    }
    // These two lookups are open to a user without any of the queue permissions.
    EXPECT_EQ(call("POST", "find_dupe_paths", {{"path", "/x/"}}, nobody).body, json::array());
    EXPECT_EQ(call("POST", "check_path_queued", {{"path", "/x"}}, nobody).status, 200);
    // Goes to env.http because call() would put the administrator's token in place of an empty
    // one. Without a session the answer is 401, as opposed to 403 for a session that lacks the
    // right.
    const auto anonymous = env.http("GET", "queue/bundles/0/1");
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(anonymous.body["message"], "Not authorized");
}

TEST_F(QueueApiTest, UpdatesComeAsTheFullItemThenTheChangedProperties) {
    // The bundle is queued before the subscriptions, so its addition causes no events that the
    // waits below could pick up.
    const auto token = addFileBundle();
    auto& socket = openSocket(adminToken);
    ASSERT_EQ(socket.request("POST", "queue/listeners/queue_bundle_priority")["code"], 204);
    ASSERT_EQ(socket.request("POST", "queue/listeners/queue_bundle_updated")["code"], 204);
    ASSERT_EQ(socket.request("POST", "queue/listeners/queue_file_updated")["code"], 204);
    ASSERT_EQ(call("POST", "bundles/" + std::to_string(token) + "/priority", {{"priority", 6}}).status, 204);

    const auto full = socket.waitForEvent("queue_bundle_priority");
    ASSERT_TRUE(full);
    EXPECT_EQ((*full)["data"]["priority"]["id"], 6);
    // The event named after the change carries the complete bundle. A property added to or dropped
    // from the bundle's JSON changes this count of 13.
    EXPECT_EQ((*full)["data"].size(), 13u);
    const auto changed = socket.waitForEvent("queue_bundle_updated");
    ASSERT_TRUE(changed);
    EXPECT_EQ((*changed)["data"]["id"], token);
    // The update event carries the id and what changed, here status and priority. Clients merge it
    // into the item they already have, so the id has to be present.
    EXPECT_EQ((*changed)["data"].size(), 3u);
    EXPECT_TRUE((*changed)["data"].contains("status"));
    EXPECT_TRUE((*changed)["data"].contains("priority"));
}

TEST_F(QueueApiTest, TheBundleViewListsWhatTheQueueHolds) {
    addFileBundle("one.bin");
    auto& socket = openSocket(adminToken);
    // Posting the settings is what opens the view: range, size and sort order in one request. The
    // content then arrives as events and not in this answer.
    ASSERT_EQ(socket.request("POST", "queue/queue_bundle_view/settings",
                             {{"range_start", 0}, {"max_count", 10}, {"sort_property", "name"}})["code"],
              204);
    // The event's name is compared first, so data is looked at just for view updates. An update
    // without total_items yields -1 and is passed over.
    const auto opened = socket.waitFor([](const json& event) {
        return event.value("event", "") == "queue_bundle_view_updated" && event["data"].value("total_items", -1) == 1;
    });
    ASSERT_TRUE(opened);
    // No further request is made for the view; the addition alone must push the new total to the
    // client.
    addFileBundle("two.bin");
    EXPECT_TRUE(socket.waitFor([](const json& event) {
        return event.value("event", "") == "queue_bundle_view_updated" && event["data"].value("total_items", -1) == 2;
    }));
}

// The queue reports a removed bundle, not each of its files: the file view must drop them too.
TEST_F(QueueApiTest, TheFileViewDropsTheFilesOfARemovedBundle) {
    const json files = json::array({{{"name", "a.bin"}, {"size", 10}, {"tth", tthText}},
                                    {{"name", "b.bin"}, {"size", 10}, {"tth", "A" + tthText.substr(1)}}});
    const auto added = call("POST", "bundles/directory", {{"target_name", "Dir"}, {"files", files}});
    ASSERT_EQ(added.status, 200) << added.body.dump();
    auto& socket = openSocket(adminToken);
    ASSERT_EQ(socket.request("POST", "queue/queue_file_view/settings",
                             {{"range_start", 0}, {"max_count", 10}, {"sort_property", "name"}})["code"],
              204);
    // Returns a predicate for one total. The count is captured by value because the inner lambda
    // is used after this call has returned.
    const auto totalIs = [](int count) {
        return [count](const json& event) {
            return event.value("event", "") == "queue_file_view_updated" &&
                   event["data"].value("total_items", -1) == count;
        };
    };
    // Waits until both files are listed; a removal before that could be missed, and the total of 0
    // would show nothing.
    ASSERT_TRUE(socket.waitFor(totalIs(2)));

    const auto token = std::to_string(added.body["bundle"]["id"].get<uint32_t>());
    ASSERT_EQ(call("POST", "bundles/" + token + "/remove").status, 204);
    EXPECT_TRUE(socket.waitFor(totalIs(0)));
}

// The queue announces a new bundle, not each of its files: the file view must take them from it.
TEST_F(QueueApiTest, TheFileViewListsTheFilesOfABundleAddedWhileItIsOpen) {
    auto& socket = openSocket(adminToken);
    ASSERT_EQ(socket.request("POST", "queue/queue_file_view/settings",
                             {{"range_start", 0}, {"max_count", 10}, {"sort_property", "name"}})["code"],
              204);
    const auto listed = [](int count) {
        return [count](const json& event) {
            return event.value("event", "") == "queue_file_view_updated" &&
                   event["data"].value("total_items", -1) == count;
        };
    };
    // An open view on an empty queue still reports its total of 0. Waiting for it guarantees that
    // the view was open before the bundle arrives.
    ASSERT_TRUE(socket.waitFor(listed(0)));

    const json files = json::array({{{"name", "a.bin"}, {"size", 10}, {"tth", tthText}},
                                    {{"name", "sub/b.bin"}, {"size", 10}, {"tth", "A" + tthText.substr(1)}}});
    // One file lies in a subdirectory and counts like the other, since the view lists files and
    // not directory levels.
    ASSERT_EQ(call("POST", "bundles/directory", {{"target_name", "Dir"}, {"files", files}}).status, 200);
    EXPECT_TRUE(socket.waitFor(listed(2)));
    // A file merged into the bundle is announced by itself, and counted once.
    const json merged = json::array({{{"name", "c.bin"}, {"size", 10}, {"tth", "B" + tthText.substr(1)}}});
    ASSERT_EQ(call("POST", "bundles/directory", {{"target_name", "Dir"}, {"files", merged}}).body["bundle"]["merged"],
              true);
    // Exactly 3 is expected: two files from before and one merged. Taking in the bundle's files a
    // second time would raise the total past it.
    EXPECT_TRUE(socket.waitFor(listed(3)));
    addFileBundle("single.bin");
    EXPECT_TRUE(socket.waitFor(listed(4)));
}

// Listeners hear of a removal while the bundle is still queued, so that they can read its files.
// A view opened meanwhile saw nothing to drop when it was heard, and must not load the bundle or
// its files either: it would show them until the client opened it again.
TEST_F(QueueApiTest, AViewOpenedWhileABundleIsBeingRemovedLeavesItAndItsFilesOut) {
    const json files = json::array({{{"name", "a.bin"}, {"size", 10}, {"tth", tthText}},
                                    {{"name", "b.bin"}, {"size", 10}, {"tth", "A" + tthText.substr(1)}}});
    const auto added = call("POST", "bundles/directory", {{"target_name", "Gone"}, {"files", files}});
    ASSERT_EQ(added.status, 200) << added.body.dump();
    const auto token = added.body["bundle"]["id"].get<uint32_t>();

    // Heard after the module, which finds its views closed.
    struct HeldRemoval : vesk::QueueManagerListener {
        // Runs on the removing thread and stops it in the middle of the notification, with the
        // bundle still queued. A promise can be set once only, so this listener is good for a
        // single removal.
        void on(BundleRemoved, const vesk::BundlePtr&) noexcept override {
            entered.set_value();
            released.wait();
        }
        std::promise<void> entered;
        std::promise<void> release;
        // Initialised from release, which therefore has to be declared before it.
        std::shared_future<void> released = release.get_future().share();
    } held;
    queue().addListener(&held);
    // The removal needs a thread of its own, because it stays blocked in the listener until the
    // test lets it go.
    std::thread remover([&] { queue().removeBundle(token, false); });
    // From here on the module has been told of the removal, but the queue has not finished it; the
    // views are opened in exactly this gap.
    held.entered.get_future().wait();

    auto& socket = openSocket(adminToken);
    for (const std::string view : {"queue_bundle_view", "queue_file_view"}) {
        SCOPED_TRACE(view);
        ASSERT_EQ(socket.request("POST", "queue/" + view + "/settings",
                                 {{"range_start", 0}, {"max_count", 10}, {"sort_property", "name"}})["code"],
                  204);
        // Accepts the first total, whatever it is. Waiting for 0 instead would skip over a wrong 2
        // and hide the very mistake that the test looks for.
        const auto opened = socket.waitFor([&view](const json& event) {
            return event.value("event", "") == view + "_updated" && event["data"].contains("total_items");
        });
        ASSERT_TRUE(opened);
        EXPECT_EQ((*opened)["data"]["total_items"], 0);
    }
    // Release, join, then unregister: the listener is a local object and must stay registered and
    // alive until the notification has left it.
    held.release.set_value();
    remover.join();
    queue().removeListener(&held);

    // A bundle added after the removal proves that the views are still live and not merely empty.
    const auto kept = addFileBundle("kept.bin");
    for (const std::string view : {"queue_bundle_view", "queue_file_view"}) {
        SCOPED_TRACE(view);
        ASSERT_TRUE(socket.waitFor([&view](const json& event) {
            return event.value("event", "") == view + "_updated" && event["data"].contains("total_items");
        }));
        const auto items = socket.request("GET", "queue/" + view + "/items/0/10");
        // One item in each view: the new bundle or its file, with nothing of the removed bundle
        // coming back alongside it.
        ASSERT_EQ(items["data"].size(), 1u) << items.dump();
        EXPECT_EQ(items["data"][0]["name"], "kept.bin");
    }
    EXPECT_EQ(queue().findBundle(kept)->getName(), "kept.bin");
}

// ---- Hooks ----

class QueueHookTest : public QueueApiTest {
protected:
    // The hook time-outs are in seconds. One second keeps an unanswered hook from slowing the
    // tests; those that need a longer wait raise the value themselves.
    void SetUp() override {
        QueueApiTest::SetUp();
        env.setSetting(WebServerSettings::QUEUE_ADD_BUNDLE_HOOK_TIMEOUT, 1);
        env.setSetting(WebServerSettings::QUEUE_ADD_SOURCE_HOOK_TIMEOUT, 1);
        vesk::LogManager::getInstance()->addListener(&log);
    }
    // The log manager is not among the managers that core destroys, so the listener has to be
    // taken off before the fixture and its log are gone.
    void TearDown() override {
        vesk::LogManager::getInstance()->removeListener(&log);
        QueueApiTest::TearDown();
    }

    // Logs in a user named like the id and subscribes over a new socket. Subscribing takes
    // queue_edit. The subscription lives as long as the socket, so the test can end it with
    // sockets.clear().
    ApiSocket& subscriber(const std::string& hook, const std::string& id = "vetter") {
        auto& socket = openSocket(loginAs(id, {"queue_edit", "download"}));
        const auto answer = socket.request("POST", "queue/hooks/" + hook, {{"id", id}, {"name", id + " name"}});
        EXPECT_EQ(answer["code"], 204) << answer.dump();
        return socket;
    }

    // Posts the addition on its own thread, as a browser waits for it.
    std::future<ApiTestEnvironment::Answer> addAsync(const json& body) {
        // The body is copied into the task, since the caller's may be a temporary. The returned
        // future must be kept: the destructor of a future from std::async waits for the task, so
        // dropping it would block the caller until the hook is over.
        return std::async(std::launch::async, [this, body] { return call("POST", "bundles/file", body); });
    }

    // Collects log texts. Messages can arrive from other threads while a test searches the list,
    // so both sides take the mutex.
    struct LogLines : vesk::LogManagerListener {
        void on(vesk::LogManagerListener::Message, const vesk::LogMessagePtr& message) noexcept override {
            std::lock_guard<std::mutex> l(mutex);
            texts.push_back(message->getText());
        }
        // Compares whole texts and not parts, so a trailing line break makes a difference.
        bool has(const std::string& text) {
            std::lock_guard<std::mutex> l(mutex);
            return std::find(texts.begin(), texts.end(), text) != texts.end();
        }
        std::mutex mutex;
        std::vector<std::string> texts;
    } log;
};

TEST_F(QueueHookTest, AnAddHookChangesTheBundleOrRefusesIt) {
    // Queued before there is a subscriber, so this is the priority that a bundle gets without a
    // hook. It is the reference for the answers that change nothing.
    const auto plain = call("GET", "bundles/" + std::to_string(addFileBundle("plain.bin"))).body["priority"]["id"];
    auto& socket = subscriber("queue_add_bundle_hook");
    // Plays both sides of one addition: posts it in the background, waits for the hook event,
    // answers it and returns what the poster received. The hook must be answered before
    // added.get(), which would otherwise sit out the time-out.
    const auto answerWith = [&](const std::string& name, const std::string& action, const json& data) {
        auto added = addAsync(fileBundleBody(name));
        const auto event = socket.waitForEvent("queue_add_bundle_hook");
        EXPECT_TRUE(event);
        // Without an event there is nothing to answer; the addition then ends by itself and its
        // result is still collected.
        if (!event) {
            return added.get();
        }
        EXPECT_EQ((*event)["data"]["bundle_data"]["name"], name);
        EXPECT_TRUE((*event)["data"]["bundle_data"]["priority"].is_null());
        EXPECT_EQ((*event)["data"]["target_directory"], downloads.path());
        // The completion id ties the answer to this one run of the hook, so it is read from the
        // event each time.
        const auto id = std::to_string((*event)["completion_id"].get<int>());
        EXPECT_EQ(socket.request("POST", "queue/hooks/queue_add_bundle_hook/" + id + "/" + action, data)["code"], 204);
        return added.get();
    };
    const auto priorityOf = [this](const ApiTestEnvironment::Answer& added) {
        return call("GET", "bundles/" + std::to_string(added.body["id"].get<uint32_t>())).body["priority"]["id"];
    };

    EXPECT_EQ(priorityOf(answerWith("five.bin", "resolve", {{"priority", 5}})), 5);
    EXPECT_EQ(priorityOf(answerWith("none.bin", "resolve", nullptr)), plain);
    // An answer that cannot be read does not refuse the addition; the bundle keeps its own.
    EXPECT_EQ(priorityOf(answerWith("nine.bin", "resolve", {{"priority", 9}})), plain);
    // The hook's directory has to be absolute like one in a request, but here a relative one is
    // ignored instead of refused: the bundle goes to the default directory.
    const auto relative = answerWith("relative.bin", "resolve", {{"target_directory", "rel/"}});
    EXPECT_EQ(call("GET", "bundles/" + std::to_string(relative.body["id"].get<uint32_t>())).body["target"],
              downloads.path() + "relative.bin");
    const auto refused = answerWith("bad.bin", "reject", {{"reject_id", "nope"}, {"message", "Not wanted"}});
    // A rejection reaches the poster as a 400 whose text contains the subscriber's message,
    // possibly with more around it.
    EXPECT_EQ(refused.status, 400);
    EXPECT_NE(refused.body["message"].get<std::string>().find("Not wanted"), std::string::npos) << refused.body;
}

TEST_F(QueueHookTest, CompletionHooksSendTheItemAndPassOnARejection) {
    // Raised well above the time a reply takes, so that the results below come from the
    // subscribers' answers and not from a time-out.
    env.setSetting(WebServerSettings::QUEUE_FILE_FINISHED_HOOK_TIMEOUT, 30);
    env.setSetting(WebServerSettings::QUEUE_BUNDLE_FINISHED_HOOK_TIMEOUT, 30);
    const auto token = addFileBundle("done.bin");
    const auto bundle = queue().findBundle(token);
    const auto fileId = call("GET", "bundles/" + std::to_string(token) + "/files/0/1").body[0]["id"].get<uint32_t>();
    const auto file = queue().findFileByToken(fileId);
    ASSERT_TRUE(bundle && file);

    auto& bundleVetter = subscriber("queue_bundle_finished_hook", "bundles");
    // Runs the hook directly, so no download is needed. The call blocks until the subscriber has
    // answered, hence the second thread.
    auto bundleRun = std::async(std::launch::async, [&] { return queue().bundleCompletedHook.runHooksError(nullptr, bundle); });
    const auto bundleEvent = bundleVetter.waitForEvent("queue_bundle_finished_hook");
    ASSERT_TRUE(bundleEvent);
    EXPECT_EQ((*bundleEvent)["data"]["id"], token);
    EXPECT_EQ((*bundleEvent)["data"]["name"], "done.bin");
    const auto bundleCompletion = std::to_string((*bundleEvent)["completion_id"].get<int>());
    EXPECT_EQ(bundleVetter.request("POST", "queue/hooks/queue_bundle_finished_hook/" + bundleCompletion + "/resolve",
                                   nullptr)["code"], 204);
    // No error came back, which is how runHooksError reports that the subscriber agreed.
    EXPECT_FALSE(bundleRun.get());

    auto& fileVetter = subscriber("queue_file_finished_hook", "files");
    // The same round trip for a file, this time with a rejection, whose id and message have to
    // arrive unchanged.
    auto fileRun = std::async(std::launch::async, [&] { return queue().fileCompletedHook.runHooksError(nullptr, file); });
    const auto fileEvent = fileVetter.waitForEvent("queue_file_finished_hook");
    ASSERT_TRUE(fileEvent);
    EXPECT_EQ((*fileEvent)["data"]["id"], fileId);
    EXPECT_EQ((*fileEvent)["data"]["bundle"], token);
    const auto fileCompletion = std::to_string((*fileEvent)["completion_id"].get<int>());
    EXPECT_EQ(fileVetter.request("POST", "queue/hooks/queue_file_finished_hook/" + fileCompletion + "/reject",
                                 {{"reject_id", "crc"}, {"message", "Bad checksum"}})["code"], 204);
    const auto rejection = fileRun.get();
    ASSERT_TRUE(rejection);
    EXPECT_EQ(rejection->rejectId, "crc");
    EXPECT_EQ(rejection->message, "Bad checksum");
}

TEST_F(QueueHookTest, ASilentSubscriberIsAcceptedAfterItsTimeOut) {
    subscriber("queue_add_bundle_hook", "silent");
    // Nobody answers the event, so get() returns after the time-out of one second, and the bundle
    // is accepted.
    const auto added = addAsync(fileBundleBody("late.bin")).get();
    EXPECT_EQ(added.status, 200);
    // The log line may follow the HTTP answer, so it is polled for; it is accepted with or without
    // a line break at its end.
    EXPECT_TRUE(vesk::test::eventually(
        [this] { return log.has("Action queue_add_bundle_hook timed out for subscriber silent\n") ||
                        log.has("Action queue_add_bundle_hook timed out for subscriber silent"); }));
}

TEST_F(QueueHookTest, ASubscriberWhoseSocketClosesReleasesTheAdditionAtOnce) {
    // Far longer than the 30 seconds waited below, so an answer in time can be due to the closed
    // socket alone.
    env.setSetting(WebServerSettings::QUEUE_ADD_BUNDLE_HOOK_TIMEOUT, 600);
    auto& socket = subscriber("queue_add_bundle_hook");
    auto added = addAsync(fileBundleBody("released.bin"));
    // The socket may close only after the hook has been sent; before that there would be no
    // pending question to release.
    ASSERT_TRUE(socket.waitForEvent("queue_add_bundle_hook"));
    sockets.clear();
    ASSERT_EQ(added.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(added.get().status, 200);
}

TEST_F(QueueHookTest, SubscriberIdsAreUniquePerHook) {
    subscriber("queue_add_source_hook", "same");
    // A different user with its own socket, so the conflict comes from the subscription id and not
    // from the session.
    auto& other = openSocket(loginAs("other", {"queue_edit"}));
    const auto answer = other.request("POST", "queue/hooks/queue_add_source_hook", {{"id", "same"}, {"name", "x"}});
    EXPECT_EQ(answer["code"], 409);
    EXPECT_EQ(answer["error"]["message"], "Subscription ID exists already for this hook event");
}

TEST_F(QueueHookTest, TheRequestersOwnSourceSubscriberIsSkipped) {
    sourceUser();
    // The socket uses the administrator's token, the same one that addAsync posts with: subscriber
    // and requester are the same user.
    auto& own = openSocket(adminToken);
    ASSERT_EQ(own.request("POST", "queue/hooks/queue_add_source_hook", {{"id", "mine"}, {"name", "Mine"}})["code"], 204);
    env.setSetting(WebServerSettings::QUEUE_ADD_SOURCE_HOOK_TIMEOUT, 60);
    const auto body = fileBundleBody("src.bin", {{"user", {{"cid", sourceCid}, {"hub_url", "adc://127.0.0.1:1"}}}});
    auto added = addAsync(body);
    // Asked, the own subscriber would hold the addition for a minute.
    ASSERT_EQ(added.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(added.get().status, 200);
    // The quick answer shows that nobody was waited for; the missing event shows that the
    // subscriber was not even asked.
    EXPECT_TRUE(own.takeEvents().empty());
}

TEST_F(QueueHookTest, ARunThatCopiedAGoneModuleDoesNotReachIt) {
    // A subscriber ahead of the module's holds the run while the module's session ends.
    std::promise<void> entered;
    std::promise<void> release;
    auto releaseFuture = release.get_future().share();
    struct Blocker {
        vesk::ActionHookResult<std::nullptr_t> call(const vesk::HintedUser&, const vesk::ActionHookDataGetter<std::nullptr_t>&) {
            // Tells the test that the run is under way, then holds it. The empty result returned
            // afterwards raises no objection, so the run moves on to the next subscriber.
            entered->set_value();
            wait.wait();
            return {};
        }
        std::promise<void>* entered;
        std::shared_future<void> wait;
    } blocker{&entered, releaseFuture};
    // Added ahead of the module's subscription, so the run reaches the blocker first.
    queue().sourceValidationHook.addSubscriber(vesk::ActionHookSubscriber("first", "First", nullptr), &Blocker::call,
                                               &blocker);
    subscriber("queue_add_source_hook");

    auto run = std::async(std::launch::async, [this] {
        return queue().sourceValidationHook.runHooksError(nullptr, vesk::HintedUser(sourceUser(), "adc://127.0.0.1:1"));
    });
    // Waits until the run has started. If the session ended earlier, the module would not be in
    // the run's list of subscribers at all and the case would not arise.
    entered.get_future().wait();
    sockets.clear();
    EXPECT_TRUE(env.endAllSessions());
    release.set_value();
    // The departed module neither crashes the run nor rejects the source.
    EXPECT_FALSE(run.get());
    // The blocker is a local object, so the hook must let go of it before the test returns.
    queue().sourceValidationHook.removeSubscriber("first");
}

// A bundle whose content validation failed is shared once however often that is asked before the
// queue's turn comes: a second share must not ask the completion hooks again about a bundle that
// the first one completed.
TEST_F(QueueHookTest, ASecondShareOfAFailedBundleAskedBeforeTheFirstRanDoesNothing) {
    env.setSetting(WebServerSettings::QUEUE_BUNDLE_FINISHED_HOOK_TIMEOUT, 30);
    vesk::test::HubUserFactory hub("adc://hub.example:1511");
    const auto alice = hub.join("alice");
    vesk::test::QueueDownloadDriver driver(downloads.path(), "adc://hub.example:1511");
    auto& vetter = subscriber("queue_bundle_finished_hook");
    // Waits for the next question to the hook, whichever bundle it is about; the callers check the
    // name, so they also check the order.
    const auto hookEvent = [&vetter] {
        const auto event = vetter.waitForEvent("queue_bundle_finished_hook");
        EXPECT_TRUE(event);
        return event ? *event : json();
    };
    const auto answer = [&vetter](const json& event, const std::string& action, const json& data) {
        const auto id = std::to_string(event["completion_id"].get<int>());
        EXPECT_EQ(vetter.request("POST", "queue/hooks/queue_bundle_finished_hook/" + id + "/" + action, data)["code"],
                  204);
    };
    // Three bundles refused once by the hook.
    std::vector<std::string> tokens;
    // Each bundle is one block long, so a single finished download completes it and starts the
    // hook, which is answered with a rejection.
    for (const std::string name : {"Held", "Twice", "Last"}) {
        const auto bundle = driver.addBundle(name, {"a.bin"}, vesk::test::QueueDownloadDriver::BLOCK, {alice})
                                .front()
                                ->getBundle();
        ASSERT_TRUE(driver.finishNext(alice));
        const auto event = hookEvent();
        ASSERT_EQ(event["data"]["name"], name);
        answer(event, "reject", {{"reject_id", "nfo"}, {"message", "No info file"}});
        // The status changes on another thread once the answer is in, so it is polled. Sharing is
        // possible only from this state.
        ASSERT_TRUE(vesk::test::eventually(
            [&bundle] { return bundle->getStatus() == vesk::Bundle::STATUS_VALIDATION_ERROR; }));
        tokens.push_back(std::to_string(bundle->getToken()));
    }

    // The queue's task thread waits for the answer about the first while the second is asked twice.
    ASSERT_EQ(call("POST", "bundles/" + tokens[0] + "/share").status, 204);
    // The arrival of this event shows that the task thread is now inside the hook. Until it is
    // answered, the shares asked for below just line up behind it.
    const auto held = hookEvent();
    ASSERT_EQ(held["data"]["name"], "Held");
    EXPECT_EQ(call("POST", "bundles/" + tokens[1] + "/share").status, 204);
    // Also answered with 204: when it is asked, the bundle still counts as failed, because the
    // first share has not run yet.
    EXPECT_EQ(call("POST", "bundles/" + tokens[1] + "/share").status, 204);
    ASSERT_EQ(call("POST", "bundles/" + tokens[2] + "/share").status, 204);
    // Lets the task thread go on to the waiting shares, in the order in which they were asked.
    answer(held, "resolve", nullptr);

    const auto twice = hookEvent();
    ASSERT_EQ(twice["data"]["name"], "Twice");
    answer(twice, "resolve", nullptr);
    // The last share was asked after both of the second bundle's: its question comes next.
    const auto next = hookEvent();
    // Had the second share of Twice put its question again, that name would come up here in place
    // of Last.
    EXPECT_EQ(next["data"]["name"], "Last");
    answer(next, "resolve", nullptr);
    EXPECT_TRUE(vesk::test::eventually([&] {
        return call("GET", "bundles/" + tokens[2]).body["status"]["id"] == "completed";
    }));
    // Needs no polling: its share ran before that of Last, which has completed by now.
    EXPECT_EQ(call("GET", "bundles/" + tokens[1]).body["status"]["id"], "completed");
}

// A bundle search asked for through the API reaches a hub and records when it was made.
TEST_F(QueueApiTest, ABundleSearchRecordsTheCurrentTick) {
    // Further managers for the live hub connection. As a local they are destroyed when the test
    // ends, before TearDown takes away the ones in core.
    std::optional<vesk::test::ScopedInstances<vesk::ConnectivityManager, vesk::CryptoManager, vesk::ThrottleManager,
                                              vesk::ActivityManager>>
        hubManagers;
    hubManagers.emplace();
    // Counted before the connection is made, as the mark to return to at the end.
    const int liveSockets = vesk::BufferedSocket::liveCount;
    vesk::test::HubEvents events;
    vesk::test::ScriptedAdcHub hub;
    hub.login();
    auto client = vesk::ClientManager::getInstance()->createClient(hub.url());
    client->addListener(&events);
    client->connect();
    ASSERT_TRUE(hub.waitForScript()) << hub.failure();
    // The hub's script being done is not enough: the client must have reached its normal state as
    // well before a search can go out to the hub.
    ASSERT_TRUE(events.waitFor(events.states, std::to_string(vesk::Client::STATE_NORMAL)));

    const auto token = addFileBundle();
    // Read before the request, so the recorded time can be equal to it or later, but not earlier.
    const auto before = vesk::TimerManager::getTick();
    const auto answer = call("POST", "bundles/" + std::to_string(token) + "/search");
    EXPECT_EQ(answer.status, 200) << answer.body.dump();
    EXPECT_EQ(answer.body, (json{{"sent", 1}}));
    const auto bundle = queue().findBundle(token);
    ASSERT_TRUE(bundle);
    EXPECT_GE(bundle->getLastSearch(), before);
    // The comparison above would also hold for an unset 0 if the tick itself were still 0, so that
    // is ruled out separately.
    EXPECT_GT(bundle->getLastSearch(), 0u);

    // events is a local object, so the client must stop reporting to it before anything else is
    // taken down.
    client->removeListener(&events);
    vesk::ClientManager::getInstance()->removeClient(client);
    client.reset();
    // A socket ends on its own thread after the client has been dropped. Waiting for the count to
    // fall back keeps the managers alive until it has finished with them.
    ASSERT_TRUE(vesk::test::eventually([&] { return vesk::BufferedSocket::liveCount <= liveSockets; }));
}

} // namespace

