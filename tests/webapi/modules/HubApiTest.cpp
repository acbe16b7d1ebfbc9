#include "webapi/api/ApiSocket.h"
#include "webapi/api/ApiTestEnvironment.h"
#include "webapi/api/DeferredRequests.h"

#include "api/DeferredAnswer.h"
#include "api/Session.h"
#include "modules/HubApi.h"

#include "support/Eventually.h"
#include "support/HubClientEnvironment.h"
#include "support/LogRecorder.h"
#include "support/ScriptedAdcClient.h"
#include "support/ScriptedAdcHub.h"
#include "support/TestTimerClock.h"
#include "support/UhubProcess.h"

#include <torvane/AdcCommand.h>
#include <torvane/BufferedSocket.h>
#include <torvane/CID.h>
#include <torvane/Client.h>
#include <torvane/ClientManager.h>
#include <torvane/LogManager.h>
#include <torvane/OutgoingChatMessage.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace webserver;
using nlohmann::json;
using vesk::test::ScriptedAdcClient;
using vesk::test::UhubProcess;
using webserver::test::ApiSocket;

namespace {

// Holds a hub's redirect announcement at the listener it reaches first, until released.
class RedirectGate : public vesk::ClientListener {
public:
    void on(vesk::ClientListener::Redirected, const std::string&, const vesk::ClientPtr&) noexcept override {
        entered.set_value();
        released.wait();
    }

