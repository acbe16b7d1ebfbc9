#include "webapi/api/ApiSocket.h"
#include "webapi/api/ApiTestEnvironment.h"

#include "support/Eventually.h"
#include "support/ScopedInstances.h"
#include "support/TempDirectory.h"

#include <torvane/HashManager.h>
#include <torvane/HashManagerListener.h>
#include <torvane/SettingsManager.h>
#include <torvane/StartupLoader.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>

using namespace webserver;
using nlohmann::json;
using webserver::test::ApiSocket;

namespace {

// Holds the optimiser inside its start event until the test lets it go, so it runs while the
// test calls.
class OptimizerGate : public vesk::HashManagerListener {
public:
    void on(MaintenanceStarted) noexcept override {
        started.set_value();
        released.get_future().wait();
    }

    std::promise<void> started;
    std::promise<void> released;
};

// The hash API of a web server over a real hash manager and database in a fresh configuration.
class HashApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        hashes().startHashing(loader);
        env.addUser("admin", "secret");
        admin.emplace(env.openSocket(env.login("admin", "secret")["auth_token"]));
    }

    void TearDown() override {
        admin.reset();
        EXPECT_TRUE(env.endAllSessions());
        hashes().shutdownHashing();
    }

    static vesk::HashManager& hashes() { return *vesk::HashManager::getInstance(); }

    json request(const std::string& method, const std::string& path, const json& data = nullptr) {
        return admin->request(method, "hash/" + path, data);
    }

    void subscribe(const std::string& event) { ASSERT_EQ(request("POST", "listeners/" + event)["code"], 204); }

    // The next event of the name; null when none comes.
    json nextEvent(const std::string& name) {
        const auto event = admin->waitForEvent(name);
        return event ? event->at("data") : json();
    }

    test::ApiTestEnvironment env;
    vesk::test::ScopedInstances<vesk::HashManager> core;
    vesk::StartupLoader::ProgressFunction progress = [](float) {};
    vesk::StartupLoader::MessageFunction message = [](const std::string&, bool, bool) { return true; };
    vesk::StartupLoader loader{nullptr, progress, message};
    std::optional<ApiSocket> admin;
};

TEST_F(HashApiTest, StatisticsWhileIdle) {
    const auto answer = request("GET", "stats");
    ASSERT_EQ(answer["code"], 200);
    EXPECT_EQ(answer["data"], (json{{"hash_speed", 0},
                                    {"hash_bytes_left", 0},
                                    {"hash_files_left", 0},
                                    {"hash_bytes_added", 0},
                                    {"hash_files_added", 0},
                                    {"hashers", 0},
                                    {"pause_forced", hashes().isHashingPaused()},
                                    {"max_hash_speed", 0}}));

    EXPECT_EQ(request("POST", "pause")["code"], 204);
    EXPECT_EQ(request("GET", "stats")["data"]["pause_forced"], true);
    EXPECT_EQ(request("POST", "resume")["code"], 204);
}

TEST_F(HashApiTest, TheFirstStatisticsEventIsWholeThenOnlyChangesFollow) {
    subscribe("hash_statistics");
    EXPECT_EQ(nextEvent("hash_statistics").size(), 8u);

    vesk::SettingsManager::getInstance()->setInt(vesk::SettingsManager::MaxHashSpeed, 5);
    EXPECT_EQ(nextEvent("hash_statistics"), (json{{"max_hash_speed", 5}}));

    // Changes made while unsubscribed are measured against the last data sent.
    ASSERT_EQ(request("DELETE", "listeners/hash_statistics")["code"], 204);
    vesk::SettingsManager::getInstance()->setInt(vesk::SettingsManager::MaxHashSpeed, 7);
    subscribe("hash_statistics");
    EXPECT_EQ(nextEvent("hash_statistics"), (json{{"max_hash_speed", 7}}));
}

