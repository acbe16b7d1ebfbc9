/*
 * Checks the favorite_hubs routes, the sorted favorite_hub_view and the saving of an open hub as
 * favourite, by comparing answers, pushed events and the manager's own entries. Requests go
 * through call(), and addHub() returns the token that serves as id in the routes. Changes also
 * queue events on the socket, so a test that counts events takes the earlier ones first. The view
 * sends its updates from timed runs and not with the answer, which is why its tests wait for an
 * update with the right content. Several tests load or save the favourites file, since what it can
 * read back limits what the API may accept.
 */
#include "webapi/modules/ManagersApiFixture.h"

#include <torvane/Client.h>
#include <torvane/SimpleXML.h>
#include <torvane/SimpleXMLReader.h>
#include <torvane/TimerManager.h>
#include <torvane/Util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace webserver;
using nlohmann::json;

namespace {

class FavoriteHubApiTest : public test::ManagersApiFixture {
protected:
    // Only the three events of the favourites list are named here. The view tests get their
    // updates by posting the view's settings, and the tests on open hubs add the hub_created
    // listener themselves.
    FavoriteHubApiTest()
        : ManagersApiFixture({"favorite_hubs/favorite_hub_created", "favorite_hubs/favorite_hub_updated",
                               "favorite_hubs/favorite_hub_removed"}) {}

    json call(const std::string& method, const std::string& path, const json& body = nullptr) {
        return socket->request(method, "favorite_hubs" + path, body);
    }

