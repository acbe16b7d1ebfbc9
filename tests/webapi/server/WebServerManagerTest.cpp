/*
 * Runs a complete web server on loopback ports and checks it from outside with HTTP, TLS and
 * WebSocket clients, and from inside through its events, start errors and log. The fixture
 * registers a listener that writes the life-cycle events into one string, which the tests compare
 * whole, so order and repetition count. Settings are mostly changed before start or load, as the
 * running server keeps to those it started with. The later tests use up a resource, the
 * descriptors or the only task thread, to hold the server in a state that normally passes too
 * quickly to observe.
 */
#include "WebServerTestEnvironment.h"

#include "webapi/api/ApiTestEnvironment.h"

#include "support/DescriptorsUsedUp.h"
#include "support/Eventually.h"
#include "support/HttpTestClient.h"
#include "support/LoopbackPort.h"
#include "support/WebSocketTestClient.h"

#include <torvane/Util.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace webserver;
using nlohmann::json;
using vesk::test::HttpTestClient;
using vesk::test::WebSocketTestClient;

namespace {

const std::map<std::string, std::string> htmlAccept{{"Accept", "text/html"}};

// Records the life-cycle and legacy settings events.
class LifeCycleListener : public WebServerManagerListener {
public:
    // Each handler adds its word and a space, so the string shows order and repeats alike: a start
    // and a stop give "started stopping stopped ".
    void on(Started) noexcept override { events += "started "; }
    void on(Stopping) noexcept override { events += "stopping "; }
    void on(Stopped) noexcept override { events += "stopped "; }
    void on(LoadLegacySettings, vesk::SimpleXML&) noexcept override { events += "legacy "; }
    void on(LoadSettings, const ErrorFunction&) noexcept override { events += "load "; }

    // Has no lock: the tests read it after the start, stop or load that fires the events has
    // returned.
    std::string events;
};

class WebServerManagerTest : public ::testing::Test {
protected:
    WebServerManagerTest() { env.server().addListener(&lifeCycle); }
    ~WebServerManagerTest() override {
        // Stopped while the listener is still registered, then unregistered. The listener is
        // declared after the environment and so is destroyed before it; the server would otherwise
        // keep a pointer to a dead object.
        env.stop();
        env.server().removeListener(&lifeCycle);
    }

    test::WebServerTestEnvironment env;
    LifeCycleListener lifeCycle;
};

TEST_F(WebServerManagerTest, ServesBothEndpointsAndStopsInOrder) {
    ASSERT_TRUE(env.start());
    EXPECT_TRUE(env.server().isServing());
    EXPECT_TRUE(env.server().isListeningPlain());

    EXPECT_EQ(HttpTestClient::request(env.plainPort, "GET", "/", htmlAccept).body, "<html>index</html>");
    EXPECT_EQ(HttpTestClient::request(env.tlsPort, "GET", "/", htmlAccept, {}, true).body, "<html>index</html>");

    env.stop();
    EXPECT_FALSE(env.server().isServing());
    EXPECT_EQ(lifeCycle.events, "started stopping stopped ");
}

TEST_F(WebServerManagerTest, RefusesToStartWithoutAnEnabledPort) {
    // Port 0 disables an endpoint.
    env.setSetting(WebServerSettings::PLAIN_PORT, 0);
    env.setSetting(WebServerSettings::TLS_PORT, 0);
    EXPECT_FALSE(env.server().hasEnabledEndpoint());
    EXPECT_FALSE(env.start());
    EXPECT_FALSE(env.server().isServing());
    // The start is refused before any event fires, unlike a start whose ports are both busy, which
    // fires the stop events.
    EXPECT_EQ(lifeCycle.events, "");
    EXPECT_FALSE(env.server().load(nullptr));
}

TEST_F(WebServerManagerTest, OnlyTheTlsPortServesHttps) {
    env.setSetting(WebServerSettings::PLAIN_PORT, 0);
    ASSERT_TRUE(env.start());
    // An endpoint that is switched off is no error, in contrast to one whose port is taken.
    EXPECT_TRUE(env.startErrors().empty());
    EXPECT_FALSE(env.server().isListeningPlain());
    EXPECT_EQ(lifeCycle.events, "started ");
    EXPECT_EQ(HttpTestClient::request(env.tlsPort, "GET", "/", htmlAccept, {}, true).status, 200);
}

TEST_F(WebServerManagerTest, BusyPlainPortIsReportedAndHttpsStillServes) {
    boost::asio::io_context context;
    // This constructor opens, binds and listens, so the port stays taken until the end of the
    // test.
    boost::asio::ip::tcp::acceptor occupant(
        context, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), env.plainPort));

    // One endpoint that listens is enough for the start to succeed.
    ASSERT_TRUE(env.start());
    const auto errors = env.startErrors();
    ASSERT_EQ(errors.size(), 1u);
    const auto prefix = "Failed to set up HTTP server on port " + std::to_string(env.plainPort) + ": ";
    // Only the beginning and the hint at the end are compared, since the system's own error text
    // stands between them.
    EXPECT_EQ(errors[0].compare(0, prefix.size(), prefix), 0) << errors[0];
    EXPECT_NE(errors[0].find("(is the port in use by another application?)"), std::string::npos) << errors[0];
    EXPECT_EQ(HttpTestClient::request(env.tlsPort, "GET", "/", htmlAccept, {}, true).status, 200);
}

