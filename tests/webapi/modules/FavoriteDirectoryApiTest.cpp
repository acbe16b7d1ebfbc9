/*
 * Drives the favorite_directories routes over a socket session and compares each answer with what
 * the favourites manager holds afterwards. Requests go through call(), while favorites() reads or
 * alters the manager directly, past the API. Changes also push events to the socket, and these
 * stay queued until taken, so a test that judges the event of one change drains the queue before
 * it. Two tests use setBeforeDirectoryStore to slip a rival change between the API's check and its
 * store. The last test repeats the requests over HTTP with a viewer's rights.
 */
#include "webapi/modules/ManagersApiFixture.h"

#include "modules/FavoriteDirectoryApi.h"

#include <torvane/CoreUtil.h>
#include <torvane/FavoriteManager.h>
#include <torvane/SimpleXMLReader.h>

#include <gtest/gtest.h>

#include <string>

using namespace webserver;
using nlohmann::json;

namespace {

class FavoriteDirectoryApiTest : public test::ManagersApiFixture {
protected:
    FavoriteDirectoryApiTest() : ManagersApiFixture({"favorite_directories/favorite_directories_updated"}) {}

    // The path is appended as it stands, so it is either empty, for the list itself, or starts
    // with a slash: "/grouped_paths" becomes "favorite_directories/grouped_paths".
    json call(const std::string& method, const std::string& path, const json& body = nullptr) {
        return socket->request(method, "favorite_directories" + path, body);
    }

    // Callers pass the stored form of the path, with its last slash, because the identifier is
    // worked out from the path text and not looked up.
    static std::string idOf(const std::string& path) { return vesk::CoreUtil::getPathId(path).toBase32(); }

