/*
 * Drives the system routes of a running web server over HTTP and WebSocket and checks the answers,
 * the away events and the delayed restart and shut-down. The fixture logs in an admin and a viewer
 * with a single permission, keeps their headers for the requests and listens for the server's
 * stops and starts. Delays run on a test clock, so a test asks for an action, waits until that
 * action's thread waits on the clock, and only then moves the time. What follows happens on
 * another thread, so its effects are polled for with eventually.
 */
#include "webapi/api/ApiTestEnvironment.h"

#include "modules/SystemActionThread.h"

#include "support/Eventually.h"
#include "support/LoopbackListener.h"
#include "support/ScopedInstances.h"
#include "support/TestTimerClock.h"

#include <torvane/ActivityManager.h>
#include <torvane/TimerManager.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

using namespace webserver;
using namespace std::chrono_literals;
using nlohmann::json;
using vesk::test::eventually;
using vesk::test::WebSocketTestClient;

namespace {

// Counts the server's stops and starts, in the order they happen.
class LifeCycleRecorder : public WebServerManagerListener {
public:
    void on(WebServerManagerListener::Started) noexcept override { record("started"); }
    void on(WebServerManagerListener::Stopped) noexcept override { record("stopped"); }

    // Returns a copy made under the lock, so a caller can compare the list while a callback
    // appends the next event.
    std::vector<std::string> events() const {
        std::lock_guard<std::mutex> l(mutex);
        return recorded;
    }

private:
    void record(const std::string& event) {
        std::lock_guard<std::mutex> l(mutex);
        recorded.push_back(event);
    }

    // The callbacks may run on another thread than the test's, so writer and reader both lock;
    // mutable lets the const events() do so.
    mutable std::mutex mutex;
    std::vector<std::string> recorded;
};

class SystemApiTest : public ::testing::Test {
protected:
    // The listener is added when the server is already up, so the first start is not recorded: a
    // test that stops and launches once sees just "stopped", "started". The two logins leave two
    // active sessions, the number from which the stats test counts.
    SystemApiTest() {
        env.addUser("admin", "secret");
        env.addUser("viewer", "secret", {"events_view"});
        adminInfo = env.login("admin", "secret");
        admin = test::ApiTestEnvironment::bearer(adminInfo["auth_token"]);
        viewer = test::ApiTestEnvironment::bearer(env.login("viewer", "secret")["auth_token"]);
        env.server().addListener(&lifeCycle);
    }

    ~SystemApiTest() override {
        // The modules leave the activity manager when their sessions go with the server.
        env.detach();
        // lifeCycle is declared after env and is destroyed before it, so without this call the
        // server would be left with a pointer to a dead listener.
        env.server().removeListener(&lifeCycle);
    }

    // Asks for a restart or shut-down and returns once its thread waits out the delay.
    void requestAction(const std::string& action) {
        // The clock moves only when a test moves it, so the time read here is also the time from
        // which the thread counts its delay.
        const auto asked = clock.now();
        EXPECT_EQ(call("POST", action).status, 204);
        // If the clock were advanced before the thread waits, the delay would be counted from the
        // later time and the test would wait in vain. A failed ASSERT leaves only this helper; the
        // calling test goes on.
        ASSERT_TRUE(clock.waitUntilAwaited(asked + SystemActionThread::delay));
    }

    test::ApiTestEnvironment::Answer call(const std::string& method, const std::string& path,
                                          const json& body = nullptr) {
        return env.http(method, "system/" + path, body, admin);
    }