TEST_F(WebServerManagerTest, BothPortsBusyStopsAgain) {
    boost::asio::io_context context;
    const auto loopback = boost::asio::ip::make_address("127.0.0.1");
    boost::asio::ip::tcp::acceptor plain(context, boost::asio::ip::tcp::endpoint(loopback, env.plainPort));
    boost::asio::ip::tcp::acceptor tls(context, boost::asio::ip::tcp::endpoint(loopback, env.tlsPort));

    EXPECT_FALSE(env.start());
    EXPECT_EQ(env.startErrors().size(), 2u);
    // The started event never fires, but the failed start is undone by a stop, which fires its
    // events as usual.
    EXPECT_EQ(lifeCycle.events, "stopping stopped ");
    EXPECT_FALSE(env.server().isServing());
}

TEST_F(WebServerManagerTest, RestartServesAgain) {
    ASSERT_TRUE(env.start());
    env.stop();
    ASSERT_TRUE(env.start());
    EXPECT_EQ(HttpTestClient::request(env.plainPort, "GET", "/", htmlAccept).status, 200);
    EXPECT_EQ(lifeCycle.events, "started stopping stopped started ");
}

TEST_F(WebServerManagerTest, StopBeforeStartFiresTheStopEvents) {
    env.stop();
    EXPECT_EQ(lifeCycle.events, "stopping stopped ");
}

TEST_F(WebServerManagerTest, PostedTasksRunInOrderAndOneThatThrowsDoesNotCostTheThread) {
    // With a single thread, tasks run one after the other in the order posted. With more, "b"
    // could be added before "a", and the thread that met the exception would not have to be the
    // one that goes on.
    env.setSetting(WebServerSettings::SERVER_THREADS, 1);
    ASSERT_TRUE(env.start());

    std::mutex mutex;
    std::condition_variable done;
    std::string order;
    env.server().postTask([&] {
        std::lock_guard<std::mutex> l(mutex);
        order += "a";
    });
    env.server().postTask([] { throw std::runtime_error("task broke"); });
    env.server().postTask([&] {
        std::lock_guard<std::mutex> l(mutex);
        order += "b";
        done.notify_all();
    });

    std::unique_lock<std::mutex> l(mutex);
    // The condition is checked before waiting, so it does not matter if the last task has finished
    // already.
    EXPECT_TRUE(done.wait_for(l, std::chrono::seconds(10), [&] { return order == "ab"; }));
    // The one thread has to deal with the exception before it takes the task that adds "b", so the
    // message is logged by now.
    EXPECT_TRUE(env.logged("A web server task failed: task broke"));
}

