#include "webapi/api/ApiTestEnvironment.h"

#include "support/HubClientManagers.h"
#include "support/ScopedInstances.h"
#include "support/TestTimerClock.h"

#include <torvane/IgnoreManager.h>
#include <torvane/PrivateChatManager.h>
#include <torvane/RecentManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/SimpleXML.h>
#include <torvane/SimpleXMLReader.h>
#include <torvane/Util.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

using namespace webserver;
using nlohmann::json;
using vesk::SettingsManager;

namespace {

const std::string chatCid = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFA";

// The histories over the real settings and recent-entry managers; the recent entries come from a
// Recents.xml written into the configuration directory and loaded.
class HistoryApiTest : public ::testing::Test {
protected:
    HistoryApiTest() {
        env.addUser("admin", "secret");
        env.addUser("reader", "secret", {"queue_view"});
        admin = test::ApiTestEnvironment::bearer(env.login("admin", "secret")["auth_token"]);
        reader = test::ApiTestEnvironment::bearer(env.login("reader", "secret")["auth_token"]);
        for (int kind = 0; kind < SettingsManager::HISTORY_LAST; ++kind) {
            settings().clearHistoryItems(static_cast<SettingsManager::HistoryKind>(kind));
        }
        writeRecents();
        vesk::RecentManager::getInstance()->load();
    }

    static SettingsManager& settings() { return *SettingsManager::getInstance(); }
    static void setListSizes(int size) {
        settings().setInt(SettingsManager::ExcludeHistoryMax, size);
        settings().setInt(SettingsManager::DirectoryHistoryMax, size);
    }

    static void writeRecents() {
        std::ofstream(vesk::Util::getPath(vesk::Util::UserConfig) + "Recents.xml")
            << vesk::SimpleXML::utf8Header << "<Recents>\r\n<Hubs>\r\n"
            << "<Hub Name=\"Middle\" Description=\"m\" Server=\"adc://middle:1\" LastOpened=\"20\"/>\r\n"
            << "<Hub Name=\"Newest\" Description=\"n\" Server=\"adc://newest:1\" LastOpened=\"30\"/>\r\n"
            << "<Hub Name=\"Oldest\" Description=\"o\" Server=\"adc://oldest:1\" LastOpened=\"10\"/>\r\n"
            << "</Hubs>\r\n<PrivateChats>\r\n"
            << "<User Name=\"amy\" Description=\"\" Server=\"adc://a:1\" LastOpened=\"5\" CID=\"" << chatCid << "\"/>\r\n"
            << "<User Name=\"bob\" Description=\"\" Server=\"adc://a:1\" LastOpened=\"6\" CID=\"Z" << chatCid.substr(1)
            << "\"/>\r\n"
            << "</PrivateChats>\r\n</Recents>\r\n";
    }

    test::ApiTestEnvironment::Answer call(const std::string& method, const std::string& path, const json& body = nullptr) {
        return env.http(method, "histories/" + path, body, admin);
    }

    std::vector<std::string> names(const std::string& path) {
        const auto answer = call("GET", path);
        EXPECT_EQ(answer.status, 200) << answer.body.dump();
        std::vector<std::string> found;
        for (const auto& entry : answer.body) {
            found.push_back(entry["name"]);
        }
        return found;
    }

