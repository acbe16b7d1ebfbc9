#include "webapi/listview/ListViewTestModule.h"

#include "api/Session.h"
#include "api/WebUser.h"
#include "listview/HubUserView.h"
#include "server/WebServerManager.h"

#include <torvane/AdcCommand.h>
#include <torvane/Client.h>
#include <torvane/OnlineUser.h>
#include <torvane/SettingsManager.h>

#include "support/Eventually.h"
#include "support/HubClientEnvironment.h"
#include "support/HubEvents.h"
#include "support/ScopedInstances.h"
#include "support/ScriptedAdcHub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

namespace webserver {
namespace {

using json = nlohmann::json;
using vesk::Client;
using vesk::OnlineUserList;
using vesk::OnlineUserPtr;

// What the hub's module does with the view: it builds it and hands it its client's user events.
class HubUsersModule : public test::ListViewTestModule, public vesk::ClientListener {
public:
    HubUsersModule(Session* session, vesk::ClientPtr client)
        : ListViewTestModule(session), client(std::move(client)),
          users(this, [this] { return HubUserView::getVisibleUsers(*this->client); },
                HubUserView::getHiddenUsers(*this->client)) {
        this->client->addListener(this);
    }
    ~HubUsersModule() override { client->removeListener(this); }

    void on(UserConnected, const Client*, const OnlineUserPtr& user) noexcept override { users.onUserConnected(user); }
    void on(UserUpdated, const Client*, const OnlineUserPtr& user) noexcept override { users.onUserUpdated(user); }
    void on(UsersUpdated, const Client*, const OnlineUserList& list) noexcept override { users.onUsersUpdated(list); }
    void on(UserRemoved, const Client*, const OnlineUserPtr& user) noexcept override { users.onUserRemoved(user); }
    void on(HubUpdated, const Client*) noexcept override { users.onHubUpdated(); }
    void on(Failed, const std::string&, const std::string&) noexcept override {
        users.onConnectionFailed();
        ++failures;
    }

    const vesk::ClientPtr client;
    HubUserView users;
    std::atomic<int> failures{0};
};

// A CID of 39 base32 characters that begins with the letter.
std::string cidOf(char letter) {
    return letter + std::string("QBAEAIBAQBAEAIBAQBAEAIBAQBAEAIBAQBAEAI");
}

std::string userLine(const std::string& sid, char cidLetter, const std::string& nick, const std::string& more = {}) {
    return "BINF " + sid + " ID" + cidOf(cidLetter) + " NI" + nick + " SUSEGA,TCP4 I4127.0.0.5" + more + "\n";
}

// Users as the scripted hub lists them before our own information: operators with high nicks, users
// whose nicks sort by their numbers, and three that must never be shown.
const std::string hubUsers = userLine("AAAC", 'C', "zoe", " CT4") + userLine("AAAD", 'D', "yann", " CT8") +
                             userLine("AAAE", 'E', "Bob10") + userLine("AAAF", 'F', "bob9") +
                             userLine("AAAG", 'G', "hubbot", " CT32") + userLine("AAAH", 'H', "ghost", " CT64") +
                             userLine("AAAI", 'I', "shade", " HI1");

class HubUserViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        vesk::SettingsManager::getInstance()->setStr(vesk::SettingsManager::Nick, "me");
        vesk::test::ScriptedAdcHub::Login login;
        login.usersBefore = hubUsers;
        hub.login(login);
        const auto client = hubs.connect(hub.url(), events);
        ASSERT_TRUE(hub.waitForScript()) << hub.failure();
        ASSERT_TRUE(events.waitFor(events.states, std::to_string(Client::STATE_NORMAL)));
        module = std::make_unique<HubUsersModule>(session.get(), client);
    }

    HubUserView::View& view() { return module->users.getView(); }

    test::ListViewTestModule::Answer call(const std::string& method, const std::string& path, const json& body) {
        return module->call(session, method, "/api/v1/hubs/hub_user_view" + path, body);
    }

    json update() { return module->update(view(), "hub_user_view_updated"); }

    json open(const std::string& sortProperty, bool ascending = true) {
        const auto answer = call("POST", "/settings",
                                 {{"sort_property", sortProperty},
                                  {"sort_ascending", ascending},
                                  {"range_start", 0},
                                  {"max_count", 100}});
        EXPECT_EQ(answer.status, 204) << answer.error.dump();
        return update();
    }

    // Sends the lines and waits until the client has handled them: a chat line that follows them
    // must have arrived.
    void hubSays(const std::string& lines) {
        const auto number = std::to_string(++markers);
        hub.sendRaw(lines).send("ISTA 100 done\\s" + number);
        ASSERT_TRUE(events.waitFor(events.chats, "done " + number)) << number;
    }

    // The nicks of the items sent whole or with a changed nick, in window order.
    static json nicks(const json& data) {
        json names = json::array();
        for (const auto& element : data["items"]) {
            if (element.contains("properties") && element["properties"].contains("nick"))
                names.push_back(element["properties"]["nick"]);
        }
        return names;
    }