TEST_F(WebServerManagerTest, TimersRunOnTheTaskThreads) {
    ASSERT_TRUE(env.start());
    std::atomic<int> ticks{0};
    auto timer = env.server().createTimer([&] { ++ticks; }, 1);
    timer->start(true);
    // Polls for about 5 seconds at most, 1000 rounds of 5 ms, and leaves as soon as three ticks
    // are in.
    for (int i = 0; i < 1000 && ticks < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    timer->stop(true);
    EXPECT_GE(ticks, 3);
}

TEST_F(WebServerManagerTest, LocalServerAddressOfTheBoundAddress) {
    ASSERT_TRUE(env.start());
    const auto port = std::to_string(env.plainPort);
    EXPECT_EQ(env.server().localServerAddress(env.server().getPlainServerConfig()), "127.0.0.1:" + port);

    env.setSetting(WebServerSettings::PLAIN_BIND_ADDRESS, "0.0.0.0");
    EXPECT_EQ(env.server().localServerAddress(env.server().getPlainServerConfig()), "127.0.0.1:" + port);
}

// Extensions started meanwhile must reach the server where it listens, not where it will.
TEST_F(WebServerManagerTest, LocalServerAddressFollowsChangedSettingsOnlyAfterARestart) {
    ASSERT_TRUE(env.start());
    const auto listening = "127.0.0.1:" + std::to_string(env.plainPort);
    // A port that is free now, for the server to bind at the restart below.
    const auto changedPort = vesk::test::LoopbackPort::pickFree();
    env.setSetting(WebServerSettings::PLAIN_PORT, changedPort);
    EXPECT_EQ(env.server().localServerAddress(env.server().getPlainServerConfig()), listening);
    env.setSetting(WebServerSettings::PLAIN_BIND_ADDRESS, "::1");
    EXPECT_EQ(env.server().localServerAddress(env.server().getPlainServerConfig()), listening);

    env.stop();
    // Back to the first address, so that the port alone differs after the restart.
    env.setSetting(WebServerSettings::PLAIN_BIND_ADDRESS, "127.0.0.1");
    ASSERT_TRUE(env.start());
    EXPECT_EQ(env.server().localServerAddress(env.server().getPlainServerConfig()),
              "127.0.0.1:" + std::to_string(changedPort));
}

TEST_F(WebServerManagerTest, LegacySettingsAreImportedOnceAndRemoved) {
    const auto legacy = vesk::Util::getPath(vesk::Util::UserConfig) + "WebServer.xml";
    // An output stream does not create directories; without this the legacy file would silently
    // not be written.
    std::filesystem::create_directories(vesk::Util::getPath(vesk::Util::UserConfig));
    {
        // The inner scope closes the stream, so the whole file is on disk before load reads it.
        std::ofstream out(legacy);
        out << "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n"
               "<WebServer><Config><Server Port=\"1234\"/></Config></WebServer>\r\n";
    }
    env.server().load(nullptr);
    EXPECT_FALSE(std::filesystem::exists(legacy));
    env.server().load(nullptr);
    // The first load finds the file and fires the legacy event ahead of its load event. The second
    // finds none and fires the load event alone.
    EXPECT_EQ(lifeCycle.events, "legacy load load ");
}

// A run may end without a save (a console command that changes nothing, a failed start): what the
// legacy file held is in the files that replace it before it goes.
TEST_F(WebServerManagerTest, ImportedLegacySettingsAreWrittenBeforeTheFileIsRemoved) {
    const auto directory = vesk::Util::getPath(vesk::Util::UserConfig);
    std::filesystem::create_directories(directory);
    {
        std::ofstream out(directory + "WebServer.xml");
        out << "<WebServer><Config><Server Port=\"1234\"/></Config>"
               "<WebUsers><WebUser Username=\"boss\" Password=\"secret\"/></WebUsers></WebServer>";
    }
    env.server().load(nullptr);
    EXPECT_FALSE(std::filesystem::exists(directory + "WebServer.xml"));

    ASSERT_TRUE(std::filesystem::exists(directory + "web-server.json"));
    ASSERT_TRUE(std::filesystem::exists(directory + "web-users.json"));
    // Reads the files from disk rather than asking the server, as the point is what was written by
    // the time load returned.
    const auto readJson = [&directory](const std::string& name) {
        std::ifstream in(directory + name);
        return nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    };
    EXPECT_EQ(readJson("web-server.json")["settings"]["web_plain_port"], 1234);
    const auto users = readJson("web-users.json").dump();
    // Searched for in the dumped text, quotes included, so the check does not depend on how the
    // file arranges its users.
    EXPECT_NE(users.find("\"boss\""), std::string::npos) << users;
}

// The legacy file may hold passwords as typed; once they are imported and hashed, no copy of it stays.
TEST_F(WebServerManagerTest, ImportedLegacyPasswordsLeaveNoCopyInTheClear) {
    const auto directory = vesk::Util::getPath(vesk::Util::UserConfig);
    std::filesystem::create_directories(directory);
    {
        std::ofstream out(directory + "WebServer.xml");
        out << "<WebServer><WebUsers><WebUser Username=\"boss\" Password=\"plain-secret\"/></WebUsers></WebServer>";
    }
    env.server().load(nullptr);
    // Proves that the import took place; otherwise the search below could pass because nothing had
    // been read.
    ASSERT_TRUE(std::filesystem::exists(directory + "web-users.json"));

    // Goes through every regular file below the directory, whatever its name, so a backup or a
    // renamed copy with the password would be found too.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path());
        const std::string content(std::istreambuf_iterator<char>(in), {});
        EXPECT_EQ(content.find("plain-secret"), std::string::npos) << entry.path();
    }
}