    test::ApiTestEnvironment env;
    vesk::test::TestTimerClock clock;
    vesk::test::HubClientManagers managers;
    vesk::test::ScopedInstances<vesk::PrivateChatManager, vesk::IgnoreManager, vesk::RecentManager> recents;
    test::ApiTestEnvironment::Headers admin;
    test::ApiTestEnvironment::Headers reader;
};

TEST_F(HistoryApiTest, StringHistoriesKeepTheNewestLast) {
    for (const auto* text : {"A", "B", "A"}) {
        EXPECT_EQ(call("POST", "strings/search_pattern", {{"string", text}}).status, 204);
    }
    EXPECT_EQ(call("GET", "strings/search_pattern").body, json({"B", "A"}));

    const auto empty = call("POST", "strings/search_excluded", {{"string", ""}});
    EXPECT_EQ(empty.status, 422);
    EXPECT_EQ(empty.body["field"], "string");
    EXPECT_EQ(call("POST", "strings/search_excluded", json::object()).body["message"], "Field missing");

    // Which size setting bounds which of the two latter lists is the settings manager's business.
    setListSizes(0);
    EXPECT_EQ(call("POST", "strings/search_excluded", {{"string", "x"}}).status, 204);
    EXPECT_EQ(call("GET", "strings/search_excluded").body, json::array());

    setListSizes(2);
    for (const auto* text : {"/a/", "/b/", "/c/"}) {
        call("POST", "strings/download_target", {{"string", text}});
    }
    EXPECT_EQ(call("GET", "strings/download_target").body, json({"/b/", "/c/"}));
    EXPECT_EQ(call("DELETE", "strings/download_target").status, 204);
    EXPECT_EQ(call("GET", "strings/download_target").body, json::array());

    const auto unknown = call("GET", "strings/nonsense");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.body["message"], "Invalid string history type nonsense");
}

// The settings file could not take such a text back, so the core keeps none: the client must not
// be told it was kept.
TEST_F(HistoryApiTest, ATextTooLongForTheSettingsFileIsRefused) {
    constexpr auto limit = vesk::SimpleXMLReader::MAX_TEXT_SIZE;
    const auto refused = call("POST", "strings/search_pattern", {{"string", std::string(limit + 1, 'x')}});
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(refused.body, (json{{"code", "invalid"}, {"field", "string"},
                                  {"message", "Field can't be longer than " + std::to_string(limit) + " bytes"}}));
    EXPECT_EQ(call("GET", "strings/search_pattern").body, json::array());

    EXPECT_EQ(call("POST", "strings/search_pattern", {{"string", std::string(limit, 'x')}}).status, 204);
    EXPECT_EQ(call("GET", "strings/search_pattern").body, json({std::string(limit, 'x')}));
}

TEST_F(HistoryApiTest, RecentEntriesComeNewestFirst) {
    EXPECT_EQ(names("sessions/hub/0"), (std::vector<std::string>{"Newest", "Middle", "Oldest"}));
    EXPECT_EQ(names("sessions/hub/2"), (std::vector<std::string>{"Newest", "Middle"}));
    EXPECT_EQ(names("sessions/hub/99"), (std::vector<std::string>{"Newest", "Middle", "Oldest"}));
    EXPECT_EQ(call("GET", "sessions/filelist/5").body, json::array());
    EXPECT_EQ(call("GET", "sessions/hub/99999999999").status, 400);

    const auto hubs = call("GET", "sessions/hub/1").body;
    EXPECT_EQ(hubs, json::array({{{"name", "Newest"}, {"description", "n"}, {"hub_url", "adc://newest:1"},
                                  {"last_opened", 30}, {"user", nullptr}}}));
    const auto chats = call("GET", "sessions/private_chat/0").body;
    ASSERT_EQ(chats.size(), 2u);
    EXPECT_EQ(chats[1]["user"]["cid"], chatCid);
    EXPECT_EQ(chats[1]["user"]["hub_url"], "adc://a:1");

    const auto unknown = call("GET", "sessions/nonsense/5");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.body["message"], "Invalid entry history type nonsense");
}

// Entries opened within one second, as the hubs connected at start-up are, share their time: the
// one opened last, which the list holds last, still comes first.
TEST_F(HistoryApiTest, EntriesOpenedInOneSecondComeLastOpenedFirst) {
    std::ofstream(vesk::Util::getPath(vesk::Util::UserConfig) + "Recents.xml")
        << vesk::SimpleXML::utf8Header << "<Recents>\r\n<Filelists>\r\n"
        << "<User Name=\"earlier\" Description=\"\" Server=\"adc://a:1\" LastOpened=\"6\"/>\r\n"
        << "<User Name=\"first\" Description=\"\" Server=\"adc://a:1\" LastOpened=\"7\"/>\r\n"
        << "<User Name=\"second\" Description=\"\" Server=\"adc://a:1\" LastOpened=\"7\"/>\r\n"
        << "<User Name=\"third\" Description=\"\" Server=\"adc://a:1\" LastOpened=\"7\"/>\r\n"
        << "</Filelists>\r\n</Recents>\r\n";
    vesk::RecentManager::getInstance()->load();

    EXPECT_EQ(names("sessions/filelist/0"), (std::vector<std::string>{"third", "second", "first", "earlier"}));
    EXPECT_EQ(names("sessions/filelist/1"), std::vector<std::string>{"third"});
}