TEST_F(HashApiTest, OptimizingTheDatabase) {
    subscribe("hash_database_status");
    EXPECT_EQ(request("POST", "optimize_database")["code"], 422);
    EXPECT_EQ(request("POST", "optimize_database", {{"verify", nullptr}})["code"], 422);
    EXPECT_EQ(request("POST", "optimize_database", {{"verify", "yes"}})["code"], 422);

    OptimizerGate gate;
    hashes().addListener(&gate);
    EXPECT_EQ(request("POST", "optimize_database", {{"verify", true}})["code"], 204);
    gate.started.get_future().wait();
    const auto again = request("POST", "optimize_database", {{"verify", false}});
    EXPECT_EQ(again["code"], 400);
    EXPECT_EQ(again["error"]["message"], "Database maintenance is running already");
    EXPECT_EQ(request("GET", "database_status")["data"]["maintenance_running"], true);
    gate.released.set_value();

    const auto started = nextEvent("hash_database_status");
    EXPECT_EQ(started["maintenance_running"], true);
    EXPECT_TRUE(started["file_index_size"].is_number_integer());
    EXPECT_TRUE(started["hash_store_size"].is_number_integer());
    EXPECT_EQ(nextEvent("hash_database_status")["maintenance_running"], false);
    ASSERT_TRUE(vesk::test::eventually([] { return !hashes().isOptimizerRunning(); }));
    hashes().removeListener(&gate);
    EXPECT_EQ(request("GET", "database_status")["data"]["maintenance_running"], false);
}

// Records whether the maintenance still counts as running when its end is announced.
class MaintenanceEndWatch : public vesk::HashManagerListener {
public:
    void on(MaintenanceFinished) noexcept override {
        runningAtEnd = vesk::HashManager::getInstance()->isOptimizerRunning();
    }

    std::atomic<std::optional<bool>> runningAtEnd{std::nullopt};
};

TEST_F(HashApiTest, AClientToldTheMaintenanceEndedCanStartTheNextRun) {
    subscribe("hash_database_status");
    MaintenanceEndWatch watch;
    hashes().addListener(&watch);
    ASSERT_EQ(request("POST", "optimize_database", {{"verify", false}})["code"], 204);
    EXPECT_EQ(nextEvent("hash_database_status")["maintenance_running"], true);
    EXPECT_EQ(nextEvent("hash_database_status")["maintenance_running"], false);
    hashes().removeListener(&watch);
    EXPECT_EQ(watch.runningAtEnd.load(), std::optional<bool>(false));

    EXPECT_EQ(request("POST", "optimize_database", {{"verify", false}})["code"], 204);
    EXPECT_EQ(nextEvent("hash_database_status")["maintenance_running"], true);
    EXPECT_EQ(nextEvent("hash_database_status")["maintenance_running"], false);
}

TEST_F(HashApiTest, TwoPausesNeedTwoResumes) {
    vesk::test::TempDirectory files;
    files.write("a.bin", std::string(70000, 'a'));
    subscribe("hasher_finished");
    subscribe("hasher_directory_finished");

    EXPECT_EQ(request("POST", "pause")["code"], 204);
    EXPECT_EQ(request("POST", "pause")["code"], 204);
    ASSERT_TRUE(hashes().queueFileForHashing(files.file("a.bin"), 70000));
    EXPECT_EQ(request("POST", "resume")["code"], 204);
    const auto paused = request("GET", "stats")["data"];
    EXPECT_EQ(paused["hash_files_left"], 1);
    EXPECT_EQ(paused["pause_forced"], true);

    EXPECT_EQ(request("POST", "resume")["code"], 204);
    const auto directory = nextEvent("hasher_directory_finished");
    EXPECT_EQ(directory["path"], files.path());
    EXPECT_EQ(directory["files"], 1);
    EXPECT_EQ(directory["size"], 70000);
    const auto finished = nextEvent("hasher_finished");
    EXPECT_EQ(finished["files"], 1);
    EXPECT_EQ(finished["size"], 70000);
    EXPECT_TRUE(finished["directories"].is_number_integer());
    EXPECT_TRUE(finished["duration"].is_number_integer());
    EXPECT_EQ(finished["hasher_id"], directory["hasher_id"]);
    EXPECT_EQ(request("POST", "stop")["code"], 204);
}

TEST_F(HashApiTest, RenamingAPathThatIsNotIndexed) {
    const auto answer = request("POST", "rename_path", {{"old_path", "/no/such/file"}, {"new_path", "/other"}});
    EXPECT_EQ(answer["code"], 400);
    EXPECT_NE(answer["error"]["message"].get<std::string>().find("doesn't exist in hash database"), std::string::npos)
        << answer;
    EXPECT_EQ(request("POST", "rename_path", {{"old_path", "/a"}})["code"], 422);
    EXPECT_EQ(request("POST", "rename_path", {{"new_path", "/a"}})["code"], 422);
}

} // namespace