// Its users are read from it too, so a file that fails to load is kept: in place or moved aside.
TEST_F(WebServerManagerTest, UnreadableLegacySettingsAreKept) {
    const auto directory = vesk::Util::getPath(vesk::Util::UserConfig);
    // Ends in the middle of an attribute, so it cannot be parsed as XML.
    const std::string broken = "<WebServer><Config><Server Port=\"12";
    std::filesystem::create_directories(directory);
    {
        std::ofstream out(directory + "WebServer.xml");
        out << broken;
    }
    std::vector<std::string> errors;
    env.server().load([&](const std::string& error) { errors.push_back(error); });
    EXPECT_FALSE(errors.empty());
    // The legacy event is missing, as nothing could be parsed to hand to the listeners, while the
    // ordinary load still takes place.
    EXPECT_EQ(lifeCycle.events, "load ");

    bool kept = false;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        const auto name = entry.path().filename().string();
        // Accepts the original name or any longer one that begins with it, except the .bak name.
        // The content must also be exactly what was written, so an emptied or rewritten file does
        // not count as kept.
        if (name.rfind("WebServer.xml", 0) == 0 && name != "WebServer.xml.bak") {
            std::ifstream in(entry.path());
            kept = kept || std::string(std::istreambuf_iterator<char>(in), {}) == broken;
        }
    }
    EXPECT_TRUE(kept);
}

} // namespace

namespace {

// User and system time of the whole process, all threads together, so the server's threads are
// included. For example, 1 s and 250000 microseconds of user time with 50000 microseconds of
// system time give 1300 ms.
std::chrono::milliseconds processorTime() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto of = [](const timeval& time) {
        return std::chrono::seconds(time.tv_sec) + std::chrono::microseconds(time.tv_usec);
    };
    return std::chrono::duration_cast<std::chrono::milliseconds>(of(usage.ru_utime) + of(usage.ru_stime));
}