    // The body is taken by value, so the name and address can be put into the caller's extra
    // settings. A refusal is reported with EXPECT because ASSERT can't be used in a function that
    // returns a value.
    int addHub(const std::string& name, const std::string& url, json body = json::object()) {
        body["name"] = name;
        body["hub_url"] = url;
        const auto answer = call("POST", "", body);
        EXPECT_EQ(answer["code"], 200) << answer.dump();
        return answer["data"].value("id", 0);
    }
};

TEST_F(FavoriteHubApiTest, ANewHubShowsItsDefaultsAndIsAnnounced) {
    const auto answer = call("POST", "", {{"name", "Hub"}, {"hub_url", "adc://127.0.0.1:1511"}});
    ASSERT_EQ(answer["code"], 200) << answer.dump();
    const auto& hub = answer["data"];
    // The token is drawn when the entry is made, so the expected object has to take it from the
    // answer.
    const auto token = hub["id"].get<int>();
    // The whole object is compared, so a property added, dropped or renamed fails here. Unset
    // texts show as "", while settings with a third, unset state show as null.
    EXPECT_EQ(hub, (json{{"id", token},
                         {"name", "Hub"},
                         {"hub_url", "adc://127.0.0.1:1511"},
                         {"hub_description", ""},
                         {"auto_connect", true},
                         {"share_profile", {{"id", nullptr}, {"str", ""}}},
                         {"connect_state", {{"id", 0}, {"str", "Disconnected"}, {"current_hub_id", 0}}},
                         {"nick", ""},
                         {"has_password", false},
                         {"user_description", ""},
                         {"nmdc_encoding", ""},
                         {"away_message", ""},
                         {"connection_mode_v4", nullptr},
                         {"connection_mode_v6", nullptr},
                         {"connection_ip_v4", ""},
                         {"connection_ip_v6", ""},
                         {"show_joins", nullptr},
                         {"fav_show_joins", nullptr},
                         {"use_main_chat_notify", nullptr},
                         {"log_main", nullptr}}));
    // The event, the answer to the addition and a later GET must all show the same object.
    const auto created = socket->waitForEvent("favorite_hub_created");
    ASSERT_TRUE(created);
    EXPECT_EQ((*created)["data"], hub);
    EXPECT_EQ(call("GET", "/" + std::to_string(token))["data"], hub);
}

TEST_F(FavoriteHubApiTest, ThePasswordIsNeverShown) {
    const auto token = addHub("Hub", "adc://127.0.0.1:1511", {{"password", "hunter2"}});
    const auto hub = call("GET", "/" + std::to_string(token));
    EXPECT_EQ(hub["data"]["has_password"], true);
    // The rename makes a second event, so the loop below looks through an update as well as the
    // creation.
    ASSERT_EQ(call("PATCH", "/" + std::to_string(token), {{"name", "Renamed"}})["code"], 200);
    for (const auto& message : socket->takeEvents()) {
        // The whole message is searched as text, so the password would be found under whatever key
        // it appeared.
        EXPECT_EQ(message.dump().find("hunter2"), std::string::npos) << message.dump();
    }
    EXPECT_EQ(hub.dump().find("hunter2"), std::string::npos);
    // The password is hidden and not lost: the manager still has it after a change that didn't
    // name it.
    EXPECT_EQ(favorites().getFavoriteHubEntry(token)->getPassword(), "hunter2");
}

TEST_F(FavoriteHubApiTest, ListRanges) {
    // The route is start, then count. On an empty list even a start of 5 with a count of 0 answers
    // an empty array, unlike "/0/0" below, once there are entries.
    EXPECT_EQ(call("GET", "/5/0")["data"], json::array());
    addHub("A", "adc://a:1");
    addHub("B", "adc://b:1");
    addHub("C", "adc://c:1");
    // With three entries the valid starts are 0 to 2, so 3 is one too far, and a count of 0 is
    // refused as well.
    for (const auto* range : {"/0/0", "/3/10"}) {
        const auto refused = call("GET", range);
        EXPECT_EQ(refused["code"], 400) << range;
        EXPECT_EQ(refused["error"]["message"], "Invalid range") << range;
    }
    // A count beyond the end is cut down: from position 1, ten are asked for and the two that
    // remain are returned.
    const auto tail = call("GET", "/1/10")["data"];
    ASSERT_EQ(tail.size(), 2u);
    EXPECT_EQ(tail[0]["name"], "B");
    EXPECT_EQ(tail[1]["name"], "C");
}

TEST_F(FavoriteHubApiTest, RefusedAdditionsStoreNothing) {
    // Differs only in letter case from the address in the "already_exists" case below, so that
    // case shows that addresses are compared without regard to case.
    addHub("Existing", "adcs://Hub.Example:2780");
    // Each body has a single fault, so field, code and message can be tied to it. Null is refused
    // for "auto_connect", which has no unset state, and -2 lies just below the allowed range of -1
    // to 2.
    const struct {
        json body;
        std::string field;
        std::string code;
        std::string message;
    } cases[] = {
        {{{"name", "x"}}, "hub_url", "missing_field", "Field missing"},
        {{{"hub_url", "adc://x:1"}}, "name", "missing_field", "Field missing"},
        {{{"name", nullptr}, {"hub_url", "adc://x:1"}}, "name", "invalid", "Field can't be null"},
        {{{"name", "x"}, {"hub_url", ""}}, "hub_url", "invalid", "Field can't be empty"},
        {{{"name", "x"}, {"hub_url", "ADCS://hub.example:2780"}},
         "hub_url",
         "already_exists",
         "A favorite hub with the same address exists already"},
        {{{"name", "x"}, {"hub_url", "adc://x:1"}, {"auto_connect", nullptr}}, "auto_connect", "invalid",
         "Field can't be null"},
        {{{"name", "x"}, {"hub_url", "adc://x:1"}, {"connection_mode_v6", -2}}, "connection_mode_v6", "invalid",
         "Value -2 is not in range -1 - 2"},
    };
    for (const auto& c : cases) {
        const auto answer = call("POST", "", c.body);
        EXPECT_EQ(answer["code"], 422) << c.body.dump();
        EXPECT_EQ(answer["error"]["field"], c.field) << c.body.dump();
        EXPECT_EQ(answer["error"]["code"], c.code) << c.body.dump();
        EXPECT_EQ(answer["error"]["message"], c.message) << c.body.dump();
    }
    // Only the entry added at the start remains.
    EXPECT_EQ(favorites().getFavoriteHubs().size(), 1u);
}

// The new entry draws the stored entry's token again, so the API's early check takes the address for
// the new entry's own and only the manager's add refuses it: the road of a racing addition that
// stores the address between the two.
TEST_F(FavoriteHubApiTest, AnAdditionRefusedByTheManagerAnswersAlreadyExistsAndShowsNoEntry) {
    // The value has no meaning of its own; the test only needs the same seed before each of the
    // three entries is built.
    constexpr uint32_t seed = 20261228;
    vesk::Util::seedRand(seed);
    // Built right after seeding, so that its token comes from the first draw. Nothing that draws
    // random numbers may be put between the two lines.
    const vesk::FavoriteHubEntryPtr stored(new vesk::FavoriteHubEntry());
    stored->setName("First");
    stored->setServer("adc://race.example:1511");
    // Stored through the manager and not the API, which keeps the moment of the token draw under
    // the test's control.
    ASSERT_TRUE(favorites().addFavoriteHub(stored));
    vesk::Util::seedRand(seed);
    // Proves the premise: the same seed gives the same token. Without that, the early check would
    // refuse the request below and the manager's own refusal would go untested.
    ASSERT_EQ(vesk::FavoriteHubEntry().getToken(), stored->getToken());
    // Takes the event of the stored entry, so the queue must be empty at the end unless the
    // refused addition announced something.
    ASSERT_TRUE(socket->waitForEvent("favorite_hub_created"));

    // The trial entry above has used up the draw, so the generator is set back once more for the
    // entry that the request makes.
    vesk::Util::seedRand(seed);
    const auto answer = call("POST", "", {{"name", "Second"}, {"hub_url", "ADC://race.example:1511"}});
    EXPECT_EQ(answer["code"], 422) << answer.dump();
    EXPECT_EQ(answer["error"]["field"], "hub_url");
    EXPECT_EQ(answer["error"]["code"], "already_exists");
    EXPECT_EQ(answer["error"]["message"], "A favorite hub with the same address exists already");
    const auto hubs = favorites().getFavoriteHubs();
    ASSERT_EQ(hubs.size(), 1u);
    // Compares the pointers: the entry in the list is the one stored first, not another with the
    // same address.
    EXPECT_EQ(hubs.front(), stored);
    EXPECT_EQ(stored->getName(), "First");
    EXPECT_TRUE(socket->takeEvents().empty());
}

// Two changes racing to one address: each may pass the early check before the other writes, so
// the address is checked again where the change is written. Never two entries of one address.
TEST_F(FavoriteHubApiTest, RacingChangesToOneAddressLeaveOneEntryOfIt) {
    // Two separate entries with addresses of their own, so that every round is a move of both to a
    // third address.
    const auto first = "/" + std::to_string(addHub("First", "adc://first.example:1511"));
    const auto second = "/" + std::to_string(addHub("Second", "adc://second.example:1511"));
    // A session has one socket, so the racer logs in again.
    test::ApiSocket other(env.openSocket(env.login("admin", "secret")["auth_token"]));
    // Compares the exact text, which is enough here because both racers send the same spelling.
    const auto holdersOf = [](const std::string& url) {
        const auto hubs = favorites().getFavoriteHubs();
        return std::count_if(hubs.begin(), hubs.end(), [&](const auto& hub) { return hub->getServer() == url; });
    };
    // Whether the two requests really overlap is up to the scheduler, hence the many rounds. Each
    // round uses a new address, so neither entry holds it beforehand.
    for (int round = 0; round < 150; ++round) {
        const auto url = "adc://race" + std::to_string(round) + ".example:1511";
        json secondAnswer;
        std::thread racer([&] { secondAnswer = other.request("PATCH", "favorite_hubs" + second, {{"hub_url", url}}); });
        const auto firstAnswer = call("PATCH", first, {{"hub_url", url}});
        // The join must come before secondAnswer is read, and before any ASSERT, which would
        // return from the test while the thread was still running.
        racer.join();
        ASSERT_EQ(holdersOf(url), 1) << "round " << round;
        // One request must win and the other must be told so: two answers of 200 would hide the
        // loss, and two of 422 would mean that nobody got the address.
        const std::vector<int> codes{firstAnswer["code"], secondAnswer["code"]};
        ASSERT_EQ(std::count(codes.begin(), codes.end(), 200), 1) << firstAnswer.dump() << secondAnswer.dump();
        ASSERT_EQ(std::count(codes.begin(), codes.end(), 422), 1) << firstAnswer.dump() << secondAnswer.dump();
    }
}

// A file may hold one address twice; the second entry can still be changed while it keeps its
// address, but not given another entry's.
TEST_F(FavoriteHubApiTest, AnEntrySharingItsAddressFromTheFileCanStillBeChanged) {
    // Written straight to the file, because the API refuses a second entry of one address. The
    // unnamed stream closes at the end of the statement, so the file is complete before load()
    // reads it.
    std::ofstream(vesk::Util::getPath(vesk::Util::UserConfig) + vesk::FavoriteManager::fileName)
        << vesk::SimpleXML::utf8Header
        << "<Favorites><Hubs><Hub Name=\"First\" Server=\"adc://twice.example:1511\"/>"
           "<Hub Name=\"Second\" Server=\"ADC://twice.example:1511\"/>"
           "<Hub Name=\"Other\" Server=\"adc://other.example:1511\"/></Hubs></Favorites>";
    favorites().load();
    // The list holds pointers to the entries, so hubs[0] and hubs[1] show later changes without
    // being fetched again.
    const auto hubs = favorites().getFavoriteHubs();
    ASSERT_EQ(hubs.size(), 3u);
    const auto second = "/" + std::to_string(hubs[1]->getToken());

    const auto renamed = call("PATCH", second, {{"name", "Renamed"}, {"auto_connect", false}});
    ASSERT_EQ(renamed["code"], 200) << renamed.dump();
    EXPECT_EQ(renamed["data"]["name"], "Renamed");
    // Sends the first entry's spelling, in lower case. It still counts as the second entry's own
    // address, so it is accepted and the new spelling is stored.
    const auto sameAddress = call("PATCH", second, {{"name", "Again"}, {"hub_url", "adc://twice.example:1511"}});
    ASSERT_EQ(sameAddress["code"], 200) << sameAddress.dump();
    EXPECT_EQ(hubs[1]->getServer(), "adc://twice.example:1511");

    // Taking the address of a third entry is refused, though this entry already shares one with
    // the first.
    const auto taken = call("PATCH", second, {{"hub_url", "adc://other.example:1511"}});
    EXPECT_EQ(taken["code"], 422) << taken.dump();
    EXPECT_EQ(taken["error"]["code"], "already_exists");
    // Moves the second entry away, which leaves the first as the only holder of the shared
    // address.
    const auto moved = call("PATCH", second, {{"hub_url", "adc://free.example:1511"}});
    ASSERT_EQ(moved["code"], 200) << moved.dump();
    // The name is still the one from the last accepted change; neither the refusal nor the move
    // touched it.
    EXPECT_EQ(hubs[1]->getName(), "Again");
    // The first entry never lost its own address.
    EXPECT_EQ(call("PATCH", "/" + std::to_string(hubs[0]->getToken()), {{"hub_url", "adc://twice.example:1511"}})["code"],
              200);
}

// The hub registry trims the address it connects, so an address stored with blanks around it
// would never meet its hub: its nick and password unused and its state never followed.
TEST_F(FavoriteHubApiTest, BlanksAroundTheAddressAreNotStored) {
    // A space in front and a tab behind, so that both ends and more than one kind of blank are
    // covered.
    const auto token = addHub("Hub", " adc://127.0.0.1:3\t", {{"nick", "favnick"}});
    const auto path = "/" + std::to_string(token);
    EXPECT_EQ(call("GET", path)["data"]["hub_url"], "adc://127.0.0.1:3");
    // Makes the clients for the favourites that connect automatically, which a new entry does by
    // default.
    favorites().autoConnect();
    const auto client = vesk::ClientManager::getInstance()->findClient("adc://127.0.0.1:3");
    ASSERT_TRUE(client);
    // The token ties the client to its favourite; the nick below is the proof that the entry's
    // settings reached it.
    EXPECT_EQ(client->getFavToken(), token);
    EXPECT_EQ(client->getStr(vesk::HubSettings::Nick), "favnick");
    // State 0 is "Disconnected", so any other value shows that the entry follows its client.
    EXPECT_NE(call("GET", path)["data"]["connect_state"]["id"], 0);

    // Blanks alone are no address: refused for a new entry, no change for an existing one.
    const auto blank = call("POST", "", {{"name", "x"}, {"hub_url", "  "}});
    EXPECT_EQ(blank["code"], 422) << blank.dump();
    EXPECT_EQ(blank["error"]["field"], "hub_url");
    EXPECT_EQ(blank["error"]["message"], "Field can't be empty");
    // In a change a blank address counts as not given, so the request succeeds and the stored
    // address stays.
    ASSERT_EQ(call("PATCH", path, {{"hub_url", " "}, {"name", "Kept"}})["code"], 200);
    EXPECT_EQ(call("GET", path)["data"]["hub_url"], "adc://127.0.0.1:3");
    // Another entry's address with blanks around it is still that address.
    const auto taken = call("POST", "", {{"name", "x"}, {"hub_url", "adc://127.0.0.1:3 "}});
    EXPECT_EQ(taken["error"]["code"], "already_exists") << taken.dump();
}

// The favourites file reads an address only up to a ";", so one holding it would come back
// another address at the next start, and two such entries could come back as one address.
TEST_F(FavoriteHubApiTest, AnAddressTheFavouritesFileWouldCutIsRefused) {
    const auto token = addHub("Hub", "adc://hub.example:1511");
    const auto path = "/" + std::to_string(token);
    // An addition and a change take different routes to the store, so both must refuse the
    // address.
    for (const auto& [method, route] : {std::pair{"POST", std::string()}, std::pair{"PATCH", path}}) {
        auto answer = call(method, route, {{"name", "x"}, {"hub_url", "adc://hub.example:1511;2"}});
        EXPECT_EQ(answer["code"], 422) << method << answer.dump();
        EXPECT_EQ(answer["error"]["field"], "hub_url") << method;
        EXPECT_EQ(answer["error"]["code"], "invalid") << method;
    }
    EXPECT_EQ(favorites().getFavoriteHubs().size(), 1u);
    EXPECT_EQ(call("GET", path)["data"]["hub_url"], "adc://hub.example:1511");
    // The refused change also carried the name "x", which must not have been written.
    EXPECT_EQ(call("GET", path)["data"]["name"], "Hub");
}

TEST_F(FavoriteHubApiTest, AChangeWritesTheSettingsItNames) {
    const auto token = addHub("Hub", "dchub://nmdc.example:411");
    const auto path = "/" + std::to_string(token);
    // Sends an empty name and the entry's own address among real changes: the first leaves "Hub"
    // in place, the second is not taken for a duplicate.
    const auto changed = call("PATCH", path,
                              {{"name", ""},
                               {"hub_url", "dchub://nmdc.example:411"},
                               {"nick", "me"},
                               {"connection_mode_v4", 2},
                               {"show_joins", false},
                               {"log_main", true},
                               {"auto_connect", false}});
    ASSERT_EQ(changed["code"], 200) << changed.dump();
    EXPECT_EQ(changed["data"]["name"], "Hub");
    EXPECT_EQ(changed["data"]["nick"], "me");
    EXPECT_EQ(changed["data"]["connection_mode_v4"], 2);
    EXPECT_EQ(changed["data"]["show_joins"], false);
    EXPECT_EQ(changed["data"]["log_main"], true);
    EXPECT_EQ(changed["data"]["auto_connect"], false);

    // Null takes a setting back to unset, which shows as "" for a text and as null for a mode or a
    // switch.
    const auto unset = call("PATCH", path, {{"nick", nullptr}, {"connection_mode_v4", nullptr}, {"show_joins", nullptr}});
    EXPECT_EQ(unset["data"]["nick"], "");
    EXPECT_EQ(unset["data"]["connection_mode_v4"], nullptr);
    EXPECT_EQ(unset["data"]["show_joins"], nullptr);
    // An empty change answers with the entry as it is, so what a change doesn't name stays.
    EXPECT_EQ(call("PATCH", path, json::object())["data"], unset["data"]);
}

TEST_F(FavoriteHubApiTest, ShareProfileRules) {
    const auto token = addHub("Hub", "dchub://nmdc.example:411");
    const auto path = "/" + std::to_string(token);
    // For an NMDC address the profile is refused before anyone asks whether number 5 exists.
    const auto nmdc = call("PATCH", path, {{"share_profile", 5}});
    EXPECT_EQ(nmdc["code"], 422);
    EXPECT_EQ(nmdc["error"]["message"], "Share profiles can't be changed for NMDC hubs");
    // The address is judged first, so the same body with an ADC address reaches the profile check.
    const auto adc = call("PATCH", path, {{"share_profile", 5}, {"hub_url", "adc://nmdc.example:411"}});
    EXPECT_EQ(adc["code"], 422);
    EXPECT_EQ(adc["error"]["message"], "Invalid share profile");
    // The new address was used to judge the profile but not stored, since the change as a whole
    // was refused.
    EXPECT_EQ(favorites().getFavoriteHubEntry(token)->getServer(), "dchub://nmdc.example:411");

    // Read from the settings, so the test names a profile that exists whatever its number is.
    const auto defaultProfile = vesk::SettingsManager::getInstance()->getInt(vesk::SettingsManager::DefaultShareProfile);
    const auto accepted = call("PATCH", path, {{"share_profile", defaultProfile}});
    ASSERT_EQ(accepted["code"], 200) << accepted.dump();
    // The hub still has its NMDC address here, so the default profile is the one that such a hub
    // may be given.
    EXPECT_EQ(accepted["data"]["share_profile"]["id"], defaultProfile);
    EXPECT_NE(accepted["data"]["share_profile"]["str"], "");
}

TEST_F(FavoriteHubApiTest, ARefusedChangeLeavesTheEntryAsItWasAndAnnouncesNothing) {
    const auto token = addHub("Hub", "adc://hub.example:1511");
    const auto path = "/" + std::to_string(token);
    const auto before = call("GET", path)["data"];
    // Takes the event of the addition, so that the count further down covers only the two changes.
    socket->takeEvents();

    // The name and "auto_connect" are valid on their own; the profile alone is at fault, and it
    // must hold back the other two.
    const auto refused = call("PATCH", path, {{"name", "New"}, {"auto_connect", false}, {"share_profile", 999999}});
    EXPECT_EQ(refused["code"], 422);
    EXPECT_EQ(call("GET", path)["data"], before);
    ASSERT_EQ(call("PATCH", path, {{"name", "Later"}})["code"], 200);
    const auto events = socket->takeEvents();
    // Exactly one event, and it shows "auto_connect" still true: the refused change neither
    // announced itself nor left a part behind for the next event to carry.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["data"]["name"], "Later");
    EXPECT_EQ(events[0]["data"]["auto_connect"], true);
}

// Every line to the hub goes through its charset: one the converter cannot open would empty them all.
TEST_F(FavoriteHubApiTest, AHubCharsetTheConverterCannotOpenIsRefused) {
    const auto token = addHub("Hub", "dchub://nmdc.example:411");
    const auto path = "/" + std::to_string(token);
    const auto before = call("GET", path)["data"];

    // A valid name goes along with the bad charset, so the comparison with the earlier state would
    // show a change written by half.
    const auto refused = call("PATCH", path, {{"name", "New"}, {"nmdc_encoding", "NOT-A-CHARSET"}});
    EXPECT_EQ(refused["code"], 422);
    EXPECT_EQ(refused["error"], (json{{"code", "invalid"}, {"field", "nmdc_encoding"},
                                      {"message", "Character set not supported"}}));
    EXPECT_EQ(call("GET", path)["data"], before);
    EXPECT_EQ(call("POST", "", {{"name", "Other"}, {"hub_url", "dchub://other.example:411"},
                                {"nmdc_encoding", "NOT-A-CHARSET"}})["code"],
              422);
    // The lookup by address finds nothing, so the refused addition made no entry.
    EXPECT_FALSE(favorites().getFavoriteHubEntry("dchub://other.example:411"));

    const auto accepted = call("PATCH", path, {{"nmdc_encoding", "ISO-8859-15"}});
    ASSERT_EQ(accepted["code"], 200) << accepted.dump();
    EXPECT_EQ(accepted["data"]["nmdc_encoding"], "ISO-8859-15");
    // Null and an empty text both mean that the hub has no charset of its own.
    for (const json& unset : {json(nullptr), json("")}) {
        const auto cleared = call("PATCH", path, {{"nmdc_encoding", unset}});
        ASSERT_EQ(cleared["code"], 200) << cleared.dump();
        EXPECT_EQ(cleared["data"]["nmdc_encoding"], "") << "the hub follows the global charset again";
        // Sets the charset again, so the next round has something to clear and can't pass on the
        // result of this one.
        call("PATCH", path, {{"nmdc_encoding", "ISO-8859-15"}});
    }
}

// A text the favourites file cannot take back would fail every later save of the file, so no
// other change to favourites would be kept either.
TEST_F(FavoriteHubApiTest, ATextTooLongForTheFavouritesFileIsRefused) {
    constexpr auto limit = vesk::SimpleXMLReader::MAX_ATTRIBUTE_SIZE;
    const auto token = addHub("Hub", "adc://hub.example:1511");
    const auto path = "/" + std::to_string(token);
    const auto before = call("GET", path)["data"];
    // One byte over the limit, which is the shortest text that must be refused.
    const std::string tooLong(limit + 1, 'x');
    // One request per member, so each field is shown to have its own check and to be named in the
    // error.
    for (const auto* member : {"name", "hub_url", "hub_description", "password", "nick", "user_description",
                               "away_message", "connection_ip_v4", "connection_ip_v6"}) {
        const auto refused = call("PATCH", path, {{member, tooLong}});
        EXPECT_EQ(refused["code"], 422) << member;
        EXPECT_EQ(refused["error"], (json{{"code", "invalid"}, {"field", member},
                                          {"message", "Field can't be longer than " + std::to_string(limit) +
                                                          " bytes"}}))
            << member;
    }
    EXPECT_EQ(call("GET", path)["data"], before);
    // The limit holds for additions as well, and an overlong nick must keep the whole entry from
    // being made.
    EXPECT_EQ(call("POST", "", {{"name", "Other"}, {"hub_url", "adc://other.example:1511"}, {"nick", tooLong}})["code"],
              422);
    EXPECT_FALSE(favorites().getFavoriteHubEntry("adc://other.example:1511"));

    // A description of exactly the limit is accepted. Saving it then shows that the limit fits
    // what the file can take back.
    ASSERT_EQ(call("PATCH", path, {{"name", "Later"}, {"hub_description", std::string(limit, 'd')}})["code"], 200);
    favorites().save();
    // The dirty flag is cleared by a save that worked, so this tells whether the file was written.
    EXPECT_FALSE(favorites().isDirty());
    // Reads the raw file and not the manager, since the manager would show the new name even if
    // nothing had been written.
    std::ifstream file(vesk::Util::getPath(vesk::Util::UserConfig) + vesk::FavoriteManager::fileName);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Name=\"Later\""), std::string::npos);
}