    std::promise<void> entered;
    std::promise<void> release;

private:
    const std::shared_future<void> released = release.get_future().share();
};

// The hub API over a real uhub: the web server, the hub registry and its managers, and bare ADC
// clients as the other users.
class HubApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!UhubProcess::available()) {
            GTEST_SKIP() << "uhub is not installed";
        }
        // A hub that goes away mid-write must be an error of the call, as in the daemon.
        ::signal(SIGPIPE, SIG_IGN);
        vesk::SettingsManager::getInstance()->setStr(vesk::SettingsManager::Nick, "torvane");
        hub.emplace();
        env.addUser("admin", "secret");
        env.addUser("poster", "secret", {"hubs_view", "hubs_send"});
        adminToken = env.login("admin", "secret")["auth_token"];
        admin.emplace(env.openSocket(adminToken));
        vesk::LogManager::getInstance()->addListener(&log);
    }

    void TearDown() override {
        vesk::LogManager::getInstance()->removeListener(&log);
        endSessions();
        vesk::ClientManager::getInstance()->removeAllClients();
        for (int i = 0; i < 500 && vesk::BufferedSocket::liveCount > liveSocketsBefore; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // The sessions' hub modules listen to the managers and hold their hooks, so, as in the daemon,
    // they go before the managers.
    void endSessions() {
        admin.reset();
        EXPECT_TRUE(env.endAllSessions());
    }

    // Opens the hub through the API and lets the hub client connect, as the daemon does with every
    // hub it is asked to open; the hub's JSON.
    json openHub() {
        EXPECT_EQ(admin->request("POST", "hubs/listeners/hub_created")["code"], 204);
        EXPECT_EQ(admin->request("POST", "hubs/listeners/hub_updated")["code"], 204);
        return openHub(hub->url());
    }

    json openHub(const std::string& url) {
        const auto answer = admin->request("POST", "hubs", {{"hub_url", url}});
        EXPECT_EQ(answer["code"], 200) << answer.dump();
        // The hub's module listens to its client from its creation on.
        const auto created = admin->waitForEvent("hub_created");
        EXPECT_TRUE(created && (*created)["data"]["id"] == answer["data"]["id"]);
        vesk::ClientManager::getInstance()->findClient(url)->connect();
        EXPECT_TRUE(waitForConnectState("connected", answer["data"]["id"])) << hub->log();
        return answer["data"];
    }

    std::optional<json> waitForConnectState(const std::string& state, const json& id) {
        return admin->waitFor([&](const json& event) {
            return event.value("event", "") == "hub_updated" && event["id"] == id &&
                   event["data"].value("connect_state", json::object()).value("id", "") == state;
        });
    }

    HubApi& hubModule(const SessionPtr& session) {
        return dynamic_cast<HubApi&>(*session->getModule("hubs"));
    }

    // The first hub sends us on to the test's hub at our first message, which we do not follow on
    // our own; the admin hears of the hub's updates.
    void redirectAtFirstMessage(vesk::test::ScriptedAdcHub& first, const std::string& to = "") {
        vesk::SettingsManager::getInstance()->setBool(vesk::SettingsManager::AutoFollow, false);
        first.login().expectPrefix("BMSG AAAB ").send("IQUI AAAB RD" + (to.empty() ? hub->url() : to));
        EXPECT_EQ(admin->request("POST", "hubs/listeners/hub_updated")["code"], 204);
    }

    // A client of the first hub is redirected after the module that heard its announcement went,
    // so that no module follows it.
    void redirectUnheard(HubApi& hubs, vesk::test::ScriptedAdcHub& first, vesk::ClientPtr& replaced) {
        replaced = vesk::ClientManager::getInstance()->createClient(first.url());
        ASSERT_TRUE(replaced);
        const auto id = replaced->getClientId();
        ASSERT_TRUE(vesk::test::eventually([&] { return hubs.findSubModule(id) != nullptr; }));
        replaced->connect();
        ASSERT_TRUE(waitForConnectState("connected", id)) << first.failure();
        hubs.removeSubModule(id);
        std::string error;
        ASSERT_TRUE(replaced->sendMessageHooked(vesk::OutgoingChatMessage("leaving?", nullptr, "", false), error))
            << error;
        ASSERT_TRUE(vesk::test::eventually([&] { return !replaced->getRedirectUrl().empty(); })) << first.failure();
        replaced->doRedirect();
    }

    // Opens the hub's user view sorted by nick; the nicks of its first update that counts every
    // visible user, in view order.
    json openUserView(const json& hubJson) {
        const auto visible = admin->request("GET", path(hubJson, "counts"))["data"]["user_count"];
        const auto settings = admin->request(
            "POST", path(hubJson, "hub_user_view/settings"),
            {{"sort_property", "nick"}, {"sort_ascending", true}, {"range_start", 0}, {"max_count", 100}});
        EXPECT_EQ(settings["code"], 204) << settings.dump();
        const auto update = admin->waitFor([&visible](const json& event) {
            return event.value("event", "") == "hub_user_view_updated" && event["data"].value("total_items", json()) == visible;
        });
        json nicks = json::array();
        if (update) {
            EXPECT_EQ((*update)["id"], hubJson["id"]);
            for (const auto& item : (*update)["data"]["items"]) {
                nicks.push_back(item["properties"]["nick"]);
            }
        }
        return nicks;
    }

    // How many users the users route lists.
    size_t listedNicks(const json& hubJson) {
        return admin->request("GET", path(hubJson, "users/0/100"))["data"].size();
    }

    std::unique_ptr<ScriptedAdcClient> bareClient(const std::string& nick) {
        auto client = std::make_unique<ScriptedAdcClient>(hub->getPort(), false);
        client->login(nick);
        EXPECT_TRUE(client->waitForScript()) << client->failure();
        return client;
    }

    std::string path(const json& hubJson, const std::string& rest) {
        return "hubs/" + std::to_string(hubJson["id"].get<uint32_t>()) + "/" + rest;
    }

    std::string ownSid() {
        return vesk::ClientManager::getInstance()->findClient(hub->url())->getMyIdentity().getSIDString();
    }

    test::ApiTestEnvironment env;
    vesk::test::TestTimerClock clock;
    vesk::test::HubClientManagers managers;
    const int liveSocketsBefore = vesk::BufferedSocket::liveCount;
    std::optional<UhubProcess> hub;
    std::string adminToken;
    std::optional<ApiSocket> admin;
    vesk::test::LogRecorder log;
};

TEST_F(HubApiTest, AHubIsOpenedListedAndRemoved) {
    const auto opened = openHub();
    EXPECT_EQ(opened["hub_url"], hub->url());
    EXPECT_EQ(opened["favorite_hub"], 0);
    EXPECT_TRUE(opened["share_profile"].is_null());
    for (const auto* member : {"identity", "connect_state", "message_counts", "encryption", "settings"}) {
        EXPECT_TRUE(opened.contains(member)) << member;
    }

    const auto again = admin->request("POST", "hubs", {{"hub_url", hub->url()}});
    EXPECT_EQ(again["code"], 409);
    EXPECT_EQ(again["error"]["message"], "Hub with the same URL exists already");
    EXPECT_EQ(admin->request("POST", "hubs", json::object())["error"]["message"], "Field missing");
    // The registry opens an address without its surrounding blanks: blanks alone are no address.
    const auto blank = admin->request("POST", "hubs", {{"hub_url", " \t "}});
    EXPECT_EQ(blank["code"], 422) << blank.dump();
    EXPECT_EQ(blank.value("error", json::object()).value("message", ""), "Field can't be empty");

    const auto listed = admin->request("GET", "hubs")["data"];
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(listed[0]["connect_state"]["id"], "connected");
    EXPECT_EQ(listed[0]["identity"]["name"], "Test hub");
    EXPECT_EQ(admin->request("POST", "hubs/find_by_url", {{"hub_url", hub->url()}})["data"]["id"], opened["id"]);
    // Found by the address it was opened with, which the registry takes without its blanks.
    const auto padded = " " + hub->url() + "\t";
    EXPECT_EQ(admin->request("POST", "hubs", {{"hub_url", padded}})["code"], 409);
    const auto foundPadded = admin->request("POST", "hubs/find_by_url", {{"hub_url", padded}});
    EXPECT_EQ(foundPadded["code"], 200) << foundPadded.dump();
    EXPECT_EQ(foundPadded.value("data", json::object()).value("id", json()), opened["id"]);
    EXPECT_EQ(admin->request("POST", "hubs/find_by_url", {{"hub_url", "adc://nowhere:1"}})["error"]["message"],
              "Hub adc://nowhere:1 was not found");
    EXPECT_EQ(admin->request("GET", path(opened, "counts"))["data"]["user_count"], 1);

    EXPECT_EQ(admin->request("POST", "hubs/listeners/hub_removed")["code"], 204);
    EXPECT_EQ(admin->request("DELETE", "hubs/" + std::to_string(opened["id"].get<uint32_t>()))["code"], 204);
    const auto removed = admin->waitForEvent("hub_removed");
    ASSERT_TRUE(removed);
    EXPECT_EQ((*removed)["data"]["id"], opened["id"]);
    const auto gone = admin->request("GET", "hubs/" + std::to_string(opened["id"].get<uint32_t>()));
    EXPECT_EQ(gone["code"], 404);
    EXPECT_EQ(gone["error"]["message"], "Entity " + std::to_string(opened["id"].get<uint32_t>()) + " was not found");
    EXPECT_EQ(admin->request("GET", "hubs")["data"], json::array());
}

TEST_F(HubApiTest, AHubShowsTheShareProfileItOffers) {
    auto& share = *vesk::ShareManager::getInstance();
    const int token = vesk::SettingsManager::getInstance()->getInt(vesk::SettingsManager::DefaultShareProfile);
    if (!share.hasProfile(token)) {
        share.addProfile(std::make_shared<vesk::ShareProfile>("Default", token));
    }
    // Known once the client has taken its settings, when it connects.
    const auto opened = openHub();
    const auto shown = admin->request("GET", "hubs/" + std::to_string(opened["id"].get<uint32_t>()))["data"];
    EXPECT_EQ(shown["share_profile"], (json{{"id", token}, {"str", "Default"}})) << shown.dump();
}

TEST_F(HubApiTest, StatisticsCountTheUsersOfAllHubs) {
    EXPECT_EQ(admin->request("GET", "hubs/stats")["code"], 204);
    openHub();
    auto bob = bareClient("bob");
    // The hub lists a new user before it enters the registry, which the statistics count.
    ASSERT_TRUE(vesk::test::eventually([] {
        const auto registered = vesk::ClientManager::getInstance()->getHubStatistics();
        return registered && registered->totalUsers == 2;
    }));
    const auto stats = admin->request("GET", "hubs/stats");
    ASSERT_EQ(stats["code"], 200) << stats.dump();
    EXPECT_EQ(stats["data"]["total_users"], 2);
    EXPECT_EQ(stats["data"]["unique_users"], 2);
    EXPECT_EQ(stats["data"]["adc_users"], 2);
    EXPECT_TRUE(stats["data"]["clients"].is_array());
}

TEST_F(HubApiTest, ChatAndStatusMessagesGoToTheHub) {
    const auto opened = openHub();
    auto bob = bareClient("bob");

    const auto sent = admin->request("POST", "hubs/chat_message", {{"text", "hello bob"}});
    EXPECT_EQ(sent["code"], 200) << sent.dump();
    EXPECT_EQ(sent["data"]["sent"], 1);
    EXPECT_EQ(bob->waitForLine("BMSG ").value_or(""), "BMSG " + ownSid() + " hello\\sbob");
    // A listed hub that is not open is not counted.
    EXPECT_EQ(admin->request("POST", "hubs/chat_message", {{"text", "x"}, {"hub_urls", {"adc://nowhere:1"}}})["data"]["sent"],
              0);
    EXPECT_EQ(admin->request("POST", "hubs/chat_message", {{"text", "hi"}, {"hub_urls", {" " + hub->url()}}})["data"]["sent"],
              1);

    bob->send("BMSG " + bob->getSid() + " hi\\storvane");
    ASSERT_TRUE(vesk::test::eventually([&] {
        const auto messages = admin->request("GET", path(opened, "messages/0"))["data"];
        return !messages.empty() && messages.back().contains("chat_message") &&
               messages.back()["chat_message"]["text"] == "hi torvane";
    }));

    const auto status =
        admin->request("POST", "hubs/status_message", {{"text", "careful"}, {"severity", "warning"}});
    EXPECT_EQ(status["data"]["sent"], 1);
    const auto kept = admin->request("GET", path(opened, "messages/1"))["data"];
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_EQ(kept[0]["log_message"]["text"], "careful");
    EXPECT_EQ(kept[0]["log_message"]["severity"], "warning");
    EXPECT_EQ(kept[0]["log_message"]["label"], "admin");

    // With an owner the message goes only to that session's listeners and is not kept.
    EXPECT_EQ(admin->request("POST", path(opened, "listeners/hub_status"))["code"], 204);
    EXPECT_EQ(admin->request("POST", "hubs/status_message",
                             {{"text", "for nobody"}, {"severity", "info"}, {"owner", "session:1"}})["data"]["sent"],
              1);
    EXPECT_EQ(admin->request("POST", "hubs/status_message", {{"text", "for all"}, {"severity", "info"}})["data"]["sent"],
              1);
    const auto shown = admin->waitForEvent("hub_status");
    ASSERT_TRUE(shown);
    EXPECT_EQ((*shown)["data"]["text"], "for all");
    EXPECT_EQ((*shown)["id"], opened["id"]);
    EXPECT_EQ(admin->request("GET", path(opened, "messages/1"))["data"][0]["log_message"]["text"], "for all");
}

// The registry finds a hub by its address in any letter case, so two spellings name one hub.
TEST_F(HubApiTest, AHubListedInTwoLetterCasesGetsAMessageOnce) {
    openHub();
    auto bob = bareClient("bob");
    auto shouted = hub->url();
    std::transform(shouted.begin(), shouted.end(), shouted.begin(), [](unsigned char c) { return std::toupper(c); });
    ASSERT_NE(shouted, hub->url());

    const auto sent = admin->request("POST", "hubs/chat_message", {{"text", "once"}, {"hub_urls", {hub->url(), shouted}}});
    EXPECT_EQ(sent["data"]["sent"], 1) << sent.dump();
    const auto status = admin->request("POST", "hubs/status_message",
                                       {{"text", "noted"}, {"severity", "info"}, {"hub_urls", {shouted, hub->url()}}});
    EXPECT_EQ(status["data"]["sent"], 1) << status.dump();
    EXPECT_EQ(admin->request("POST", "hubs/chat_message", {{"text", "after"}})["data"]["sent"], 1);
    EXPECT_EQ(bob->waitForLine("BMSG ").value_or(""), "BMSG " + ownSid() + " once");
    EXPECT_EQ(bob->waitForLine("BMSG ").value_or(""), "BMSG " + ownSid() + " after");
}

TEST_F(HubApiTest, IncomingMessagesPassTheHook) {
    const auto opened = openHub();
    auto bob = bareClient("bob");
    EXPECT_EQ(admin->request("POST", "hubs/hooks/hub_incoming_message_hook", {{"id", "filter"}, {"name", "Filter"}})["code"],
              204);
    EXPECT_EQ(admin->request("POST", path(opened, "listeners/hub_message"))["code"], 204);

    bob->send("BMSG " + bob->getSid() + " buy\\snow");
    const auto first = admin->waitForEvent("hub_incoming_message_hook");
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["completion_id"], 1);
    EXPECT_EQ((*first)["data"]["text"], "buy now");
    EXPECT_EQ(admin->request("POST", "hubs/hooks/hub_incoming_message_hook/1/reject",
                             {{"reject_id", "spam"}, {"message", "No ads"}})["code"],
              204);

    bob->send("BMSG " + bob->getSid() + " hello");
    const auto second = admin->waitForEvent("hub_incoming_message_hook");
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["completion_id"], 2);
    EXPECT_EQ(admin->request("POST", "hubs/hooks/hub_incoming_message_hook/2/resolve", json::object())["code"], 204);
    const auto message = admin->waitForEvent("hub_message");
    ASSERT_TRUE(message);
    EXPECT_EQ((*message)["data"]["text"], "hello");
    EXPECT_EQ((*message)["id"], opened["id"]);

    // The rejected message was never kept.
    const auto kept = admin->request("GET", path(opened, "messages/0"));
    for (const auto& entry : kept["data"]) {
        EXPECT_NE(entry.value("chat_message", json::object()).value("text", ""), "buy now");
    }
    const auto late = admin->request("POST", "hubs/hooks/hub_incoming_message_hook/1/resolve", json::object());
    EXPECT_EQ(late["code"], 404);
    EXPECT_EQ(late["error"]["message"], "No pending hook with ID 1 (did the hook time out?)");
}