// A peer waiting in the listener's backlog while no descriptor is left keeps the listener readable:
// the server must not try to take it again and again meanwhile, and takes it once descriptors free up.
TEST_F(WebServerManagerTest, AcceptsWaitWhileNoDescriptorIsLeft) {
    ASSERT_TRUE(env.start());
    boost::asio::io_context io;
    // The sanitizers need a descriptor to check a type they have not seen before: a request served, a
    // connection that fails, and the pause's timer show them the road first.
    EXPECT_EQ(HttpTestClient::request(env.plainPort, "GET", "/index.html").status, 200);
    {
        boost::asio::ip::tcp::socket early(io);
        early.connect({boost::asio::ip::make_address("127.0.0.1"), env.plainPort});
    }
    // Waits until the connection dropped above has been handled and logged, so that this work does
    // not fall into the time without descriptors.
    ASSERT_TRUE(vesk::test::eventually([this] { return env.logged("fail:"); }));
    const auto pause = std::make_shared<boost::asio::steady_timer>(io);
    std::shared_ptr<boost::asio::steady_timer>(pause).reset();

    boost::asio::ip::tcp::socket waiting(io);
    // Opened while descriptors are left, since connect then needs no new one.
    waiting.open(boost::asio::ip::tcp::v4());
    {
        vesk::test::DescriptorsUsedUp usedUp;
        ASSERT_TRUE(usedUp.active);
        // The kernel completes the connection in the listener's backlog, so this succeeds although
        // the server cannot accept it yet.
        waiting.connect({boost::asio::ip::make_address("127.0.0.1"), env.plainPort});
        const auto before = processorTime();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // A server that kept retrying would burn close to the full 1000 ms of this second on one
        // thread; one that pauses stays far below 200.
        EXPECT_LT((processorTime() - before).count(), 200);
    }

    // The descriptors were released at the end of the block, so the peer that waited must now be
    // accepted and served on the same connection.
    boost::asio::write(waiting, boost::asio::buffer(std::string("GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n")));
    std::string answer;
    boost::system::error_code end;
    // Reads until the connection ends. The end arrives in the error code instead of as an
    // exception, and the answer holds what came before it.
    boost::asio::read(waiting, boost::asio::dynamic_buffer(answer), end);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
}

// A task that the stopped pool never ran goes with the server. What it holds (here a login's socket
// and its answer, which tells the client that the request was dropped) must go while the parts it
// reaches, the endpoints and the managers, still live.
TEST(WebServerManagerShutdownTest, TasksLeftQueuedAtTheStopGoBeforeTheServersParts) {
    // Held by a pointer, so that the test can destroy the environment at a chosen point and not
    // only at its end.
    auto env = std::make_unique<test::ApiTestEnvironment>();
    env->stop();
    // Set between a stop and a start, so that the server comes up with a single task thread, which
    // one task can block.
    env->setSetting(WebServerSettings::SERVER_THREADS, 1);
    ASSERT_TRUE(env->start());
    env->addUser("admin", "secret");

    std::promise<void> busy;
    std::promise<void> release;
    // A shared future can be copied, which keeps the lambda that captures it copyable as well.
    auto released = release.get_future().share();
    env->server().postTask([&busy, released] {
        busy.set_value();
        released.wait();
    });
    // The only task thread is now known to be inside the blocking task, so whatever is posted from
    // here on stays in the queue.
    busy.get_future().wait();

    auto client = std::make_unique<WebSocketTestClient>(env->plainPort, "/api/v1/");
    client->send(json{{"path", "sessions/authorize"},
                      {"method", "POST"},
                      {"callback_id", 1},
                      {"data", {{"username", "admin"}, {"password", "secret"}}}}
                     .dump());
    // Messages of one socket are handled in order: once this one is answered, the login is queued.
    EXPECT_EQ(test::ApiTestEnvironment::ask(*client, "GET", "hubs", nullptr, 2)["code"], 401);

    // Runs on a thread of its own: the blocking task still occupies the pool, and this test has to
    // release it while the stop is under way.
    auto stopped = std::async(std::launch::async, [&env] { env->stop(); });
    // 1001 is the WebSocket close code for an endpoint that is going away.
    EXPECT_EQ(client->readClose().code, 1001);
    client.reset();
    // The blocking task is released only once the server has stopped serving. Released earlier,
    // the thread could take the queued login and run it, and nothing would be left over for the
    // destruction to deal with.
    ASSERT_TRUE(vesk::test::eventually([&env] { return !env->server().isServing(); }));
    release.set_value();
    // Waits for the stop to end and would rethrow an exception from it.
    stopped.get();
    // The step under test: the login still queued is destroyed along with the server. No check
    // follows, since a task that outlived the parts it reaches would show as a crash or a
    // sanitizer report.
    env.reset();
}

} // namespace