TEST_F(FavoriteHubApiTest, RemovalAndUnknownIds) {
    const auto token = addHub("Hub", "adc://hub.example:1511");
    // Fetched before the removal, because the event must carry the whole entry as it was last
    // shown and not just its id.
    const auto full = call("GET", "/" + std::to_string(token))["data"];
    EXPECT_EQ(call("DELETE", "/" + std::to_string(token))["code"], 204);
    const auto removed = socket->waitForEvent("favorite_hub_removed");
    ASSERT_TRUE(removed);
    EXPECT_EQ((*removed)["data"], full);
    // The only entry has been removed by now, so 5 can't be the id of one. All three methods must
    // give the same answer.
    for (const auto* method : {"GET", "PATCH", "DELETE"}) {
        const auto missing = call(method, "/5", json::object());
        EXPECT_EQ(missing["code"], 404) << method;
        EXPECT_EQ(missing["error"]["message"], "Favorite hub 5 was not found") << method;
    }
}

TEST_F(FavoriteHubApiTest, AViewerMayReadButNotChange) {
    // The entry exists, so the PATCH and DELETE below are refused for the viewer's rights and not
    // for an unknown id.
    const auto token = addHub("Hub", "adc://hub.example:1511");
    const auto viewer = ManagersApiFixture::viewer();
    EXPECT_EQ(env.http("GET", "favorite_hubs/" + std::to_string(token), nullptr, viewer).status, 200);
    EXPECT_EQ(env.http("POST", "favorite_hubs", {{"name", "x"}, {"hub_url", "adc://x:1"}}, viewer).status, 403);
    EXPECT_EQ(env.http("PATCH", "favorite_hubs/" + std::to_string(token), json::object(), viewer).status, 403);
    EXPECT_EQ(env.http("DELETE", "favorite_hubs/" + std::to_string(token), nullptr, viewer).status, 403);
}