    // The changed properties that an update sent for the user of the SID, null without any.
    static json changesOf(json data, const std::string& sid) {
        const auto number = vesk::AdcCommand::toSID(sid);
        for (const auto& element : data["items"]) {
            if (element["id"] == number)
                return element.value("properties", json());
        }
        return {{"missing", sid}};
    }

    // The events and the hub outlive the environment, which removes the hub client.
    vesk::test::HubEvents events;
    vesk::test::ScriptedAdcHub hub;
    vesk::test::HubClientEnvironment hubs;
    vesk::test::ScopedInstances<WebServerManager> server;
    SessionPtr session{std::make_shared<Session>(std::make_shared<WebUser>("viewer", "", true), "token",
                                                 Session::TYPE_PLAIN, *WebServerManager::getInstance(), 0,
                                                 "127.0.0.1")};
    // Goes before the hub client, which the environment removes.
    std::unique_ptr<HubUsersModule> module;
    int markers = 0;
};

TEST_F(HubUserViewTest, OperatorsComeFirstThenNaturalNicksAndHiddenUsersNever) {
    auto first = open("nick");
    EXPECT_EQ(nicks(first), (json{"yann", "zoe", "bob9", "Bob10", "me"}));
    EXPECT_EQ(first["total_items"], 5);
    EXPECT_EQ(first["matching_items"], 5);
    ASSERT_EQ(first["items"].size(), 5u);
    EXPECT_EQ(first["items"][0]["properties"].size(), static_cast<size_t>(PROP_HUB_USER_LAST));
    EXPECT_EQ(first["items"][0]["id"], vesk::AdcCommand::toSID("AAAD"));

    const auto descending = call("POST", "/settings", {{"sort_ascending", false}});
    EXPECT_EQ(descending.status, 204);
    auto reversed = update();
    ASSERT_EQ(reversed["items"].size(), 5u);
    EXPECT_EQ(reversed["items"][0]["id"], vesk::AdcCommand::toSID("AAAB")) << "the own user, me";
    EXPECT_EQ(reversed["items"][4]["id"], vesk::AdcCommand::toSID("AAAD")) << "operators last, yann the very last";

    // Hidden users that join later are not shown either; the others are.
    hubSays(userLine("AAAJ", 'J', "ghost2", " HI1") + userLine("AAAK", 'K', "ann"));
    auto joined = update();
    EXPECT_EQ(joined["total_items"], 6);
    EXPECT_EQ(changesOf(joined, "AAAK")["nick"], "ann");

    auto items = call("GET", "/items/0/10", nullptr);
    EXPECT_EQ(items.status, 200);
    EXPECT_EQ(items.data.size(), 6u);
}

TEST_F(HubUserViewTest, AUserWhoComesAndGoesBetweenTwoRunsIsNeverAnItem) {
    open("nick");
    hubSays(userLine("AAAK", 'K', "brief") + "IQUI AAAK\n");
    auto brief = update();
    EXPECT_FALSE(brief.contains("total_items")) << brief;
    EXPECT_EQ(changesOf(brief, "AAAK"), (json{{"missing", "AAAK"}}));

    hubSays("IQUI AAAE\n");
    auto parted = update();
    EXPECT_EQ(parted["total_items"], 4);
    EXPECT_EQ(nicks(parted), json::array()) << "the others are known to the client";
}

TEST_F(HubUserViewTest, NickAddressAndHubNameChangesOfShownUsersAreReported) {
    open("share_size");
    hubSays("BINF AAAF NIbob11 I4127.0.0.9\n");
    auto renamed = changesOf(update(), "AAAF");
    EXPECT_EQ(renamed["nick"], "bob11");
    EXPECT_EQ(renamed["ip4"]["ip"], "127.0.0.9");
    EXPECT_FALSE(renamed.contains("cid")) << "what never changes is not sent again";

    hubSays("IINF NIRenamed\\shub\n");
    auto hubRenamed = update();
    for (const char* sid : {"AAAC", "AAAD", "AAAE", "AAAF"})
        EXPECT_EQ(changesOf(hubRenamed, sid), (json{{"hub_name", "Renamed hub"}})) << sid;
}

TEST_F(HubUserViewTest, ANickChangeMovesTheUserWhenSortedByNick) {
    open("nick");
    hubSays("BINF AAAF NIzz\n");
    EXPECT_EQ(changesOf(update(), "AAAF")["nick"], "zz");
    auto items = call("GET", "/items/0/10", nullptr).data;
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[4]["nick"], "zz");
}

TEST_F(HubUserViewTest, AUserThatAnUpdateHidesLeavesTheView) {
    open("nick");
    hubSays("BINF AAAE HI1\n");
    EXPECT_EQ(update().value("total_items", -1), 4);
}