TEST_F(HistoryApiTest, SearchingReadsTheBodyBeforeTheType) {
    const auto search = [this](const std::string& type, const json& body) {
        return call("POST", "sessions/" + type + "/search", body);
    };
    EXPECT_EQ(search("private_chat", {{"pattern", "amy"}, {"max_results", 5}}).body.size(), 1u);
    EXPECT_EQ(search("private_chat", {{"pattern", "amy"}, {"max_results", 0}}).body, json::array());
    EXPECT_EQ(search("hub", {{"pattern", ""}, {"max_results", -1}}).body.size(), 3u);
    const auto bodyFirst = search("nonsense", {{"pattern", "x"}});
    EXPECT_EQ(bodyFirst.status, 422);
    EXPECT_EQ(bodyFirst.body["field"], "max_results");
    EXPECT_EQ(search("hub", {{"pattern", "x"}, {"max_results", "5"}}).status, 422);
    EXPECT_EQ(search("nonsense", {{"pattern", "x"}, {"max_results", 1}}).status, 400);
}

TEST_F(HistoryApiTest, SearchingAnswersTheBestMatchesFirst) {
    // The weaker match comes first in the list: a name that begins with the term ranks above one
    // that holds it further on.
    std::ofstream(vesk::Util::getPath(vesk::Util::UserConfig) + "Recents.xml")
        << vesk::SimpleXML::utf8Header << "<Recents>\r\n<Filelists>\r\n"
        << "<User Name=\"the alpha\" Description=\"\" Server=\"adc://a:1\" LastOpened=\"1\"/>\r\n"
        << "<User Name=\"beta\" Description=\"\" Server=\"adc://a:1\" LastOpened=\"2\"/>\r\n"
        << "<User Name=\"alpha\" Description=\"\" Server=\"adc://a:1\" LastOpened=\"3\"/>\r\n"
        << "</Filelists>\r\n</Recents>\r\n";
    vesk::RecentManager::getInstance()->load();

    const auto found = [this](int maxResults) {
        std::vector<std::string> names;
        for (const auto& entry :
             call("POST", "sessions/filelist/search", {{"pattern", "alpha"}, {"max_results", maxResults}}).body) {
            names.push_back(entry["name"]);
        }
        return names;
    };
    EXPECT_EQ(found(5), (std::vector<std::string>{"alpha", "the alpha"}));
    EXPECT_EQ(found(1), std::vector<std::string>{"alpha"});
}

TEST_F(HistoryApiTest, ClearingNeedsSettingsEditWhileReadingStaysOpen) {
    for (const auto* path : {"strings/search_pattern", "sessions/hub"}) {
        SCOPED_TRACE(path);
        const auto refused = env.http("DELETE", std::string("histories/") + path, nullptr, reader);
        EXPECT_EQ(refused.status, 403);
        EXPECT_EQ(refused.body["message"], "The permission settings_edit is required for accessing this method");
    }
    EXPECT_EQ(env.http("GET", "histories/strings/search_pattern", nullptr, reader).status, 200);
    EXPECT_EQ(env.http("GET", "histories/sessions/hub/0", nullptr, reader).status, 200);
    EXPECT_EQ(env.http("POST", "histories/strings/search_pattern", {{"string", "r"}}, reader).status, 204);

    EXPECT_EQ(call("DELETE", "sessions/hub").status, 204);
    EXPECT_EQ(call("GET", "sessions/hub/0").body, json::array());
}

} // namespace