TEST_F(FavoriteHubApiTest, AnAcknowledgedHubReachesTheFavouritesFileWithTheNextSave) {
    addHub("Saved", "adc://saved.example:1511");
    // The addition alone only marks the favourites as changed; writing them is left to the timer.
    ASSERT_TRUE(favorites().isDirty());
    // Moves the test's clock on, so the time the save waits for passes without the test waiting
    // for it.
    clock.advance(std::chrono::seconds(16));
    // Fires the event by hand. The file is read straight afterwards, so the save has to be done by
    // the time this returns.
    vesk::TimerManager::getInstance()->fire(vesk::TimerManagerListener::Second(), vesk::TimerManager::getTick());
    std::ifstream file(vesk::Util::getPath(vesk::Util::UserConfig) + vesk::FavoriteManager::fileName);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("adc://saved.example:1511"), std::string::npos) << text;
}

// The view's own updates, waited for by their content.
class FavoriteHubViewTest : public FavoriteHubApiTest {
protected:
    // Returns the first update that the given test accepts, or nothing when none comes in time. An
    // update without data is handed over as an empty object, so the test may use value() on it
    // freely.
    std::optional<json> waitForUpdate(const std::function<bool(const json& data)>& accepted) {
        // Capturing by reference is enough, because the lambda is only needed while waitFor()
        // runs.
        return socket->waitFor([&accepted](const json& event) {
            return event.value("event", "") == "favorite_hub_view_updated" && accepted(event.value("data", json::object()));
        });
    }