TEST_F(HubApiTest, OutgoingMessagesPassTheHooksOfOtherSessions) {
    env.setSetting(WebServerSettings::OUTGOING_CHAT_MESSAGE_HOOK_TIMEOUT, 1);
    openHub();
    auto bob = bareClient("bob");
    EXPECT_EQ(admin->request("POST", "hubs/hooks/hub_outgoing_message_hook", {{"id", "guard"}, {"name", "Guard"}})["code"],
              204);
    // The core asks no session about its own messages, so another session posts.
    ApiSocket poster(env.openSocket(env.login("poster", "secret")["auth_token"]));

    std::thread rejecting([&] {
        const auto action = admin->waitForEvent("hub_outgoing_message_hook");
        ASSERT_TRUE(action);
        EXPECT_EQ((*action)["data"]["text"], "secret plans");
        EXPECT_EQ((*action)["data"]["hub_url"], hub->url());
        admin->request("POST",
                       "hubs/hooks/hub_outgoing_message_hook/" + std::to_string((*action)["completion_id"].get<int>()) +
                           "/reject",
                       {{"reject_id", "secret"}, {"message", "Not here"}});
    });
    EXPECT_EQ(poster.request("POST", "hubs/chat_message", {{"text", "secret plans"}})["data"]["sent"], 0);
    rejecting.join();

    // Nobody answers: the message goes after the time-out, which is logged.
    EXPECT_EQ(poster.request("POST", "hubs/chat_message", {{"text", "plain words"}})["data"]["sent"], 1);
    EXPECT_TRUE(log.waitForText("Action hub_outgoing_message_hook timed out for subscriber admin\n"));
    EXPECT_EQ(bob->waitForLine("BMSG ").value_or(""), "BMSG " + ownSid() + " plain\\swords");
}

