#include "WebServerTestEnvironment.h"

#include "api/WebUserManager.h"
#include "server/WebSocket.h"

#include "support/Eventually.h"
#include "support/TestTimerClock.h"
#include "support/WebSocketTestClient.h"

#include <gtest/gtest.h>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

using namespace webserver;
using nlohmann::json;
using vesk::test::WebSocketTestClient;

namespace {

class WebSocketTest : public ::testing::Test {
protected:
    // The socket of the client that connected last, once the server has it.
    WebSocketPtr waitForSocket() {
        vesk::test::eventually([this] { return env.lastConnectedSocket() != nullptr; });
        return env.lastConnectedSocket();
    }

    json ask(WebSocketTestClient& client, const std::string& message) {
        client.send(message);
        const auto answer = client.read();
        return answer ? json::parse(*answer) : json();
    }

    static SessionPtr makeSession(Session::SessionType type = Session::TYPE_PLAIN) {
        return std::make_shared<Session>(std::make_shared<WebUser>("tester", "secret"), "token", type, *WebServerManager::getInstance(), 0, "127.0.0.1");
    }

    // One that the user manager keeps, as is every session whose calls reach a route.
    SessionPtr registeredSession(Session::SessionType type) {
        auto& users = env.server().getUserManager();
        if (!users.findUser("tester")) {
            users.insertUser(std::make_shared<WebUser>("tester", "secret"));
        }
        return users.authenticate("tester", "secret", type, 0, "127.0.0.1");
    }