    // Keeps the order of the items, which is what the sorting is judged by. Each item must carry
    // its name, so this suits the first update of a view and not one that might leave properties
    // out.
    static json namesOf(const json& data) {
        auto names = json::array();
        for (const auto& item : data.value("items", json::array())) {
            names.push_back(item["properties"]["name"]);
        }
        return names;
    }
};

TEST_F(FavoriteHubViewTest, AnInactiveViewKeepsNoTraceAndAnUpdateSendsEveryProperty) {
    // Three additions and a removal happen before the view is opened. Had the inactive view kept
    // any of them, the first update would not show just two hubs.
    const auto first = addHub("Alpha", "adc://alpha:1");
    addHub("Beta", "adc://beta:1");
    ASSERT_EQ(call("DELETE", "/" + std::to_string(first))["code"], 204);
    addHub("Gamma", "adc://gamma:1");

    // No "sort_ascending": descending, the greatest name first.
    ASSERT_EQ(call("POST", "/favorite_hub_view/settings", {{"sort_property", "name"}, {"range_start", 0}, {"max_count", 10}})["code"], 204);
    const auto opened = waitForUpdate([](const json& data) { return data.value("total_items", 0) == 2; });
    ASSERT_TRUE(opened);
    EXPECT_EQ(namesOf((*opened)["data"]), (json{"Gamma", "Beta"}));

    // Alpha is gone, so the first entry of the manager's list is Beta.
    const auto beta = favorites().getFavoriteHubs().front()->getToken();
    ASSERT_EQ(call("PATCH", "/" + std::to_string(beta), {{"away_message", "away"}})["code"], 200);
    // Update runs may come without items, so the wait goes on until one brings some.
    const auto updated = waitForUpdate([](const json& data) { return !data.value("items", json::array()).empty(); });
    ASSERT_TRUE(updated);
    const auto items = (*updated)["data"].value("items", json::array());
    // Looked up by id, so the test doesn't depend on the item's place in the update.
    const auto item = std::find_if(items.begin(), items.end(), [beta](const json& i) { return i.value("id", 0) == beta; });
    ASSERT_NE(item, items.end()) << updated->dump();
    // These are the 20 members that the API shows for a hub without "id", which stands beside the
    // properties. A new property changes this number as well as the object in the first test.
    EXPECT_EQ((*item)["properties"].size(), 19u);
    EXPECT_EQ((*item)["properties"]["away_message"], "away");
}