TEST_F(HubApiTest, TheHubUserViewShowsOperatorsFirstInNaturalNickOrder) {
    UhubProcess::Options withOperator;
    withOperator.operators = {{"zed", "secret"}};
    hub.emplace(withOperator);
    const auto opened = openHub();
    ScriptedAdcClient zed(hub->getPort(), false);
    zed.login("zed", "secret");
    ASSERT_TRUE(zed.waitForScript()) << zed.failure();
    auto ten = bareClient("user10");
    auto nine = bareClient("User9");
    ASSERT_TRUE(vesk::test::eventually(
        [&] { return admin->request("GET", path(opened, "counts"))["data"]["user_count"] == 4; }));

    EXPECT_EQ(openUserView(opened), json({"zed", "torvane", "User9", "user10"}));
    EXPECT_EQ(listedNicks(opened), 4U);
}

TEST_F(HubApiTest, HiddenUsersAreAnnouncedButNeverShown) {
    // uhub relays no hidden users, so a scripted hub lists them.
    vesk::test::ScriptedAdcHub scripted;
    vesk::test::ScriptedAdcHub::Login login;
    const auto user = [](const std::string& sid, const std::string& nick, const std::string& more) {
        return "BINF " + sid + " ID" + vesk::CID::generate().toBase32() + " NI" + nick + " SUTCP4 I4127.0.0.5" + more +
               "\n";
    };
    login.usersBefore = user("AAAC", "ann", "") + user("AAAD", "shade", " HI1") + user("AAAE", "ghost", " CT64") +
                        user("AAAF", "hubbot", " CT32");
    scripted.login(login);
    EXPECT_EQ(admin->request("POST", "hubs/listeners/hub_created")["code"], 204);
    EXPECT_EQ(admin->request("POST", "hubs/listeners/hub_updated")["code"], 204);
    EXPECT_EQ(admin->request("POST", "hubs/listeners/hub_user_connected")["code"], 204);
    const auto opened = openHub(scripted.url());

    // The user events carry every user, the hidden ones flagged.
    std::map<std::string, json> announced;
    for (const auto& event : admin->takeEvents()) {
        if (event.value("event", "") == "hub_user_connected") {
            announced[event["data"]["nick"]] = event["data"]["flags"];
        }
    }
    for (const auto* nick : {"shade", "ghost"}) {
        ASSERT_TRUE(announced.count(nick)) << nick;
        EXPECT_NE(std::find(announced[nick].begin(), announced[nick].end(), "hidden"), announced[nick].end()) << nick;
    }

    EXPECT_EQ(openUserView(opened), json({"ann", "torvane"}));
    EXPECT_EQ(listedNicks(opened), 2U);
    EXPECT_EQ(admin->request("GET", path(opened, "counts"))["data"]["user_count"], 2);
    // A single user is found even when hidden.
    EXPECT_EQ(admin->request("GET", path(opened, "users/" + std::to_string(vesk::AdcCommand::toSID("AAAE"))))["data"]["nick"],
              "ghost");
}