    // The list of the last "favorite_directories_updated", after the events before it.
    json lastList() {
        // Stays null when no such event came. Null is not equal to an empty array, so a missing
        // event can't pass for the list left after the last removal.
        json list;
        for (const auto& event : socket->takeEvents()) {
            if (event.value("event", "") == "favorite_directories_updated") {
                // Each event carries the whole list, so a later one simply replaces an earlier
                // one.
                list = event["data"];
            }
        }
        return list;
    }
};

// With no name given, the last directory of the path supplies it: "/data/music" is stored as
// "/data/music/" and named "music".
TEST_F(FavoriteDirectoryApiTest, AddingStoresTheCleanedPathUnderItsLastDirectory) {
    const auto added = call("POST", "", {{"path", "/data/music"}});
    ASSERT_EQ(added["code"], 204) << added.dump();
    const json music = {{"id", idOf("/data/music/")}, {"name", "music"}, {"path", "/data/music/"}};
    EXPECT_EQ(added["data"], music);
    EXPECT_EQ(lastList(), json::array({music}));

    // Both spellings clean to the path already stored, and giving another name doesn't make the
    // addition a rename.
    for (const auto* again : {"/data/music", "/data/music/"}) {
        const auto refused = call("POST", "", {{"path", again}, {"name", "other"}});
        EXPECT_EQ(refused["code"], 422) << again;
        EXPECT_EQ(refused["error"], (json{{"message", "Path exists already"}, {"field", "path"}, {"code", "already_exists"}}));
    }
    // Paths differ by letter case; identifiers do not, so the one sorting first is addressed.
    const auto upper = call("POST", "", {{"path", "/Data/Music/"}, {"name", nullptr}});
    // A null name counts as one left out, so "Music" is taken from the path.
    ASSERT_EQ(upper["code"], 204);
    EXPECT_EQ(upper["data"]["id"], music["id"]);
    EXPECT_EQ(upper["data"]["name"], "Music");
    // The two entries share one identifier. "/Data/Music/" sorts before "/data/music/" because "D"
    // (0x44) is less than "d" (0x64), so it is the one returned.
    EXPECT_EQ(call("GET", "/" + music["id"].get<std::string>())["data"]["path"], "/Data/Music/");
    EXPECT_EQ(call("GET", "")["data"].size(), 2u);
}

// Another session's addition of the same path lands between the check and the store.
TEST_F(FavoriteDirectoryApiTest, AnAdditionOfAPathAddedMeanwhileIsRefusedAndKeepsTheOtherName) {
    // The hook runs inside the POST, once the path has been found free, so only the store itself
    // can still notice the rival entry.
    FavoriteDirectoryApi::setBeforeDirectoryStore([] { favorites().setFavoriteDir("/data/music/", "Theirs"); });
    const auto refused = call("POST", "", {{"path", "/data/music"}, {"name", "Mine"}});
    // Cleared before the expectations, since the hook is set on the class and not on this test's
    // objects, and would otherwise stay for later requests.
    FavoriteDirectoryApi::setBeforeDirectoryStore(nullptr);
    EXPECT_EQ(refused["code"], 422) << refused.dump();
    EXPECT_EQ(refused["error"], (json{{"message", "Path exists already"}, {"field", "path"}, {"code", "already_exists"}}));
    EXPECT_EQ(favorites().getFavoriteDirectories(), (vesk::FavoriteManager::FavoriteDirectoryMap{{"/data/music/", "Theirs"}}));
}

// Another session removes the directory between the lookup and the store: the rename must not
// bring it back.
TEST_F(FavoriteDirectoryApiTest, ARenameOfADirectoryRemovedMeanwhileIsNotFoundAndStoresNothing) {
    ASSERT_EQ(call("POST", "", {{"path", "/data/music/"}})["code"], 204);
    const auto id = idOf("/data/music/");
    // Drops the event of the addition, so that lastList() below can only see what the removal
    // caused.
    socket->takeEvents();
    FavoriteDirectoryApi::setBeforeDirectoryStore([] { favorites().removeFavoriteDir("/data/music/"); });
    const auto renamed = call("PATCH", "/" + id, {{"name", "Mine"}});
    FavoriteDirectoryApi::setBeforeDirectoryStore(nullptr);
    EXPECT_EQ(renamed["code"], 404) << renamed.dump();
    // Read with defaults because operator[] on a const json requires the key to exist; an answer
    // without "error" then fails the comparison and nothing worse.
    EXPECT_EQ(renamed.value("error", json::object()).value("message", ""), "Favorite directory " + id + " was not found");
    EXPECT_TRUE(favorites().getFavoriteDirectories().empty());
    EXPECT_EQ(lastList(), json::array());
}

TEST_F(FavoriteDirectoryApiTest, RefusedAdditionsStoreNothing) {
    // An empty message means that only the code and the field are compared. A null body is told
    // apart from an object or array without the path.
    const struct {
        json body;
        std::string field;
        std::string message;
    } cases[] = {
        {nullptr, "path", "JSON null"},
        {json::object(), "path", "Field missing"},
        {json::array(), "path", "Field missing"},
        {{{"path", ""}}, "path", "Field can't be empty"},
        {{{"path", nullptr}}, "path", "Field can't be null"},
        {{{"path", "/x/"}, {"name", 5}}, "name", ""},
    };
    for (const auto& c : cases) {
        const auto answer = call("POST", "", c.body);
        EXPECT_EQ(answer["code"], 422) << c.body.dump();
        EXPECT_EQ(answer["error"]["field"], c.field) << c.body.dump();
        if (!c.message.empty()) {
            EXPECT_EQ(answer["error"]["message"], c.message) << c.body.dump();
        }
    }
    EXPECT_TRUE(favorites().getFavoriteDirectories().empty());
}

// A name or path the favourites file cannot take back would fail every later save of the file.
TEST_F(FavoriteDirectoryApiTest, ATextTooLongForTheFavouritesFileIsRefused) {
    // A name is held to the limit for attributes, a path to the one for element text, so the two
    // are tested against different sizes.
    constexpr auto nameLimit = vesk::SimpleXMLReader::MAX_ATTRIBUTE_SIZE;
    constexpr auto pathLimit = vesk::SimpleXMLReader::MAX_TEXT_SIZE;
    ASSERT_EQ(call("POST", "", {{"path", "/kept/"}})["code"], 204);
    const auto kept = "/" + idOf("/kept/");
    // The names are one byte over their limit. The path is two over: pathLimit letters and a slash
    // at either end.
    const struct {
        std::string method;
        std::string route;
        json body;
        std::string field;
        size_t limit;
    } cases[] = {
        {"POST", "", {{"path", "/long/"}, {"name", std::string(nameLimit + 1, 'n')}}, "name", nameLimit},
        {"POST", "", {{"path", "/" + std::string(pathLimit, 'p') + "/"}}, "path", pathLimit},
        {"PATCH", kept, {{"name", std::string(nameLimit + 1, 'n')}}, "name", nameLimit},
    };
    for (const auto& c : cases) {
        const auto answer = call(c.method, c.route, c.body);
        EXPECT_EQ(answer["code"], 422) << c.method << " " << c.field;
        EXPECT_EQ(answer["error"], (json{{"code", "invalid"}, {"field", c.field},
                                         {"message", "Field can't be longer than " + std::to_string(c.limit) +
                                                         " bytes"}}))
            << c.method << " " << c.field;
    }
    // One entry still named "kept" shows that neither the refused additions nor the refused rename
    // left anything behind.
    const auto directories = favorites().getFavoriteDirectories();
    ASSERT_EQ(directories.size(), 1u);
    EXPECT_EQ(directories.begin()->second, "kept");

    // A name of exactly the limit is accepted, and the save that follows must clear the dirty
    // flag, so the longest accepted name can really be written.
    ASSERT_EQ(call("PATCH", kept, {{"name", std::string(nameLimit, 'n')}})["code"], 200);
    favorites().save();
    EXPECT_FALSE(favorites().isDirty());
}

TEST_F(FavoriteDirectoryApiTest, RenamingResettingAndRemoving) {
    ASSERT_EQ(call("POST", "", {{"path", "/data/music/"}, {"name", "Tunes"}})["code"], 204);
    const auto path = "/" + idOf("/data/music/");
    // A "path" in a change is ignored: the directory gets its new name and stays where it was.
    EXPECT_EQ(call("PATCH", path, {{"name", "Songs"}, {"path", "/elsewhere/"}})["data"],
              (json{{"id", idOf("/data/music/")}, {"name", "Songs"}, {"path", "/data/music/"}}));
    // A change without a name resets it to the last directory of the path, here from "Songs" to
    // "music".
    EXPECT_EQ(call("PATCH", path, json::object())["data"]["name"], "music");
    EXPECT_EQ(call("PATCH", path, {{"name", 1}})["code"], 422);
    EXPECT_EQ(favorites().getFavoriteDir("/data/music/").second, "music");
    socket->takeEvents();

    EXPECT_EQ(call("DELETE", path)["code"], 204);
    EXPECT_EQ(lastList(), json::array());
    const auto missing = call("DELETE", path);
    EXPECT_EQ(missing["code"], 404);
    EXPECT_EQ(missing["error"]["message"], "Favorite directory " + idOf("/data/music/") + " was not found");
    // The failed second removal must not announce anything; lastList() has already emptied the
    // queue.
    EXPECT_TRUE(socket->takeEvents().empty());
}

TEST_F(FavoriteDirectoryApiTest, GroupedPathsAndParameters) {
    ASSERT_EQ(call("POST", "", {{"path", "/b/films/"}, {"name", "Films"}})["code"], 204);
    ASSERT_EQ(call("POST", "", {{"path", "/a/films/"}, {"name", "Films"}})["code"], 204);
    ASSERT_EQ(call("POST", "", {{"path", "/c/books/"}})["code"], 204);
    // Directories of one name form a group. Groups come sorted by name, "Films" before "books" as
    // capitals sort first, and the paths inside are sorted too, though "/b/films/" was added
    // first.
    EXPECT_EQ(call("GET", "/grouped_paths")["data"],
              (json{{{"name", "Films"}, {"paths", {"/a/films/", "/b/films/"}}}, {{"name", "books"}, {"paths", {"/c/books/"}}}}));
    // Base32 has no 0, 1, 8 or 9.
    const auto invalid = call("GET", "/" + std::string(38, 'A') + "1");
    EXPECT_EQ(invalid["code"], 400);
    EXPECT_EQ(invalid["error"]["message"], "Invalid TTH URL parameter");
}

TEST_F(FavoriteDirectoryApiTest, ChangesNeedSettingsEdit) {
    const auto viewer = ManagersApiFixture::viewer();
    EXPECT_EQ(env.http("GET", "favorite_directories", nullptr, viewer).status, 200);
    EXPECT_EQ(env.http("POST", "favorite_directories", {{"path", "/x/"}}, viewer).status, 403);
    // Added through the session that may edit, so the two requests below name an existing
    // directory and can only fail for want of rights.
    ASSERT_EQ(call("POST", "", {{"path", "/x/"}})["code"], 204);
    EXPECT_EQ(env.http("PATCH", "favorite_directories/" + idOf("/x/"), json::object(), viewer).status, 403);
    EXPECT_EQ(env.http("DELETE", "favorite_directories/" + idOf("/x/"), nullptr, viewer).status, 403);
}

} // namespace
