/*
 * Checks what the server does once a settings request has been answered: the services are brought
 * in line afterwards, by a queued task. The first fixture gives the server a single task thread,
 * which a test can hold or drain, and watches DisconnectSpeed go from 0 to 1 as the sign that the
 * task ran. The second brings in the real connectivity managers and reads the outcome from the
 * log.
 */
#include "webapi/api/ApiTestEnvironment.h"

#include "support/BusyPort.h"
#include "support/Eventually.h"
#include "support/LogRecorder.h"
#include "support/LoopbackPort.h"
#include "support/PrivateNetwork.h"
#include "support/ScopedInstances.h"

#include <torvane/ClientManager.h>
#include <torvane/ConnectionManager.h>
#include <torvane/ConnectivityManager.h>
#include <torvane/LogManager.h>
#include <torvane/SearchManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/TimerManager.h>
#include <torvane/Util.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>
#include <string>

using namespace webserver;
using nlohmann::json;
using S = vesk::SettingsManager;

namespace {

S& settings() {
    return *S::getInstance();
}

// Holds the web server's only task thread until released, so that what a request queues waits.
class HeldTaskThread {
public:
    // Returns only once the task is running, so nothing posted later can get ahead of it. The wait
    // also keeps the reference to the local `started` valid; `released` is copied, so the task
    // holds its own share of the gate's state.
    explicit HeldTaskThread(WebServerManager& server) {
        std::promise<void> started;
        auto running = started.get_future();
        server.postTask([&started, opened = released] {
            started.set_value();
            opened.wait();
        });
        running.wait();
    }
    ~HeldTaskThread() { release(); }
    HeldTaskThread(const HeldTaskThread&) = delete;
    HeldTaskThread& operator=(const HeldTaskThread&) = delete;

    // May be called twice, by a test and then by the destructor: a second set_value on the same
    // promise would throw, hence the flag.
    void release() {
        if (!open) {
            gate.set_value();
            open = true;
        }
    }

private:
    // Declared before `released`, whose initializer takes its future from it. Both are ready
    // before the constructor's body copies `released` into the task.
    std::promise<void> gate;
    std::shared_future<void> released = gate.get_future().share();
    bool open = false;
};

// No connectivity manager: the follow-up leaves the machine's network alone.
class SettingApiFollowUpTest : public ::testing::Test {
protected:
    SettingApiFollowUpTest() {
        // The thread count is set while the server is down and applies from the restart on.
        // HeldTaskThread and drainTasks() both depend on there being one thread.
        env.stop();
        env.setSetting(WebServerSettings::SERVER_THREADS, 1);
        EXPECT_TRUE(env.start());
        env.addUser("admin", "secret");
        admin = test::ApiTestEnvironment::bearer(env.login("admin", "secret")["auth_token"]);
        // The follow-up's first step raises it to 1: its effect that a test can see.
        settings().setInt(S::DisconnectSpeed, 0);
    }

    // Tasks start in the order posted, and there is one task thread: when a task posted now runs,
    // anything a request queued before has run.
    void drainTasks() {
        std::promise<void> drained;
        env.server().postTask([&drained] { drained.set_value(); });
        drained.get_future().wait();
    }

    // Polls, because the task runs on another thread and may finish after the answer has arrived.
    // It proves a follow-up only if DisconnectSpeed was 0 beforehand.
    static bool followedUp() {
        return vesk::test::eventually([] { return settings().getInt(S::DisconnectSpeed) == 1; });
    }