TEST_F(FavoriteHubViewTest, AViewWithoutASortPropertySendsNothing) {
    addHub("Alpha", "adc://alpha:1");
    ASSERT_EQ(call("POST", "/favorite_hub_view/settings", {{"range_start", 0}, {"max_count", 10}})["code"], 204);
    // Added after the settings, so that an active view would have had something new to send.
    addHub("Beta", "adc://beta:1");
    // A few of the view's 200 ms runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // Both hubs are in the list, so the silence of the view isn't due to a lack of content.
    ASSERT_EQ(call("GET", "/0/10")["data"].size(), 2u);
    // Events of the two additions may well be in the queue; only those of the view are ruled out.
    for (const auto& event : socket->takeEvents()) {
        EXPECT_NE(event.value("event", ""), "favorite_hub_view_updated") << event.dump();
    }
}

TEST_F(FavoriteHubViewTest, ItemsAreReadByPositionRange) {
    // The names run from "Huba" to "Hubl", one letter each, so sorting by name gives the order of
    // addition and a position can be turned into a name.
    for (int i = 0; i < 12; ++i) {
        addHub("Hub" + std::string(1, static_cast<char>('a' + i)), "adc://hub" + std::to_string(i) + ":1");
    }
    ASSERT_EQ(call("POST", "/favorite_hub_view/settings",
                   {{"sort_property", "name"}, {"sort_ascending", true}, {"range_start", 0}, {"max_count", 20}})["code"],
              204);
    // The items below are read from the view and not from the manager, so it must have taken in
    // all twelve first.
    ASSERT_TRUE(waitForUpdate([](const json& data) { return data.value("total_items", 0) == 12; }));
    // Positions start at 0 and the last is 11, so from 10 only two items are left: "a" + 10 is "k"
    // and "a" + 11 is "l".
    const auto range = call("GET", "/favorite_hub_view/items/10/20");
    ASSERT_EQ(range["code"], 200) << range.dump();
    ASSERT_EQ(range["data"].size(), 2u);
    EXPECT_EQ(range["data"][0]["name"], "Hubk");
    EXPECT_EQ(range["data"][1]["name"], "Hubl");
    // The start of 20 lies past the twelve items, so here the answer is a refusal and not an empty
    // list.
    EXPECT_EQ(call("GET", "/favorite_hub_view/items/20/10")["code"], 400);
}

