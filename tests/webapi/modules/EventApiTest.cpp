#include "webapi/api/ApiSocket.h"
#include "webapi/api/ApiTestEnvironment.h"

#include "api/Session.h"
#include "server/ServerLog.h"
#include "server/WebSocket.h"

#include "support/LogRecorder.h"

#include <torvane/LogManager.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace webserver;
using nlohmann::json;
using vesk::LogManager;
using vesk::LogMessage;

namespace {

class EventApiTest : public ::testing::Test {
protected:
    // By default one task thread, so that a task posted after the relayed messages runs last.
    explicit EventApiTest(int serverThreads = 1) {
        env.stop();
        env.setSetting(WebServerSettings::SERVER_THREADS, serverThreads);
        EXPECT_TRUE(env.start());
        env.addUser("admin", "secret");
        env.addUser("viewer", "secret", {"events_view"});
        adminInfo = env.login("admin", "secret");
        admin = test::ApiTestEnvironment::bearer(adminInfo["auth_token"]);
        viewer = test::ApiTestEnvironment::bearer(env.login("viewer", "secret")["auth_token"]);
        log().clearMessages();
    }

    static LogManager& log() { return *LogManager::getInstance(); }

    static void post(const std::vector<std::string>& texts, LogMessage::Severity severity = LogMessage::SEV_INFO) {
        for (const auto& text : texts) {
            log().postMessage(text, severity, "test");
        }
    }

    test::ApiTestEnvironment::Answer call(const std::string& method, const std::string& path,
                                          const json& body = nullptr) {
        return env.http(method, "events" + path, body, admin);
    }

    std::vector<std::string> texts(const std::string& count) {
        const auto answer = call("GET", "/" + count);
        EXPECT_EQ(answer.status, 200) << answer.body.dump();
        std::vector<std::string> result;
        for (const auto& message : answer.body) {
            result.push_back(message["text"]);
        }
        return result;
    }

    // The admin session's socket, subscribed to the given events. The server logs every connection
    // (as notifications, which the event log relays too), so the tests open their sockets first,
    // then drop what the openings sent, and after that speak over the sockets only. An HTTP
    // connection's last line can still come late, and its counts look like any other: a socket that
    // wants the counts takes the messages too, so that the server's lines can be told apart.
    void subscribe(std::vector<std::string> events) {
        socket.emplace(env.openSocket(adminInfo["auth_token"]));
        const auto has = [&events](const char* name) {
            return std::find(events.begin(), events.end(), name) != events.end();
        };
        messagesOnlyToFilter = has("event_counts") && !has("event_message");
        if (messagesOnlyToFilter) {
            events.emplace_back("event_message");
        }
        for (const auto& event : events) {
            EXPECT_EQ(request("POST", "events/listeners/" + event)["code"], 204);
        }
    }

    json request(const std::string& method, const std::string& path, const json& data = nullptr) {
        return socket->request(method, path, data);
    }