    test::ApiTestEnvironment env;
    test::ApiTestEnvironment::Headers admin;
};

TEST_F(SettingApiFollowUpTest, TheAnswerComesFirstAndTheServicesFollowOnATaskThread) {
    HeldTaskThread held(env.server());
    const auto answer = env.http("POST", "settings/set", {{"nick", "someone"}}, admin);
    EXPECT_EQ(answer.status, 204) << answer.body.dump();
    EXPECT_EQ(settings().getStr(S::Nick), "someone");
    // No race here: the thread that would raise the value is still blocked by `held`.
    EXPECT_EQ(settings().getInt(S::DisconnectSpeed), 0) << "nothing follows before a task thread is free";

    held.release();
    EXPECT_TRUE(followedUp());
}

TEST_F(SettingApiFollowUpTest, TheServicesFollowAlsoWhenTheSessionEndsFirst) {
    HeldTaskThread held(env.server());
    EXPECT_EQ(env.http("POST", "settings/set", {{"nick", "someone"}}, admin).status, 204);
    // The session that made the change ends while its follow-up is still queued, so the queued
    // work must not depend on that session.
    EXPECT_EQ(env.http("DELETE", "sessions/self", nullptr, admin).status, 204);

    held.release();
    EXPECT_TRUE(followedUp());
}

TEST_F(SettingApiFollowUpTest, ARefusedWriteHasNoFollowUp) {
    EXPECT_EQ(env.http("POST", "settings/set", {{"nick", "someone"}, {"web_plain_port", 70000}}, admin).status, 422);
    // Absence can't be polled for. A follow-up queued by the request would run before the drain
    // task, so a 0 read after this is final.
    drainTasks();
    EXPECT_EQ(settings().getInt(S::DisconnectSpeed), 0);
}

// A reset changes settings as a write does: it is saved, and the services follow it.
TEST_F(SettingApiFollowUpTest, AResetIsSavedAndFollowedUpLikeAWrite) {
    ASSERT_EQ(env.http("POST", "settings/set", {{"nick", "someone"}}, admin).status, 204);
    // The write's own follow-up has to be over before the value goes back to 0; run later, it
    // would set 1 and pass for the reset's.
    drainTasks();
    settings().setInt(S::DisconnectSpeed, 0);

    EXPECT_EQ(env.http("POST", "settings/reset", {{"keys", {"nick"}}}, admin).status, 204);
    drainTasks();
    EXPECT_EQ(settings().getInt(S::DisconnectSpeed), 1) << "the services follow the reset";
    std::ifstream file(vesk::Util::getPath(vesk::Util::UserConfig) + S::settingsFileName);
    const std::string saved((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(saved.find("someone"), std::string::npos) << "the reset is saved: " << saved;
}

// A new default is what an unset setting holds from then on: the services follow it as they
// follow a write, and the hubs learn a description given that way.
TEST_F(SettingApiFollowUpTest, ANewDefaultOfAnUnsetSettingIsFollowedUpLikeAWrite) {
    settings().resetToDefault(S::Description);
    ASSERT_EQ(env.http("POST", "settings/set_defaults", {{"description", "new default"}}, admin).status, 204);
    drainTasks();
    EXPECT_EQ(settings().getStr(S::Description), "new default");
    EXPECT_EQ(settings().getInt(S::DisconnectSpeed), 1) << "the services follow the new default";
}

// The real connectivity set-up, in a network of the test's own entered before the server's threads
// exist.
class SettingApiConnectivityTest : public ::testing::Test {
protected:
    SettingApiConnectivityTest() {
        env.addUser("admin", "secret");
        admin = test::ApiTestEnvironment::bearer(env.login("admin", "secret")["auth_token"]);
        vesk::LogManager::getInstance()->addListener(&log);
    }
    // Runs before the members are destroyed, so the log manager keeps no pointer to a dead `log`.
    ~SettingApiConnectivityTest() override { vesk::LogManager::getInstance()->removeListener(&log); }

    void SetUp() override {
        if (!privateNetwork)
            GTEST_SKIP() << "no network namespace can be made here";
        if (!vesk::test::addNetworkAdapter("192.168.77.10", false))
            GTEST_SKIP() << "no network adapter can be made here";
    }

    void TearDown() override {
        vesk::ConnectivityManager::getInstance()->closeMappings();
        vesk::ConnectivityManager::getInstance()->stopListeners();
    }

    const bool privateNetwork = vesk::test::enterPrivateNetwork();
    // Outlive the sessions' modules.
    vesk::test::ScopedInstances<vesk::TimerManager, vesk::SearchManager, vesk::ClientManager, vesk::ConnectionManager,
                                vesk::ConnectivityManager>
        core;
    test::ApiTestEnvironment env;
    test::ApiTestEnvironment::Headers admin;
    vesk::test::LogRecorder log;
};

TEST_F(SettingApiConnectivityTest, APortInUseIsLoggedAsAnErrorOfTheWebServer) {
    vesk::test::BusyPort taken;
    ASSERT_NE(taken.port, 0);
    // Automatic set-up is turned off for both protocols in the same request that gives the taken
    // port. The answer is still 204, since the port is opened only afterwards and the failure
    // shows in the log.
    const auto answer = env.http("POST", "settings/set",
                                 {{"connection_auto_v4", false}, {"connection_auto_v6", false}, {"tcp_port", taken.port}},
                                 admin);
    EXPECT_EQ(answer.status, 204) << answer.body.dump();

    const std::string expected = "Web server " + std::to_string(vesk::LogMessage::SEV_ERROR) +
                                 " Unable to open Transfer (TCP) port. Searching or file transfers will not work "
                                 "correctly until you change settings or turn off any application that might be using "
                                 "that port.";
    // The message comes from the follow-up, so the lines are fetched afresh on each attempt. A
    // line must match in full, severity number included.
    EXPECT_TRUE(vesk::test::eventually([this, &expected] {
        for (const auto& line : log.lines("Web server")) {
            if (line == expected)
                return true;
        }
        return false;
    }));
}

} // namespace