// The hub's users list and counts show such a user from then on; the view must too, whether the
// user was hidden before the view existed or became hidden later.
TEST_F(HubUserViewTest, AUserThatAnUpdateUnhidesJoinsTheView) {
    open("nick");
    hubSays("BINF AAAI HI\n");
    auto shown = update();
    EXPECT_EQ(shown.value("total_items", -1), 6) << shown;
    EXPECT_EQ(changesOf(shown, "AAAI")["nick"], "shade");

    hubSays("BINF AAAE HI1\n");
    EXPECT_EQ(update().value("total_items", -1), 5);
    hubSays("BINF AAAE HI\n");
    EXPECT_EQ(update().value("total_items", -1), 6);
    EXPECT_EQ(call("GET", "/items/0/10", nullptr).data.size(), 6u);
}

// A hub may mark a shown user as its own entry, which the hub client reports as a change of the hub,
// not of the user: the view still holds the user, and must let go when the user leaves.
TEST_F(HubUserViewTest, AShownUserMarkedAsTheHubLeavesTheViewWhenHeQuits) {
    open("nick");
    hubSays("BINF AAAE CT32\n");
    update();
    hubSays("IQUI AAAE\n");
    auto parted = update();
    ASSERT_TRUE(parted.is_object()) << "the leaving is sent";
    EXPECT_EQ(parted.value("total_items", -1), 4) << parted;
    EXPECT_EQ(call("GET", "/items/0/10", nullptr).data.size(), 4u);
}

// One hub thread reports both, so the return is certain: the user must not stay out until a reload.
TEST_F(HubUserViewTest, AUserHiddenAndShownAgainBetweenTwoRunsStaysInTheView) {
    open("nick");
    hubSays("BINF AAAE HI1\nBINF AAAE HI DEback\n");
    auto back = update();
    EXPECT_FALSE(back.contains("total_items")) << back;
    EXPECT_EQ(changesOf(back, "AAAE")["description"], "back") << "the client knew the user; it hears the changes";
    EXPECT_EQ(call("GET", "/items/0/10", nullptr).data.size(), 5u);

    // A user who joins and is hidden and shown again before the next run arrives whole.
    hubSays(userLine("AAAK", 'K', "ann") + "BINF AAAK HI1\nBINF AAAK HI\n");
    auto joined = update();
    EXPECT_EQ(joined.value("total_items", -1), 6) << joined;
    EXPECT_EQ(changesOf(joined, "AAAK")["nick"], "ann");
}

TEST_F(HubUserViewTest, AFlagsFilterMatchesFlagNames) {
    open("nick");
    auto added = call("POST", "/filter", {{"property", "flags"}, {"pattern", "op"}, {"method", 0}});
    ASSERT_EQ(added.status, 200) << added.error.dump();
    auto filtered = update();
    EXPECT_EQ(filtered.value("matching_items", -1), 2);
    EXPECT_FALSE(filtered.contains("total_items")) << "a filter hides, it removes nothing";

    const auto filterPath = "/filter/" + std::to_string(added.data["id"].get<uint32_t>());
    auto exact = call("PUT", filterPath, {{"property", "flags"}, {"pattern", "self"}, {"method", 3}});
    EXPECT_EQ(exact.status, 204);
    EXPECT_EQ(update().value("matching_items", -1), 1);

    // Regular expressions match whole flag names too; a broken one is refused and breaks nothing.
    EXPECT_EQ(call("PUT", filterPath, {{"property", "flags"}, {"pattern", "^(op|self)$"}, {"method", 1}}).status, 204);
    EXPECT_EQ(update().value("matching_items", -1), 3);
    EXPECT_EQ(call("PUT", filterPath, {{"property", "flags"}, {"pattern", "(op"}, {"method", 1}}).status, 422);
    EXPECT_TRUE(update().is_null()) << "the filter keeps its pattern";
    EXPECT_EQ(call("DELETE", filterPath, nullptr).status, 204);
    EXPECT_EQ(update().value("matching_items", -1), 5);
}

TEST_F(HubUserViewTest, AFailedConnectionEmptiesTheViewAndKeepsItsFilters) {
    open("nick");
    auto added = call("POST", "/filter", {{"property", "nick"}, {"pattern", "bob"}, {"method", 0}});
    ASSERT_EQ(added.status, 200);
    EXPECT_EQ(update().value("matching_items", -1), 2);

    hub.disconnect();
    ASSERT_TRUE(vesk::test::eventually([this] { return module->failures > 0; }));
    EXPECT_EQ(update(), (json{{"items", json::array()}, {"range_start", 0}, {"matching_items", 0}, {"total_items", 0}}));
    EXPECT_EQ(call("DELETE", "/filter/" + std::to_string(added.data["id"].get<uint32_t>()), nullptr).status, 204)
        << "the filter stays";
}

TEST_F(HubUserViewTest, AClosedViewQueuesNothing) {
    hubSays(userLine("AAAK", 'K', "early"));
    EXPECT_FALSE(view().isActive());
    EXPECT_TRUE(update().is_null());
    EXPECT_EQ(open("nick").value("total_items", -1), 6) << "opening loads the hub's users";
}

} // namespace
} // namespace webserver