TEST_F(FavoriteHubApiTest, AnOpenHubIsSavedAsFavouriteOnce) {
    // The fixture doesn't listen to this event of the hubs module, and the waits below need it.
    ASSERT_EQ(socket->request("POST", "hubs/listeners/hub_created")["code"], 204);
    const auto favorite = addHub("Fav", "adc://127.0.0.1:1");
    const auto client = vesk::ClientManager::getInstance()->createClient("adc://127.0.0.1:1");
    ASSERT_TRUE(socket->waitForEvent("hub_created"));
    // The favourite's settings are taken when the client connects.
    client->connect();
    const auto hub = socket->request("GET", "hubs/" + std::to_string(client->getClientId()));
    // The open hub names its favourite by the same token that addHub() returned.
    EXPECT_EQ(hub["data"]["favorite_hub"], favorite) << hub.dump();
    const auto again = socket->request("POST", "hubs/" + std::to_string(client->getClientId()) + "/favorite");
    // The hubs route answers 400 for a duplicate, where an addition through favorite_hubs answers
    // 422 with a field.
    EXPECT_EQ(again["code"], 400);
    EXPECT_EQ(again["error"]["message"], "A favorite hub with the same address exists already");

    // A second client at an address without a favourite, so this one can be saved.
    const auto other = vesk::ClientManager::getInstance()->createClient("adc://127.0.0.1:2");
    ASSERT_TRUE(socket->waitForEvent("hub_created"));
    const auto saved = socket->request("POST", "hubs/" + std::to_string(other->getClientId()) + "/favorite");
    ASSERT_EQ(saved["code"], 200) << saved.dump();
    EXPECT_EQ(saved["data"]["hub_url"], "adc://127.0.0.1:2");
    // This client was never connected, and the entry is given the address as its name.
    EXPECT_EQ(saved["data"]["name"], "adc://127.0.0.1:2");
    EXPECT_TRUE(favorites().getFavoriteHubEntry(saved["data"]["id"].get<int>()));
}