TEST_F(HubApiTest, ARedirectKeepsTheHubItsIdWhileHandlersReadItsClient) {
    vesk::test::ScriptedAdcHub first;
    redirectAtFirstMessage(first);
    EXPECT_EQ(admin->request("POST", "hubs/listeners/hub_created")["code"], 204);
    const auto opened = openHub(first.url());
    const auto& id = opened["id"];

    EXPECT_EQ(admin->request("POST", path(opened, "chat_message"), {{"text", "leaving?"}})["code"], 204);
    const auto asked = waitForConnectState("redirect", id);
    ASSERT_TRUE(asked) << first.failure();
    EXPECT_EQ((*asked)["data"]["connect_state"]["data"]["hub_url"], hub->url());

    // Handlers read the hub's client on other threads while the redirect replaces it.
    std::atomic<bool> reading{true};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (reading) {
            const auto counts = env.http("GET", path(opened, "counts"), nullptr, env.bearer(adminToken));
            EXPECT_EQ(counts.status, 200);
            ++reads;
        }
    });
    ASSERT_TRUE(vesk::test::eventually([&] { return reads >= 3; }));
    EXPECT_EQ(admin->request("POST", path(opened, "redirect"))["code"], 204);
    const auto readsAtRedirect = reads.load();
    EXPECT_TRUE(vesk::test::eventually([&] { return reads >= readsAtRedirect + 3; }));
    reading = false;
    reader.join();

    const auto moved = admin->request("GET", "hubs/" + std::to_string(id.get<uint32_t>()));
    EXPECT_EQ(moved["data"]["hub_url"], hub->url());
    EXPECT_EQ(moved["data"]["id"], id);
    EXPECT_EQ(admin->request("GET", "hubs")["data"].size(), 1U);

    // The followed hub is joined, and the new connection's events carry the same id.
    EXPECT_TRUE(waitForConnectState("connected", id)) << hub->log();
}

// The users of the hub left behind go with it: the view shows the followed hub's users only.
TEST_F(HubApiTest, ARedirectedHubsUserViewShowsOnlyTheFollowedHubsUsers) {
    vesk::test::ScriptedAdcHub first;
    vesk::test::ScriptedAdcHub::Login login;
    login.usersBefore = "BINF AAAC ID" + vesk::CID::generate().toBase32() + " NIann SUTCP4 I4127.0.0.5\n";
    vesk::SettingsManager::getInstance()->setBool(vesk::SettingsManager::AutoFollow, false);
    first.login(login).expectPrefix("BMSG AAAB ").send("IQUI AAAB RD" + hub->url());
    EXPECT_EQ(admin->request("POST", "hubs/listeners/hub_created")["code"], 204);
    EXPECT_EQ(admin->request("POST", "hubs/listeners/hub_updated")["code"], 204);
    const auto opened = openHub(first.url());
    ASSERT_EQ(openUserView(opened), json({"ann", "torvane"}));

    EXPECT_EQ(admin->request("POST", path(opened, "chat_message"), {{"text", "leaving?"}})["code"], 204);
    ASSERT_TRUE(waitForConnectState("redirect", opened["id"])) << first.failure();
    // The old connection's end is held until the module has moved on, so the module never hears it.
    std::promise<void> release;
    const auto released = release.get_future().share();
    vesk::ClientManager::getInstance()->findClient(first.url())->callAsync([released] { released.wait(); });
    EXPECT_EQ(admin->request("POST", path(opened, "redirect"))["code"], 204);
    release.set_value();
    ASSERT_TRUE(waitForConnectState("connected", opened["id"])) << hub->log();

    json items;
    EXPECT_TRUE(vesk::test::eventually([&] {
        items = admin->request("GET", path(opened, "hub_user_view/items/0/100"))["data"];
        return items.size() == 1 && items[0]["nick"] == "torvane" && items[0]["hub_url"] == hub->url();
    })) << items.dump();
}