    test::WebServerTestEnvironment env;
};

TEST_F(WebSocketTest, AnswersCarryTheCallbackIdOnlyWhenPositive) {
    ASSERT_TRUE(env.start());
    WebSocketTestClient client(env.plainPort, "/api/v1/");
    auto socket = waitForSocket();
    ASSERT_TRUE(socket);
    EXPECT_EQ(socket->getUrl(), "/api/v1/");
    EXPECT_EQ(socket->getIp(), "127.0.0.1");

    socket->sendResponse({{"a", 1}}, nullptr, 200, 5);
    EXPECT_EQ(json::parse(*client.read()), json::parse(R"({"callback_id":5,"code":200,"data":{"a":1}})"));

    for (int id : {0, -1}) {
        socket->sendResponse({{"a", 1}}, nullptr, 200, id);
        EXPECT_EQ(json::parse(*client.read()), json::parse(R"({"code":200,"data":{"a":1}})")) << id;
    }

    socket->sendResponse(nullptr, nullptr, 204, 3);
    EXPECT_EQ(json::parse(*client.read()), json::parse(R"({"callback_id":3,"code":204})"));

    socket->sendResponse({{"ignored", true}}, nullptr, 404, 3);
    EXPECT_EQ(json::parse(*client.read()), json::parse(R"({"callback_id":3,"code":404,"error":null})"));
}

TEST_F(WebSocketTest, SendsFromOtherThreadsMeetAClosingConnectionSafely) {
    ASSERT_TRUE(env.start());
    // Events come from core and task threads while the peer may be going away at that moment.
    WebSocketPtr previous;
    for (int round = 1; round <= 20; ++round) {
        auto client = std::make_unique<WebSocketTestClient>(env.plainPort, "/api/v1/");
        ASSERT_TRUE(vesk::test::eventually([this, &previous] { return env.lastConnectedSocket() != previous; }));
        auto socket = previous = env.lastConnectedSocket();
        std::atomic<bool> stop{false};
        std::thread sender([&socket, &stop] {
            while (!stop) {
                socket->sendJson({{"event", "tick"}});
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        // Caught here, since the sender must be joined before the test may end.
        EXPECT_NO_THROW(EXPECT_TRUE(client->read().has_value()));
        client.reset();
        EXPECT_TRUE(vesk::test::eventually([this, round] { return env.disconnectedSockets() == round; }));
        stop = true;
        sender.join();
    }
}

TEST_F(WebSocketTest, WaitingSendsHoldNoSession) {
    // At its stop the server waits until nothing but itself holds a session; a send that the stopped
    // I/O threads never ran must not be a holder, or the stop waits for ever.
    ASSERT_TRUE(env.start());
    WebSocketTestClient client(env.plainPort, "/api/v1/");
    auto socket = waitForSocket();
    ASSERT_TRUE(socket);
    const auto session = makeSession();
    socket->setSession(session);
    const auto holders = session.use_count();
    auto most = holders;
    for (int i = 0; i < 200; ++i) {
        // Sent from outside the I/O threads, so each send waits on the connection's strand for a moment.
        socket->sendJson({{"event", "tick"}});
        most = std::max(most, session.use_count());
    }
    EXPECT_EQ(most, holders);
    socket->setSession(nullptr);
}

TEST_F(WebSocketTest, MalformedRequestsAreAnsweredAndTheSocketStaysOpen) {
    ASSERT_TRUE(env.start());
    WebSocketTestClient client(env.plainPort, "/api/v1/");

    auto notJson = ask(client, "not json");
    EXPECT_EQ(notJson["code"], 400);
    EXPECT_FALSE(notJson.contains("callback_id"));
    EXPECT_EQ(notJson["error"]["message"].get<std::string>().rfind("Parsing failed: ", 0), 0u) << notJson;

    auto noPath = ask(client, R"({"callback_id": 7, "method": "GET"})");
    EXPECT_EQ(noPath["code"], 400);
    EXPECT_EQ(noPath["callback_id"], 7);
    EXPECT_EQ(noPath["error"]["message"].get<std::string>().rfind("Parsing failed: ", 0), 0u) << noPath;

    auto textId = ask(client, R"({"callback_id": "7", "method": "GET", "path": "hubs"})");
    EXPECT_EQ(textId["code"], 400);
    EXPECT_FALSE(textId.contains("callback_id"));

    auto badMethod = ask(client, R"({"callback_id": 2, "method": "FETCH", "path": "hubs"})");
    EXPECT_EQ(badMethod["code"], 400);
    EXPECT_EQ(badMethod["error"]["message"], "Parsing failed: Unsupported method");

    auto stillServed = ask(client, R"({"callback_id": 3, "method": "GET", "path": "hubs"})");
    EXPECT_EQ(stillServed, json::parse(R"({"callback_id":3,"code":401,"error":{"message":"Not authorized"}})"));
}

TEST_F(WebSocketTest, DeeplyNestedRequestsAreRefusedBeforeLogin) {
    ASSERT_TRUE(env.start());
    WebSocketTestClient client(env.plainPort, "/api/v1/");

    const std::string deep = R"({"callback_id":4,"path":"x","method":"GET","data":)" + std::string(200000, '[') +
                             std::string(200000, ']') + "}";
    auto refused = ask(client, deep);
    EXPECT_EQ(refused["code"], 400) << refused;
    EXPECT_NE(refused["error"]["message"].get<std::string>().find("nested too deeply"), std::string::npos) << refused;

    // Ordinary nesting is still read: the request gets as far as the login check.
    const std::string shallow = R"({"callback_id":5,"path":"hubs","method":"GET","data":)" + std::string(60, '[') +
                                std::string(60, ']') + "}";
    EXPECT_EQ(ask(client, shallow)["code"], 401);
}

TEST_F(WebSocketTest, RequestPathsFollowTheSocketUrl) {
    ASSERT_TRUE(env.start());
    WebSocketTestClient root(env.plainPort, "/");
    EXPECT_EQ(ask(root, R"({"method": "GET", "path": "api/v2/hubs"})"),
              json::parse(R"({"code":412,"error":{"message":"Unsupported API version"}})"));
    EXPECT_EQ(ask(root, R"({"method": "GET", "path": "api/v1/sessions"})")["error"]["message"],
              "Invalid command/method (not authenticated)");
}

TEST_F(WebSocketTest, SessionsAreCheckedAgainstTheTransport) {
    ASSERT_TRUE(env.start());
    WebSocketTestClient client(env.plainPort, "/api/v1/");
    auto socket = waitForSocket();
    ASSERT_TRUE(socket);

    socket->setSession(registeredSession(Session::TYPE_SECURE));
    EXPECT_EQ(ask(client, R"({"method": "GET", "path": "hubs"})")["code"], 406);
    socket->setSession(registeredSession(Session::TYPE_BASIC_AUTH));
    EXPECT_EQ(ask(client, R"({"method": "GET", "path": "no_such_section"})"),
              json::parse(R"({"code":404,"error":{"message":"Section not found"}})"));
    EXPECT_EQ(env.server().findSocketBySession(socket->getSession()->getId()), socket);
}

TEST_F(WebSocketTest, InvalidUtf8InAnAnswerIsReplaced) {
    ASSERT_TRUE(env.start());
    WebSocketTestClient client(env.plainPort, "/api/v1/");
    auto socket = waitForSocket();
    ASSERT_TRUE(socket);

    socket->sendResponse({{"nick", "bad\xff nick"}}, nullptr, 200, 4);
    const auto answer = json::parse(*client.read());
    EXPECT_EQ(answer["code"], 200);
    EXPECT_EQ(answer["data"]["nick"], "bad\xEF\xBF\xBD nick");
}

TEST_F(WebSocketTest, TextsOfEveryFrameLengthArriveWholeAndInvalidUtf8IsNeverSent) {
    ASSERT_TRUE(env.start());
    WebSocketTestClient client(env.plainPort, "/api/v1/");
    auto socket = waitForSocket();
    ASSERT_TRUE(socket);

    for (const size_t length : {0, 1, 125, 126, 65535, 65536, 1 << 20}) {
        const auto text = std::string(length, 'a') + "\xC3\xA4";
        socket->sendText(text);
        const auto received = client.read();
        ASSERT_TRUE(received) << length;
        EXPECT_EQ(*received, text) << length;
    }
    // The client would close the connection on a text frame that is not UTF-8.
    socket->sendText(std::string(70000, 'a') + "\xff");
    socket->sendText("after");
    EXPECT_EQ(client.read(), std::optional<std::string>("after"));
}

TEST_F(WebSocketTest, UnauthenticatedSocketsAreClosedAfterAMinute) {
    vesk::test::TestTimerClock clock;
    ASSERT_TRUE(env.start());
    WebSocketTestClient anonymous(env.plainPort, "/api/v1/");
    auto anonymousSocket = waitForSocket();
    WebSocketTestClient authenticated(env.plainPort, "/api/v1/");
    for (int i = 0; i < 1000 && env.lastConnectedSocket() == anonymousSocket; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto authenticatedSocket = env.lastConnectedSocket();
    authenticatedSocket->setSession(makeSession());

    clock.advance(std::chrono::milliseconds(WebServerManager::authenticationTimeoutMillis));
    env.server().checkSockets();
    clock.advance(std::chrono::milliseconds(1));
    env.server().checkSockets();

    const auto close = anonymous.readClose();
    EXPECT_EQ(close.code, 1008);
    EXPECT_EQ(close.reason, "Authentication timeout");
    authenticatedSocket->sendResponse(nullptr, nullptr, 204, 1);
    EXPECT_EQ(json::parse(*authenticated.read())["code"], 204) << "the authenticated socket stays open";
    // The server's threads read this clock when they log a client's going, so they end before it.
    env.stop();
}

TEST_F(WebSocketTest, SocketsThatStopAnsweringPingsAreClosed) {
    env.setSetting(WebServerSettings::PING_INTERVAL, 1);
    env.setSetting(WebServerSettings::PING_TIMEOUT, 1);
    ASSERT_TRUE(env.start());
    WebSocketTestClient client(env.plainPort, "/api/v1/");
    ASSERT_TRUE(waitForSocket());

    // Not reading leaves the server's ping unanswered.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const auto close = client.readClose();
    EXPECT_EQ(close.code, 1011);
    EXPECT_EQ(close.reason, "PONG timed out");
}

TEST_F(WebSocketTest, StoppingTheServerClosesTheSockets) {
    ASSERT_TRUE(env.start());
    WebSocketTestClient client(env.plainPort, "/api/v1/");
    ASSERT_TRUE(waitForSocket());

    std::thread stopper([this] { env.stop(); });
    const auto close = client.readClose();
    stopper.join();
    EXPECT_EQ(close.code, 1001);
    EXPECT_EQ(close.reason, "Shutting down");
    EXPECT_EQ(env.disconnectedSockets(), 1);
}

// A client whose upgrade was still on its way when the stop closed the sockets opens afterwards;
// the stop waits for every socket to go, so that one must be closed too.
TEST_F(WebSocketTest, ASocketOpeningWhileTheServerStopsIsClosedAndTheStopEnds) {
    ASSERT_TRUE(env.start());
    // A peer that reads nothing leaves its close unanswered, so the stop waits out the library's
    // close time-out for it.
    WebSocketTestClient silent(env.plainPort, "/api/v1/");
    ASSERT_TRUE(waitForSocket());
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket raw(context);
    raw.connect({boost::asio::ip::make_address("127.0.0.1"), env.plainPort});
    boost::asio::write(raw, boost::asio::buffer(std::string("GET /api/v1/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                            "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                                            "Sec-WebSocket-Version: 13\r\n")));

    auto stopped = std::async(std::launch::async, [this] { env.stop(); });
    ASSERT_TRUE(vesk::test::eventually([this] { return !env.server().isListeningPlain(); }));
    // The sockets that were open are closed right after the listening ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    boost::asio::write(raw, boost::asio::buffer(std::string("\r\n")));

    boost::asio::streambuf received;
    boost::asio::read_until(raw, received, "\r\n\r\n");
    const bool stopEnded = stopped.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    raw.close();
    stopped.get();
    EXPECT_TRUE(stopEnded);
    EXPECT_FALSE(env.server().isServing());
}

// The draft of 2010 has a framing whose messages the library reads without any size limit, so one
// endless message before any login would take all memory. Its upgrades are refused.
TEST_F(WebSocketTest, UpgradesOfTheOldWebSocketDraftAreRefused) {
    ASSERT_TRUE(env.start());
    for (const std::string version : {"", "Sec-WebSocket-Version: 0\r\n"}) {
        boost::asio::io_context context;
        boost::asio::ip::tcp::socket raw(context);
        raw.connect({boost::asio::ip::make_address("127.0.0.1"), env.plainPort});
        boost::asio::write(raw, boost::asio::buffer("GET /api/v1/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                    "Connection: Upgrade\r\nUpgrade: WebSocket\r\n"
                                                    "Origin: http://127.0.0.1\r\n" +
                                                    version +
                                                    "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
                                                    "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n\r\n^n:ds[4U"));

        boost::asio::streambuf received;
        boost::asio::read_until(raw, received, "\r\n\r\n");
        const std::string answer(boost::asio::buffers_begin(received.data()), boost::asio::buffers_end(received.data()));
        EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << version << answer;
        EXPECT_NE(answer.find("Sec-WebSocket-Version: 13,8,7\r\n"), std::string::npos) << answer;
    }
    EXPECT_FALSE(env.lastConnectedSocket());

    WebSocketTestClient current(env.plainPort, "/api/v1/");
    EXPECT_EQ(ask(current, R"({"callback_id": 1, "method": "GET", "path": "hubs"})")["code"], 401);
}

// Peers that reset their connection while pongs are written to them, or that send a broken frame
// after their close, make the library write lines it calls fatal; one connection's end, any client
// can make them at will, so they are counted as the other connection errors are.
TEST_F(WebSocketTest, PeersThatResetWhileAnsweredLeaveOneLogLineAMinute) {
    vesk::test::TestTimerClock clock;
    ASSERT_TRUE(env.start());
    const std::string pings = [] {
        std::string frames;
        for (int i = 0; i < 200; ++i) {
            frames += std::string("\x89\xfd\0\0\0\0", 6) + std::string(125, 'p');
        }
        return frames;
    }();
    const std::string closeThenBrokenFrame = std::string("\x88\x80\0\0\0\0\x83\x80\0\0\0\0", 12);
    constexpr int peers = 40;
    for (int i = 0; i < peers; ++i) {
        boost::asio::io_context context;
        boost::asio::ip::tcp::socket raw(context);
        raw.connect({boost::asio::ip::make_address("127.0.0.1"), env.plainPort});
        boost::asio::write(raw, boost::asio::buffer(std::string("GET /api/v1/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                                "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                                                "Sec-WebSocket-Version: 13\r\n\r\n")));
        boost::asio::streambuf upgraded;
        boost::asio::read_until(raw, upgraded, "\r\n\r\n");
        boost::asio::write(raw, boost::asio::buffer(i % 2 == 0 ? pings : closeThenBrokenFrame));
        raw.set_option(boost::asio::socket_base::linger(true, 0));
        raw.close();
    }
    ASSERT_TRUE(vesk::test::eventually([this] { return env.disconnectedSockets() == peers; }));

    EXPECT_LE(env.countLogged("fatal: "), 1);
    // The server's threads read this clock when they log, so they end before it.
    env.stop();
}

// An answer that comes after its peer left (a login's reply to a client that closed at once) finds
// no connection; any client can do that at will, so those lines are counted as the other
// connection errors are instead of each being a fatal one.
TEST_F(WebSocketTest, AnswersToAPeerThatLeftLeaveOneLogLineAMinute) {
    vesk::test::TestTimerClock clock;
    ASSERT_TRUE(env.start());
    auto client = std::make_unique<WebSocketTestClient>(env.plainPort, "/api/v1/");
    const auto socket = waitForSocket();
    ASSERT_TRUE(socket);
    client.reset();
    ASSERT_TRUE(vesk::test::eventually([&socket] { return socket->getHandle().expired(); }));

    for (int i = 0; i < 50; ++i) {
        socket->sendResponse(nullptr, {{"message", "Invalid username or password"}}, 401, 1);
    }
    EXPECT_EQ(env.countLogged("fatal: "), 0);
    EXPECT_LE(env.countLogged("error: Websocket: Failed to send data: "), 1);
    // The server's threads read this clock when they log, so they end before it.
    env.stop();
}

TEST_F(WebSocketTest, SecureSocketsWork) {
    ASSERT_TRUE(env.start());
    WebSocketTestClient client(env.tlsPort, "/api/v1/", true);
    auto socket = waitForSocket();
    ASSERT_TRUE(socket);
    EXPECT_TRUE(socket->isSecure());
    EXPECT_EQ(ask(client, R"({"callback_id": 1, "method": "GET", "path": "hubs"})")["code"], 401);
}

TEST_F(WebSocketTest, TrafficIsReportedWithItsSecretsHidden) {
    ASSERT_TRUE(env.start());
    WebSocketTestClient client(env.plainPort, "/api/v1/");
    ask(client, R"({"method":"POST","path":"sessions/authorize","data":{"username":"a","password":"s3cret"}})");

    bool reported = false;
    for (int i = 0; i < 1000 && !reported; ++i) {
        for (const auto& line : env.traffic()) {
            EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
            reported = reported || line.find(R"("password":"<hidden>")") != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(reported);
}

// The number of requests "x" the server has read, once it has stopped growing for a while.
size_t settledReads(test::WebServerTestEnvironment& env) {
    const auto reads = [&env] {
        const auto lines = env.traffic();
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), "x"));
    };
    for (auto last = reads();; ) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto now = reads();
        if (now == last) {
            return now;
        }
        last = now;
    }
}

TEST_F(WebSocketTest, APeerThatLeavesItsAnswersUnreadIsReadNoFurtherUntilItTakesThem) {
    ASSERT_TRUE(env.start());
    // A small receive window keeps the answers in the server's memory rather than in the kernel's buffers.
    WebSocketTestClient client(env.plainPort, "/api/v1/", false, 4096);
    constexpr size_t requests = 60000;
    for (size_t i = 0; i < requests; ++i) {
        client.send("x");
    }
    const auto readBeforeAnswersWereTaken = settledReads(env);
    EXPECT_LT(readBeforeAnswersWereTaken, requests);

    // Taking the answers lets the server read on: no request is lost.
    for (size_t i = 0; i < requests; ++i) {
        const auto answer = client.read();
        ASSERT_TRUE(answer) << i;
        ASSERT_EQ(json::parse(*answer)["code"], 400) << i;
    }
    EXPECT_EQ(settledReads(env), requests);
}

TEST_F(WebSocketTest, APeerWhoseAnswersPiledUpIsReadRightlyAfterItTookThem) {
    ASSERT_TRUE(env.start());
    WebSocketTestClient client(env.plainPort, "/api/v1/", false, 4096);
    // The parser's error quotes an unterminated string whole: one request, and 2 MB wait to be sent.
    client.send("\"" + std::string(2 << 20, 'a'));
    const auto answer = client.read();
    ASSERT_TRUE(answer);
    EXPECT_GT(answer->size(), size_t(2 << 20));
    // Time for the server to see its backlog gone and read on, before the next requests come.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    constexpr int requests = 3000;
    for (int i = 1; i <= requests; ++i) {
        client.send(R"({"callback_id": )" + std::to_string(i) + R"(, "method": "GET", "path": "hubs"})");
    }
    for (int i = 1; i <= requests; ++i) {
        const auto next = client.read();
        ASSERT_TRUE(next) << i;
        const auto parsed = json::parse(*next);
        ASSERT_EQ(parsed["callback_id"], i) << *next;
        ASSERT_EQ(parsed["code"], 401) << *next;
    }
}

// Event texts of 1 MiB each, sent to the socket as core threads send them, read or not.
void sendEvents(WebSocket& socket, int count) {
    const std::string text = "\"" + std::string((1 << 20) - 2, 'e') + "\"";
    for (int i = 0; i < count; ++i) {
        socket.sendText(text);
    }
}

TEST_F(WebSocketTest, ASocketThatLeavesTooManyEventsUnreadIsClosed) {
    ASSERT_TRUE(env.start());
    WebSocketTestClient client(env.plainPort, "/api/v1/", false, 4096);
    const auto socket = waitForSocket();
    ASSERT_TRUE(socket);
    // The library takes all that waits into one write when the last one ends, and only what came
    // after counts as waiting: while that write stalls, more than 64 MiB must follow it.
    sendEvents(*socket, 160);
    EXPECT_TRUE(vesk::test::eventually([this] { return env.disconnectedSockets() == 1; }));
    EXPECT_EQ(env.countLogged("error: Websocket: Closing a socket that left more than 64 MiB unread"), 1);
}

TEST_F(WebSocketTest, ASocketThatReadsItsEventsLateGetsEveryOne) {
    ASSERT_TRUE(env.start());
    WebSocketTestClient client(env.plainPort, "/api/v1/", false, 4096);
    const auto socket = waitForSocket();
    ASSERT_TRUE(socket);
    constexpr int events = 24;
    sendEvents(*socket, events);
    for (int i = 0; i < events; ++i) {
        const auto event = client.read();
        ASSERT_TRUE(event) << i;
        ASSERT_EQ(event->size(), size_t(1 << 20)) << i;
    }
    EXPECT_EQ(env.disconnectedSockets(), 0);
}

// Counts the traffic events it is handed.
class TrafficCounter : public WebServerManagerListener {
public:
    void on(SocketData, const std::string&, TransportType, Direction, const std::string&) noexcept override { ++lines; }

    std::atomic<int> lines{0};
};

TEST_F(WebSocketTest, TrafficIsMadeOnlyWhileATrafficListenerIsRegistered) {
    // One request and its answer in a run of the server; stopping delivers what traffic was gathered.
    const auto serveOneRequest = [this] {
        ASSERT_TRUE(env.start());
        {
            WebSocketTestClient client(env.plainPort, "/api/v1/");
            EXPECT_EQ(ask(client, R"({"callback_id": 1, "method": "GET", "path": "hubs"})")["code"], 401);
        }
        env.stop();
    };
    TrafficCounter plain;
    TrafficCounter traffic;
    env.server().addListener(&plain);
    env.server().removeTrafficListener(&env);
    EXPECT_FALSE(env.server().isTrafficListened());

    serveOneRequest();
    EXPECT_EQ(plain.lines, 0);

    env.server().addTrafficListener(&traffic);
    EXPECT_TRUE(env.server().isTrafficListened());
    serveOneRequest();
    // A listener of the other events sees the traffic that a traffic listener asked for.
    EXPECT_EQ(traffic.lines, 2);
    EXPECT_EQ(plain.lines, 2);

    env.server().removeTrafficListener(&traffic);
    env.server().removeListener(&plain);
    EXPECT_FALSE(env.server().isTrafficListened());
}

} // namespace