    // Declared first, so the test clock is in place before the server is made and is still there
    // when the server is destroyed.
    vesk::test::TestTimerClock clock;
    // The start time is worked out once, at its first use: the fixture's logins answer with it.
    const time_t earliestStart = std::time(nullptr) - static_cast<time_t>(vesk::TimerManager::getTick() / 1000) - 1;
    test::ApiTestEnvironment env;
    // Destroyed before env, as members go in reverse order; the destructor therefore detaches env
    // while these managers still exist.
    vesk::test::ScopedInstances<vesk::TimerManager, vesk::ActivityManager> activity;
    LifeCycleRecorder lifeCycle;
    json adminInfo;
    test::ApiTestEnvironment::Headers admin;
    test::ApiTestEnvironment::Headers viewer;
};

TEST_F(SystemApiTest, SystemInfoDescribesTheRunningSystem) {
    const auto answer = call("GET", "system_info");
    ASSERT_EQ(answer.status, 200);
    const auto& info = answer.body;

    // The array is zeroed and its last byte held back, so the name stays terminated even if it
    // fills the space offered.
    char hostname[128] = {};
    gethostname(hostname, sizeof(hostname) - 1);
    EXPECT_EQ(info["api_version"], 1);
    EXPECT_EQ(info["api_feature_level"], 8);
    EXPECT_EQ(info["path_separator"], "/");
    EXPECT_EQ(info["platform"], "linux");
    EXPECT_EQ(info["hostname"], hostname);
    EXPECT_EQ(info["language"], "en-US");
    // rfind from position 0 can match only at index 0, which makes this a prefix test; the text
    // after the version is left open.
    EXPECT_EQ(info["client_version"].get<std::string>().rfind("Rozuvoro 2.12.1 ", 0), 0u) << info.dump();
    // The lower bound is the calendar time less the whole seconds of the tick count, less one for
    // rounding: at calendar time 1000 and tick 7300 it is 1000 - 7 - 1 = 992.
    EXPECT_GE(info["client_started"].get<int64_t>(), earliestStart);
    EXPECT_LE(info["client_started"].get<int64_t>(), std::time(nullptr));
    EXPECT_TRUE(info["cid"].is_string());
    // The members checked above are all nine, so one added to the answer fails here until the test
    // names it.
    EXPECT_EQ(info.size(), 9u);

    // The test clock stands still while the calendar moves, so the start time may move by a second.
    const auto withoutStart = [](json description) {
        // The description is taken by value, so the erase does not touch the answer it came from.
        description.erase("client_started");
        return description;
    };
    // The login answer carries the same description, and a user who holds nothing but events_view
    // may read it as well.
    EXPECT_EQ(withoutStart(adminInfo["system_info"]), withoutStart(info));
    EXPECT_EQ(withoutStart(env.http("GET", "system/system_info", nullptr, viewer).body), withoutStart(info));
}

TEST_F(SystemApiTest, StatsCountUserSessionsAndTheConfiguredThreads) {
    // This session exists beside the fixture's two, so an active count of 2 shows that it was left
    // out.
    const auto extension = env.users().createExtensionSession("an_extension");
    env.setSetting(WebServerSettings::SERVER_THREADS, 7);

    const auto stats = call("GET", "stats");
    ASSERT_EQ(stats.status, 200);
    EXPECT_EQ(stats.body, (json{{"server_threads", 7}, {"active_sessions", 2}}));

    // The count follows logins and logouts; extensions' sessions never count.
    const auto activeSessions = [&] { return call("GET", "stats").body["active_sessions"]; };
    env.users().logoutSession(extension);
    EXPECT_EQ(activeSessions(), 2);
    // The viewer is logged in already: a second login raises the count to 3 because sessions are
    // counted, not users.
    const auto third = env.users().findSessionByToken(env.login("viewer", "secret")["auth_token"]);
    ASSERT_TRUE(third);
    EXPECT_EQ(activeSessions(), 3);
    env.users().logoutSession(third);
    // Logging out a session that is already gone must not lower the count again: it goes from 3 to
    // 2 and stays there.
    env.users().logoutSession(third);
    EXPECT_EQ(activeSessions(), 2);
}

TEST_F(SystemApiTest, AwayStateFollowsRequestsAndReachesSubscribersFirst) {
    EXPECT_EQ(call("GET", "away").body, (json{{"id", "off"}}));

    auto subscribed = env.openSocket(adminInfo["auth_token"]);
    EXPECT_EQ(test::ApiTestEnvironment::ask(*subscribed, "POST", "system/listeners/away_state")["code"], 204);
    auto other = env.openSocket(env.login("viewer", "secret")["auth_token"]);
    EXPECT_EQ(test::ApiTestEnvironment::ask(*other, "GET", "system/away")["code"], 200);

    subscribed->send(json{{"method", "POST"}, {"path", "system/away"}, {"data", {{"away", true}}}, {"callback_id", 3}}
                         .dump());
    // Messages are read in the order they arrive, so reading the event before the answer is itself
    // the check that subscribers hear of the change first.
    EXPECT_EQ(test::ApiTestEnvironment::readJson(*subscribed),
              (json{{"event", "away_state"}, {"data", {{"id", "manual"}}}}));
    EXPECT_EQ(test::ApiTestEnvironment::readJson(*subscribed),
              (json{{"callback_id", 3}, {"code", 200}, {"data", {{"id", "manual"}}}}));

    // Already manual: the same answer and no event, so the next message is the answer itself.
    subscribed->send(json{{"method", "POST"}, {"path", "system/away"}, {"data", {{"away", true}}}, {"callback_id", 4}}
                         .dump());
    EXPECT_EQ(test::ApiTestEnvironment::readJson(*subscribed)["callback_id"], 4);

    vesk::SettingsManager::getInstance()->setInt(vesk::SettingsManager::AwayIdleTime, 5);
    EXPECT_EQ(call("POST", "away", {{"away", false}}).body, (json{{"id", "off"}}));
    // This change is made in the manager and not by a request, which shows that the event follows
    // the state, whoever changes it.
    vesk::ActivityManager::getInstance()->setAwayMode(vesk::AWAY_IDLE);
    // Nothing was read from the socket during the last two changes, so both events wait there in
    // order: off, then idle.
    EXPECT_EQ(test::ApiTestEnvironment::readJson(*subscribed),
              (json{{"event", "away_state"}, {"data", {{"id", "off"}}}}));
    EXPECT_EQ(test::ApiTestEnvironment::readJson(*subscribed),
              (json{{"event", "away_state"}, {"data", {{"id", "idle"}}}}));
    EXPECT_EQ(call("GET", "away").body, (json{{"id", "idle"}}));
    // Sending false ends the idle state just as it ended the manual one.
    EXPECT_EQ(call("POST", "away", {{"away", false}}).body, (json{{"id", "off"}}));
    EXPECT_EQ(test::ApiTestEnvironment::readJson(*subscribed),
              (json{{"event", "away_state"}, {"data", {{"id", "off"}}}}));

    // The session that did not subscribe got nothing but its own answers.
    EXPECT_EQ(test::ApiTestEnvironment::ask(*other, "GET", "system/away", nullptr, 9),
              (json{{"callback_id", 9}, {"code", 200}, {"data", {{"id", "off"}}}}));
}

TEST_F(SystemApiTest, AwayBodyErrors) {
    const struct {
        json body;
        std::string code;
        // Left empty where the loop is not to compare the text; the wrong type's message is
        // searched for its telling part after the loop.
        std::string message;
    } cases[] = {
        {nullptr, "missing_field", "JSON null"},
        {json::object(), "missing_field", "Field missing"},
        {json::array(), "missing_field", "Field missing"},
        {{{"away", nullptr}}, "invalid", "Field can't be empty"},
        {{{"away", "yes"}}, "invalid", ""},
    };
    for (const auto& c : cases) {
        const auto answer = call("POST", "away", c.body);
        EXPECT_EQ(answer.status, 422) << c.body.dump();
        EXPECT_EQ(answer.body["field"], "away") << c.body.dump();
        EXPECT_EQ(answer.body["code"], c.code) << c.body.dump();
        if (!c.message.empty()) {
            EXPECT_EQ(answer.body["message"], c.message) << c.body.dump();
        }
    }
    EXPECT_NE(call("POST", "away", {{"away", "yes"}}).body["message"].get<std::string>().find(
                  "type must be boolean, but is string"),
              std::string::npos);
    // None of the refused bodies may have changed the mode.
    EXPECT_EQ(vesk::ActivityManager::getInstance()->getAwayMode(), vesk::AWAY_OFF);
}

TEST_F(SystemApiTest, ShutdownRunsHalfASecondAfterItsAnswer) {
    // Raised on the thread that runs the action and read on the test's, hence atomic.
    std::atomic<int> shutdowns{0};
    // The shut-down function is handed over at launch, so the server has to be launched anew to
    // get one. Stopping it ended the fixture's sessions, so both headers are made again.
    env.stop();
    ASSERT_TRUE(env.server().launch(nullptr, "", [&shutdowns] { ++shutdowns; }));
    admin = test::ApiTestEnvironment::bearer(env.login("admin", "secret")["auth_token"]);
    viewer = test::ApiTestEnvironment::bearer(env.login("viewer", "secret")["auth_token"]);

    for (const auto* action : {"shutdown", "restart_web"}) {
        const auto denied = env.http("POST", std::string("system/") + action, nullptr, viewer);
        EXPECT_EQ(denied.status, 403);
        EXPECT_EQ(denied.body["message"], "The permission admin is required for accessing this method");
    }

    requestAction("shutdown");
    // One millisecond short of the delay nothing may have run; the next millisecond completes the
    // 500 and the count must reach 1.
    ASSERT_TRUE(clock.advanceAndWait(499ms));
    EXPECT_EQ(shutdowns, 0);
    clock.advance(1ms);
    EXPECT_TRUE(eventually([&shutdowns] { return shutdowns == 1; }));

    // The refused requests started nothing: no more actions come however long one waits, and the
    // server was only stopped and launched by the test itself.
    clock.advance(10s);
    // Where nothing is expected there is no condition to poll for, so a short real pause gives a
    // stray action time to show itself.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(shutdowns, 1);
    EXPECT_EQ(lifeCycle.events(), (std::vector<std::string>{"stopped", "started"}));
}

TEST_F(SystemApiTest, ShutdownWithoutAShutdownFunctionIsLogged) {
    // The request is answered with 204 even though there is nothing to call; the lack shows only
    // in the log, and the server goes on serving.
    requestAction("shutdown");
    clock.advance(500ms);
    EXPECT_TRUE(eventually([this] { return env.logged("The shut-down was asked for, but"); }));
    EXPECT_TRUE(env.server().isServing());
}

TEST_F(SystemApiTest, TwoRestartsRunOneAfterTheOther) {
    requestAction("restart_web");
    // The first restart is due at 500 ms and the second, asked for at 100, at 600. The clock then
    // jumps to 1100, so both are overdue at once, and the list shows that each still stops and
    // starts the server before the other begins.
    clock.advance(100ms);
    requestAction("restart_web");
    clock.advance(1000ms);

    const std::vector<std::string> twice = {"stopped", "started", "stopped", "started"};
    EXPECT_TRUE(eventually([this, &twice] { return lifeCycle.events() == twice; }));

    // Sessions end with the server; a new login works on the restarted one.
    EXPECT_EQ(env.http("GET", "system/stats", nullptr, admin).status, 401);
    const auto again = test::ApiTestEnvironment::bearer(env.login("admin", "secret")["auth_token"]);
    EXPECT_EQ(env.http("GET", "system/stats", nullptr, again).status, 200);
}

TEST_F(SystemApiTest, ARestartThatCannotListenAgainIsLogged) {
    // Holds its port until the test ends, so the restarted server cannot listen on it.
    vesk::test::LoopbackListener busy;
    requestAction("restart_web");
    // The ports change after the request is accepted but before the clock lets the restart run, so
    // the restart has to use the settings of the moment it runs.
    env.setSetting(WebServerSettings::PLAIN_PORT, std::stoi(busy.getPort()));
    env.setSetting(WebServerSettings::TLS_PORT, 0);
    clock.advance(500ms);

    EXPECT_TRUE(eventually([this] { return env.logged("The web server could not be started again"); }));
    EXPECT_TRUE(env.logged("Failed to set up HTTP server on port " + busy.getPort()));
    EXPECT_FALSE(env.server().isServing());
}

} // namespace