// A hub that follows a redirect announces it on its socket thread while its module may be removed
// on another: the module must leave the successor that the announcement moved it to as well.
TEST_F(HubApiTest, AHubRemovedWhileItsRedirectIsAnnouncedLeavesTheSuccessor) {
    vesk::test::ScriptedAdcHub first;
    redirectAtFirstMessage(first);
    auto& hubs = hubModule(env.users().findSessionByToken(adminToken));
    auto* registry = vesk::ClientManager::getInstance();

    RedirectGate gate;
    vesk::ClientPtr client;
    {
        // The hub's module joins the client on a task thread, after the gate.
        test::TaskPoolHold hold(env.server());
        client = registry->createClient(first.url());
        ASSERT_TRUE(client);
        client->addListener(&gate);
    }
    const auto id = client->getClientId();
    ASSERT_TRUE(vesk::test::eventually([&] { return hubs.findSubModule(id) != nullptr; }));
    client->connect();
    ASSERT_TRUE(waitForConnectState("connected", id)) << first.failure();
    EXPECT_EQ(admin->request("POST", "hubs/" + std::to_string(id) + "/chat_message", {{"text", "leaving?"}})["code"], 204);
    ASSERT_TRUE(waitForConnectState("redirect", id)) << first.failure();

    std::thread redirecting([&client] { client->doRedirect(); });
    gate.entered.get_future().wait();
    std::thread removing([&hubs, id] { hubs.removeSubModule(id); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    gate.release.set_value();
    redirecting.join();
    removing.join();
    client->removeListener(&gate);

    // The successor joins its hub, and every event of its login finds no module.
    const auto successor = registry->findClient(hub->url());
    ASSERT_TRUE(successor);
    EXPECT_TRUE(vesk::test::eventually([&] { return successor->isConnected(); })) << hub->log();
    registry->removeClient(successor);
    EXPECT_FALSE(hubs.findSubModule(id));
}

// The module hears of a new hub on a task thread; by then the hub may have followed a redirect, and
// the module must show and follow the client that now carries the hub's id.
TEST_F(HubApiTest, AHubRedirectedBeforeItsModuleIsAddedIsShownByItsSuccessor) {
    vesk::test::ScriptedAdcHub first;
    redirectAtFirstMessage(first);
    auto& hubs = hubModule(env.users().findSessionByToken(adminToken));
    auto* registry = vesk::ClientManager::getInstance();

    uint32_t id = 0;
    {
        test::TaskPoolHold hold(env.server());
        const auto client = registry->createClient(first.url());
        ASSERT_TRUE(client);
        id = client->getClientId();
        client->connect();
        // Chat is refused until the login is complete, not merely once the socket is up.
        ASSERT_TRUE(vesk::test::eventually([&] { return client->getConnectState() == vesk::Client::STATE_NORMAL; }))
            << first.failure();
        std::string error;
        ASSERT_TRUE(client->sendMessageHooked(vesk::OutgoingChatMessage("leaving?", nullptr, "", false), error)) << error;
        ASSERT_TRUE(vesk::test::eventually([&] { return !client->getRedirectUrl().empty(); })) << first.failure();
        client->doRedirect();
        ASSERT_NE(registry->findClient(id), client);
    }
    ASSERT_TRUE(vesk::test::eventually([&] { return hubs.findSubModule(id) != nullptr; }));
    EXPECT_TRUE(hubs.findSubModule(id)->getClient() == registry->findClient(id));
    json shown;
    EXPECT_TRUE(vesk::test::eventually([&] {
        shown = admin->request("GET", "hubs/" + std::to_string(id));
        return shown["data"]["connect_state"]["id"] == "connected";
    })) << shown.dump() << hub->log();
    EXPECT_EQ(shown["data"]["hub_url"], hub->url()) << shown.dump();
}

// The module may find the client that a redirect replaces just before the registry replaces it,
// and then listen to it only after its announcement went unheard: it must follow the successor.
TEST_F(HubApiTest, AModuleMadeForAClientThatARedirectReplacedFollowsTheSuccessor) {
    vesk::test::ScriptedAdcHub first;
    redirectAtFirstMessage(first);
    auto& hubs = hubModule(env.users().findSessionByToken(adminToken));
    auto* registry = vesk::ClientManager::getInstance();
    // The module that heard the announcement goes; one made from the old client alone comes.
    vesk::ClientPtr replaced;
    ASSERT_NO_FATAL_FAILURE(redirectUnheard(hubs, first, replaced));
    const auto id = replaced->getClientId();
    ASSERT_NE(registry->findClient(id), replaced);

    ASSERT_TRUE(hubs.addSubModule(id, std::make_shared<HubInfo>(&hubs, replaced)));
    EXPECT_TRUE(hubs.findSubModule(id)->getClient() == registry->findClient(id));
    EXPECT_TRUE(waitForConnectState("connected", id)) << hub->log();
    EXPECT_EQ(admin->request("GET", "hubs/" + std::to_string(id))["data"]["hub_url"], hub->url());
}

TEST_F(HubApiTest, ADeferredChatMessageIsAnsweredWhenItsHubOrSessionWent) {
    const auto opened = openHub();
    const auto session = env.users().findSessionByToken(adminToken);
    ASSERT_TRUE(session);
    {
        test::TaskPoolHold hold(env.server());
        auto answer = test::postDeferred(session, "hubs", std::to_string(opened["id"].get<uint32_t>()) + "/chat_message",
                                   {{"text", "too late"}});
        hubModule(session).removeSubModule(opened["id"].get<uint32_t>());
        hold.releaseAll();
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(answer.get().status, DeferredAnswer::DROPPED_STATUS);
    }
    {
        test::TaskPoolHold hold(env.server());
        auto answer = test::postDeferred(session, "hubs", "chat_message", {{"text", "nobody left"}});
        env.users().logoutSession(session);
        hold.releaseAll();
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(answer.get().status, DeferredAnswer::DROPPED_STATUS);
    }
}

TEST_F(HubApiTest, HubsComeAndGoInTheOrderOfTheRegistry) {
    EXPECT_EQ(admin->request("POST", "hubs/listeners/hub_created")["code"], 204);
    EXPECT_EQ(admin->request("POST", "hubs/listeners/hub_removed")["code"], 204);
    auto* registry = vesk::ClientManager::getInstance();
    constexpr int hubs = 40;
    for (int i = 0; i < hubs; ++i) {
        // Never connected: only the registry's announcements matter here.
        const auto client = registry->createClient("adc://127.0.0.2:" + std::to_string(1000 + i));
        ASSERT_TRUE(client);
        registry->removeClient(client);
    }

    std::map<uint32_t, std::vector<std::string>> announced;
    for (int i = 0; i < 2 * hubs; ++i) {
        const auto event = admin->waitFor([](const json& event) { return event.contains("event"); });
        ASSERT_TRUE(event);
        announced[(*event)["data"]["id"].get<uint32_t>()].push_back((*event)["event"]);
    }
    ASSERT_EQ(announced.size(), static_cast<size_t>(hubs));
    for (const auto& [id, events] : announced) {
        EXPECT_EQ(events, (std::vector<std::string>{"hub_created", "hub_removed"})) << id;
    }
    EXPECT_EQ(admin->request("GET", "hubs")["data"], json::array());
}

// A hub removed between the module's listing of the hubs at its start and the storing of that hub's
// entry must not stay listed.
TEST_F(HubApiTest, HubsRemovedWhileAModuleStartsAreNotKept) {
    auto* registry = vesk::ClientManager::getInstance();
    std::vector<vesk::ClientPtr> clients;
    for (int i = 0; i < 300; ++i) {
        // Never connected: only the registry's announcements matter here.
        clients.push_back(registry->createClient("adc://127.0.0.2:" + std::to_string(2000 + i)));
        ASSERT_TRUE(clients.back());
    }
    // A session of its own, whose hub module starts now.
    const auto session = env.users().findSessionByToken(env.login("admin", "secret")["auth_token"]);
    ASSERT_TRUE(session);
    const auto listed = registry->getClients();
    // Removed one by one during the start, in the order of the module's listing, so that some go
    // after it was taken and before their entry is stored.
    auto* module = test::ApiTestEnvironment::moduleStartedDuring(session, "hubs", [&] {
        for (const auto& client : listed) {
            registry->removeClient(client);
        }
    });
    ASSERT_TRUE(registry->getClients().empty());
    // The removals reach the module through its tasks.
    EXPECT_TRUE(vesk::test::eventually(
        [&] { return test::ApiTestEnvironment::route(*module, session, "GET", "").body == json::array(); }));
    EXPECT_EQ(test::ApiTestEnvironment::route(*module, session, "GET", "").body, json::array());
}

TEST_F(HubApiTest, RemovingAHubNeedsTheEditPermission) {
    const auto opened = openHub();
    ApiSocket poster(env.openSocket(env.login("poster", "secret")["auth_token"]));
    const auto hubPath = "hubs/" + std::to_string(opened["id"].get<uint32_t>());
    EXPECT_EQ(poster.request("GET", hubPath)["data"]["id"], opened["id"]);
    EXPECT_EQ(poster.request("DELETE", hubPath)["code"], 403);
    // The id is read as a number; the answer repeats the token as written.
    EXPECT_EQ(poster.request("GET", "hubs/000" + std::to_string(opened["id"].get<uint32_t>()))["data"]["id"],
              opened["id"]);
    EXPECT_EQ(poster.request("GET", "hubs/0099")["error"]["message"], "Entity 0099 was not found");
    EXPECT_EQ(poster.request("GET", "hubs/99999999999")["error"]["message"], "Entity 99999999999 was not found");
    EXPECT_EQ(admin->request("GET", "hubs")["data"].size(), 1U);
}

// A hub that is no favourite keeps its switches only in its client: a later reload of its settings,
// which every change of our own information brings, must not take them back to the global ones.
TEST_F(HubApiTest, AHubsSwitchOutlivesAReloadOfItsSettings) {
    const auto opened = openHub();
    const auto hubPath = "hubs/" + std::to_string(opened["id"].get<uint32_t>());
    const auto globalShowJoins = vesk::SettingsManager::getInstance()->getBool(vesk::SettingsManager::ShowJoins);
    ASSERT_EQ(admin->request("PATCH", hubPath, {{"show_joins", !globalShowJoins}})["code"], 204);

    const auto client = vesk::ClientManager::getInstance()->findClient(hub->url());
    client->info();
    // The reload runs on the hub's socket thread, in the order of its queued calls.
    std::promise<void> reloaded;
    client->callAsync([&reloaded] { reloaded.set_value(); });
    ASSERT_EQ(reloaded.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(admin->request("GET", hubPath)["data"]["settings"]["show_joins"], !globalShowJoins);
}

// The counts stay the same, but a socket that takes the session over has never heard them.
TEST_F(HubApiTest, ASocketThatTakesTheSessionOverHearsTheCountsOnce) {
    const auto opened = openHub();
    EXPECT_EQ(admin->request("POST", "hubs/listeners/hub_counts_updated")["code"], 204);
    ASSERT_TRUE(admin->waitForEvent("hub_counts_updated"));

    admin.emplace(env.openSocket(adminToken));
    EXPECT_EQ(admin->request("POST", "hubs/listeners/hub_counts_updated")["code"], 204);
    const auto counts = admin->waitForEvent("hub_counts_updated");
    ASSERT_TRUE(counts);
    EXPECT_EQ((*counts)["id"], opened["id"]);
    EXPECT_EQ((*counts)["data"]["user_count"], 1);
    EXPECT_EQ(admin->request("GET", path(opened, "counts"))["data"], (*counts)["data"]);
}

TEST_F(HubApiTest, TheHubsRoutesReadAndChangeOneHub) {
    const auto opened = openHub();
    const auto& id = opened["id"];
    const auto hubPath = "hubs/" + std::to_string(id.get<uint32_t>());
    auto bob = bareClient("bob");
    ASSERT_TRUE(vesk::test::eventually(
        [&] { return admin->request("GET", path(opened, "counts"))["data"]["user_count"] == 2; }));

    // Known members are set one by one; others are ignored.
    EXPECT_EQ(admin->request("PATCH", hubPath, {{"show_joins", true}, {"unknown", 1}})["code"], 204);
    const auto changed = admin->waitFor([&id](const json& event) {
        return event.value("event", "") == "hub_updated" && event["id"] == id &&
               event["data"].value("settings", json::object()).value("show_joins", json()) == true;
    });
    ASSERT_TRUE(changed);
    EXPECT_EQ((*changed)["data"].size(), 1U);
    const auto refused = admin->request("PATCH", hubPath, {{"show_joins", "yes"}});
    EXPECT_EQ(refused["code"], 422);
    EXPECT_EQ(refused["error"]["field"], "show_joins");
    // A body refused at a later member sets none of the earlier ones.
    const auto refusedLate = admin->request("PATCH", hubPath, {{"show_joins", false}, {"use_main_chat_notify", "yes"}});
    EXPECT_EQ(refusedLate["code"], 422);
    EXPECT_EQ(refusedLate["error"]["field"], "use_main_chat_notify");
    EXPECT_EQ(admin->request("GET", hubPath)["data"]["settings"]["show_joins"], true);
    EXPECT_EQ(admin->request("PATCH", hubPath, "not an object")["code"], 204);
    EXPECT_EQ(admin->request("POST", path(opened, "password"), {{"password", ""}})["code"], 422);
    // Nothing to follow.
    EXPECT_EQ(admin->request("POST", path(opened, "redirect"))["code"], 204);

    EXPECT_EQ(admin->request("GET", path(opened, "users/1/10"))["data"].size(), 1U);
    for (const auto* range : {"users/2/10", "users/1/0"}) {
        EXPECT_EQ(admin->request("GET", path(opened, range))["error"]["message"], "Invalid range") << range;
    }
    EXPECT_EQ(admin->request("GET", path(opened, "users/" + bob->getCid()))["data"]["nick"], "bob");
    EXPECT_EQ(admin->request("GET", path(opened, "users/9999"))["error"]["message"], "User 9999 was not found");
    EXPECT_EQ(admin->request("GET", path(opened, "users/" + vesk::CID::generate().toBase32()))["error"]["message"],
              "User not found");

    EXPECT_EQ(admin->request("POST", "hubs/listeners/hub_counts_updated")["code"], 204);
    const auto counts = admin->waitForEvent("hub_counts_updated");
    ASSERT_TRUE(counts);
    EXPECT_EQ((*counts)["id"], id);
    EXPECT_EQ((*counts)["data"]["user_count"], 2);

    // A user the registry still knows, but who left this hub.
    const auto bobCid = bob->getCid();
    bob.reset();
    ASSERT_TRUE(vesk::test::eventually(
        [&] { return admin->request("GET", path(opened, "counts"))["data"]["user_count"] == 1; }));
    const auto gone = admin->request("GET", path(opened, "users/" + bobCid));
    EXPECT_EQ(gone["code"], 404);
    EXPECT_EQ(gone["error"]["message"], "User was not found");
}

// A user hidden when he joins between the making of a hub's module and its start is announced to
// nobody; once the hub shows him he must still enter the user view.
TEST_F(HubApiTest, AUserHiddenWhileAHubsModuleStartsJoinsTheViewOnceShown) {
    vesk::test::ScriptedAdcHub scripted;
    scripted.login()
        .expectPrefix("BMSG AAAB ")
        .send("BINF AAAC ID" + vesk::CID::generate().toBase32() + " NIshade SUTCP4 I4127.0.0.5 HI1")
        .expectPrefix("BMSG AAAB ")
        .send("BINF AAAC HI");
    EXPECT_EQ(admin->request("POST", "hubs/listeners/hub_created")["code"], 204);
    EXPECT_EQ(admin->request("POST", "hubs/listeners/hub_updated")["code"], 204);
    const auto opened = openHub(scripted.url());
    const auto id = opened["id"].get<uint32_t>();
    auto& hubs = hubModule(env.users().findSessionByToken(adminToken));
    const auto client = vesk::ClientManager::getInstance()->findClient(id);
    ASSERT_TRUE(client);

    hubs.removeSubModule(id);
    const auto module = std::make_shared<HubInfo>(&hubs, client);
    std::string error;
    ASSERT_TRUE(client->sendMessageHooked(vesk::OutgoingChatMessage("hide", nullptr, "", false), error)) << error;
    ASSERT_TRUE(vesk::test::eventually([&] { return client->findUser(vesk::AdcCommand::toSID("AAAC")) != nullptr; }))
        << scripted.failure();
    ASSERT_TRUE(hubs.addSubModule(id, module));
    ASSERT_EQ(openUserView(opened), json({"torvane"}));

    ASSERT_TRUE(client->sendMessageHooked(vesk::OutgoingChatMessage("show", nullptr, "", false), error)) << error;
    ASSERT_TRUE(vesk::test::eventually([&] { return client->getUserCount() == 2; })) << scripted.failure();
    json items;
    EXPECT_TRUE(vesk::test::eventually([&] {
        items = admin->request("GET", path(opened, "hub_user_view/items/0/100"))["data"];
        return items.size() == 2;
    })) << items.dump() << scripted.failure();
}

// The same for a module made from a client that a redirect replaced: the successor it follows at its
// start may list hidden users already.
TEST_F(HubApiTest, AUserHiddenOnTheSuccessorOfARedirectBeforeItsModuleStartsJoinsTheViewOnceShown) {
    vesk::test::ScriptedAdcHub successor;
    vesk::test::ScriptedAdcHub::Login hidden;
    hidden.usersBefore =
        "BINF AAAC ID" + vesk::CID::generate().toBase32() + " NIshade SUTCP4 I4127.0.0.5 HI1\n";
    successor.login(hidden).expectPrefix("BMSG AAAB ").send("BINF AAAC HI");
    vesk::test::ScriptedAdcHub first;
    redirectAtFirstMessage(first, successor.url());
    auto& hubs = hubModule(env.users().findSessionByToken(adminToken));
    vesk::ClientPtr replaced;
    ASSERT_NO_FATAL_FAILURE(redirectUnheard(hubs, first, replaced));
    const auto id = replaced->getClientId();
    const auto followed = vesk::ClientManager::getInstance()->findClient(id);
    ASSERT_TRUE(followed && followed != replaced);
    ASSERT_TRUE(vesk::test::eventually([&] { return followed->getConnectState() == vesk::Client::STATE_NORMAL; }))
        << successor.failure();
    ASSERT_TRUE(followed->findUser(vesk::AdcCommand::toSID("AAAC")));

    ASSERT_TRUE(hubs.addSubModule(id, std::make_shared<HubInfo>(&hubs, replaced)));
    const json opened = {{"id", id}};
    ASSERT_EQ(openUserView(opened), json({"torvane"}));
    std::string error;
    ASSERT_TRUE(followed->sendMessageHooked(vesk::OutgoingChatMessage("show", nullptr, "", false), error)) << error;
    ASSERT_TRUE(vesk::test::eventually([&] { return followed->getUserCount() == 2; })) << successor.failure();
    json items;
    EXPECT_TRUE(vesk::test::eventually([&] {
        items = admin->request("GET", path(opened, "hub_user_view/items/0/100"))["data"];
        return items.size() == 2;
    })) << items.dump();
}

} // namespace