    // The relaying tasks posted before have run once a task posted now has.
    void awaitRelays() {
        auto ran = std::make_shared<std::promise<void>>();
        env.server().postTask([ran] { ran->set_value(); });
        EXPECT_EQ(ran->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }

    // Every event sent so far, less the server's own lines with their counts.
    std::vector<json> takeEvents() {
        awaitRelays();
        request("GET", "events/counts");
        std::vector<json> kept;
        bool afterServerLine = false;
        for (auto& event : socket->takeEvents()) {
            const bool isMessage = event["event"] == "event_message";
            if (afterServerLine && event["event"] == "event_counts") {
                afterServerLine = false;
                continue;
            }
            afterServerLine = isMessage && event["data"]["label"] == ServerLog::label;
            if (!isMessage || !(afterServerLine || messagesOnlyToFilter)) {
                kept.push_back(std::move(event));
            }
        }
        return kept;
    }

    static json counts(int total, int verbose, int info, int warning, int error) {
        return {{"event", "event_counts"},
                {"data",
                 {{"total", total},
                  {"unread", {{"verbose", verbose}, {"info", info}, {"warning", warning}, {"error", error}}}}}};
    }

    test::ApiTestEnvironment env;
    json adminInfo;
    test::ApiTestEnvironment::Headers admin;
    test::ApiTestEnvironment::Headers viewer;
    std::optional<test::ApiSocket> socket;
    bool messagesOnlyToFilter = false;
};

TEST_F(EventApiTest, LatestMessagesOldestFirst) {
    EXPECT_EQ(call("GET", "/3").body, json::array());
    post({"one", "two", "three", "four", "five"});

    EXPECT_EQ(texts("0"), (std::vector<std::string>{"one", "two", "three", "four", "five"}));
    EXPECT_EQ(texts("3"), (std::vector<std::string>{"three", "four", "five"}));
    EXPECT_EQ(texts("5"), texts("0"));
    EXPECT_EQ(texts("10"), texts("0"));
    EXPECT_EQ(texts("2147483647"), texts("0"));

    const auto message = call("GET", "/1").body.at(0);
    EXPECT_EQ(message["text"], "five");
    EXPECT_EQ(message["label"], "test");
    EXPECT_EQ(message["severity"], "info");
    EXPECT_EQ(message["type"], "system");
    EXPECT_EQ(message["is_read"], false);
    EXPECT_EQ(message["highlights"], json::array());
    EXPECT_TRUE(message["id"].is_number_unsigned());
    EXPECT_TRUE(message["time"].is_number_integer());
    EXPECT_EQ(message.size(), 8u);
}

TEST_F(EventApiTest, CountsBeyondTheIntegerRangeAreRefused) {
    post({"one"});
    for (const auto* count : {"2147483648", "99999999999999999999"}) {
        const auto answer = call("GET", std::string("/") + count);
        EXPECT_EQ(answer.status, 400) << count;
        EXPECT_EQ(answer.body["message"], "Invalid number URL parameter") << count;
    }
    EXPECT_EQ(call("GET", "/-1").status, 400);
}

TEST_F(EventApiTest, CountsReadAndClear) {
    post({"v"}, LogMessage::SEV_VERBOSE);
    post({"i1", "i2"}, LogMessage::SEV_INFO);
    post({"w"}, LogMessage::SEV_WARNING);
    post({"e"}, LogMessage::SEV_ERROR);
    post({"n"}, LogMessage::SEV_NOTIFY);
    EXPECT_EQ(call("GET", "/counts").body, counts(5, 1, 2, 1, 1)["data"]);

    subscribe({"event_counts"});
    takeEvents();

    EXPECT_EQ(request("POST", "events/read")["code"], 204);
    EXPECT_EQ(takeEvents(), (std::vector<json>{counts(5, 0, 0, 0, 0)}));
    EXPECT_EQ(request("GET", "events/0")["data"][0]["is_read"], true);

    // Nothing unread any more: no event.
    EXPECT_EQ(request("POST", "events/read")["code"], 204);
    EXPECT_EQ(takeEvents(), std::vector<json>{});

    EXPECT_EQ(request("DELETE", "events")["code"], 204);
    EXPECT_EQ(takeEvents(), (std::vector<json>{counts(0, 0, 0, 0, 0)}));
    EXPECT_EQ(request("GET", "events/0")["data"], json::array());

    // An empty log: no event either.
    EXPECT_EQ(request("DELETE", "events")["code"], 204);
    EXPECT_EQ(takeEvents(), std::vector<json>{});
}

TEST_F(EventApiTest, PostedMessagesReachSubscribersWithTheirCounts) {
    auto viewerSocket = env.openSocket(env.login("viewer", "secret")["auth_token"]);
    EXPECT_EQ(test::ApiTestEnvironment::ask(*viewerSocket, "POST", "events/listeners/event_counts")["code"], 204);
    subscribe({"event_message", "event_counts"});
    takeEvents();

    EXPECT_EQ(request("POST", "events", {{"text", "hello"}, {"severity", "warning"}})["code"], 204);
    auto sent = takeEvents();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["event"], "event_message");
    EXPECT_EQ(sent[0]["data"]["text"], "hello");
    EXPECT_EQ(sent[0]["data"]["severity"], "warning");
    // The label is the posting session's web user.
    EXPECT_EQ(sent[0]["data"]["label"], "admin");
    EXPECT_EQ(sent[1], counts(1, 0, 0, 1, 0));

    // A session subscribed only to the counts gets them for a message posted by another client.
    json viewerEvent;
    do {
        viewerEvent = test::ApiTestEnvironment::readJson(*viewerSocket);
    } while (viewerEvent != counts(1, 0, 0, 1, 0) && !viewerEvent.is_null());
    EXPECT_EQ(viewerEvent, counts(1, 0, 0, 1, 0));

    // A notification is delivered but not kept.
    EXPECT_EQ(request("POST", "events", {{"text", "just so you know"}, {"severity", "notify"}})["code"], 204);
    sent = takeEvents();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["data"]["severity"], "notify");
    EXPECT_EQ(sent[1], counts(1, 0, 0, 1, 0));
    const auto kept = request("GET", "events/0")["data"];
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]["text"], "hello");

    // A message of the core reaches the subscribers too.
    post({"from the core"});
    sent = takeEvents();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["data"]["label"], "test");
    EXPECT_EQ(sent[1], counts(2, 0, 1, 1, 0));
}