// The favourites file takes an address back only up to a ";", and no text over its limit: a hub
// saved with either would come back as another address, or fail every later save of the file.
TEST_F(FavoriteHubApiTest, AHubTheFavouritesFileCouldNotTakeBackIsNotSaved) {
    ASSERT_EQ(socket->request("POST", "hubs/listeners/hub_created")["code"], 204);
    // One byte over the limit for an attribute; it serves as part of an address and as a password.
    const std::string overlong(vesk::SimpleXMLReader::MAX_ATTRIBUTE_SIZE + 1, 'p');
    // The last case has an address that could be stored, so only the password can be the reason
    // for its refusal. Each address is different, which gives each round a client of its own.
    const struct {
        std::string url;
        std::string password;
        std::string message;
    } cases[] = {
        {"adc://127.0.0.1:1511;2", "", "The hub address can't be stored in the favorites file"},
        {"adc://127.0.0.1:1511/" + overlong, "", "The hub address can't be stored in the favorites file"},
        {"adc://127.0.0.1:1512", overlong, "The hub password can't be stored in the favorites file"},
    };
    for (const auto& c : cases) {
        const auto client = vesk::ClientManager::getInstance()->createClient(c.url);
        ASSERT_TRUE(client);
        ASSERT_TRUE(socket->waitForEvent("hub_created"));
        // The password is set on the open client, since that is where saving a hub as favourite
        // takes it from.
        client->setPassword(c.password);
        const auto answer = socket->request("POST", "hubs/" + std::to_string(client->getClientId()) + "/favorite");
        // The address and the answer are shortened, because the overlong text would otherwise fill
        // the failure message.
        EXPECT_EQ(answer["code"], 400) << c.url.substr(0, 30) << answer.dump().substr(0, 300);
        EXPECT_EQ(answer.value("error", json::object()).value("message", ""), c.message);
    }
    // Nothing stored and nothing marked as changed: the refusals came before the manager was
    // touched, so no later save is set off by them.
    EXPECT_TRUE(favorites().getFavoriteHubs().empty());
    EXPECT_FALSE(favorites().isDirty());
}

} // namespace