// Four server threads give two task threads, on which the relays of two messages could overtake
// each other.
class EventApiTaskThreadsTest : public EventApiTest {
protected:
    EventApiTaskThreadsTest() : EventApiTest(4) {}
};

TEST_F(EventApiTaskThreadsTest, MessagesAreRelayedInTheOrderTheyWereLogged) {
    subscribe({"event_message"});
    std::vector<std::string> logged;
    for (int i = 0; i < 500; ++i) {
        logged.push_back("burst " + std::to_string(i));
    }
    post(logged);

    // The socket's opening is relayed too; only the burst counts.
    std::vector<std::string> relayed;
    while (relayed.size() < logged.size()) {
        const auto event = socket->waitFor([](const json& e) {
            return e.value("event", "") == "event_message" &&
                   e["data"]["text"].get<std::string>().compare(0, 6, "burst ") == 0;
        });
        if (!event) {
            break;
        }
        relayed.push_back((*event)["data"]["text"]);
    }
    EXPECT_EQ(relayed, logged);
}

TEST_F(EventApiTest, UnsubscribedModulesSendNothing) {
    subscribe({});
    takeEvents();
    post({"one"});
    EXPECT_EQ(request("POST", "events/read")["code"], 204);
    EXPECT_EQ(request("DELETE", "events")["code"], 204);
    EXPECT_EQ(takeEvents(), std::vector<json>{});
}

TEST_F(EventApiTest, PostedMessageErrors) {
    const struct {
        json body;
        int status;
        std::string message;
    } cases[] = {
        {nullptr, 422, "JSON null"},
        {{{"severity", "info"}}, 422, "Field missing"},
        {{{"text", ""}, {"severity", "info"}}, 422, "Field can't be empty"},
        {{{"text", "t"}, {"severity", nullptr}}, 422, "Field can't be null"},
        {{{"text", "t"}}, 422, "Field missing"},
        {{{"text", "t"}, {"severity", "loud"}}, 400, "Invalid severity: loud"},
        {{{"text", "t"}, {"severity", "Info"}}, 400, "Invalid severity: Info"},
    };
    for (const auto& c : cases) {
        const auto answer = call("POST", "", c.body);
        EXPECT_EQ(answer.status, c.status) << c.body.dump();
        EXPECT_EQ(answer.body["message"], c.message) << c.body.dump();
    }
    EXPECT_EQ(call("GET", "/0").body, json::array());
}

TEST_F(EventApiTest, ReadingAndChangingNeedTheirPermissions) {
    post({"one"});
    EXPECT_EQ(env.http("GET", "events/0", nullptr, viewer).status, 200);
    EXPECT_EQ(env.http("POST", "events/read", nullptr, viewer).status, 204);

    for (const auto& [method, body] : {std::pair<std::string, json>{"DELETE", nullptr},
                                       {"POST", {{"text", "t"}, {"severity", "info"}}}}) {
        const auto denied = env.http(method, "events", body, viewer);
        EXPECT_EQ(denied.status, 403) << method;
        EXPECT_EQ(denied.body["message"], "The permission events_edit is required for accessing this method");
    }
    EXPECT_EQ(texts("0"), (std::vector<std::string>{"one"}));

    env.addUser("nobody", "secret", {"settings_view"});
    const auto nobody = test::ApiTestEnvironment::bearer(env.login("nobody", "secret")["auth_token"]);
    for (const auto& [method, path] : {std::pair<std::string, std::string>{"GET", "events/0"},
                                       {"GET", "events/counts"},
                                       {"POST", "events/read"},
                                       {"POST", "events/listeners/event_counts"}}) {
        const auto denied = env.http(method, path, nullptr, nobody);
        EXPECT_EQ(denied.status, 403) << path;
        EXPECT_EQ(denied.body["message"], "The permission events_view is required for accessing this method");
    }
}

// A socket that the server is closing refuses every send until its peer answers the close, and
// each refusal is a log line, which the event log relays to that socket too.
TEST_F(EventApiTest, ASubscriberWhoseSocketIsClosingDoesNotFloodTheLog) {
    subscribe({"event_message"});
    takeEvents();
    const auto session = env.users().findSessionByToken(adminInfo["auth_token"]);
    ASSERT_TRUE(session);
    // The test reads nothing from the socket any more, so the close is never answered.
    env.server().findSocketBySession(session->getId())->close(1001, "Closing");

    vesk::test::LogRecorder recorder;
    log().addListener(&recorder);
    post({"one"});
    awaitRelays();
    // Each round of the loop takes well under a millisecond.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    log().removeListener(&recorder);

    size_t refusals = 0;
    for (const auto& message : recorder.received()) {
        refusals += message->getText().find("Failed to send data") != std::string::npos;
    }
    EXPECT_LE(refusals, 1u);
}

} // namespace
