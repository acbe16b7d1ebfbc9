/*
 * Drives a running web server through its plain and TLS ports and checks what a client sees for
 * static files, API calls, credentials, malformed requests and slow connections. The fixture
 * writes its resource files and starts the server before each test body. Most tests send a single
 * request at a time through get or HttpTestClient::request and compare status, reason, headers and
 * body. The timeout tests set the server's read limit, write raw bytes to a socket and use
 * readUntilClosed to tell an ended connection from one the server still holds.
 */
#include "WebServerTestEnvironment.h"

#include "support/HttpTestClient.h"
#include "support/WebSocketTestClient.h"

#include <websocketpp/base64/base64.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

using namespace webserver;
using nlohmann::json;
using vesk::test::HttpTestClient;

namespace {

class HttpRequestHandlingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Just the compressed form is written here, so a request for /main.js that brings back
        // this text was answered from the .gz file.
        env.resources.write("main.js.gz", "compressed");
        // The size of 1000 is the total that the range test expects after the slash in "bytes
        // 0-99/1000".
        env.resources.write("data.bin", std::string(1000, 'x'));
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to talk
        // to a server that did not start.
        ASSERT_TRUE(env.start());
    }

    // Covers plain GET requests alone; tests that need another method, a body or the TLS port call
    // HttpTestClient::request themselves.
    HttpTestClient::Answer get(const std::string& target, const std::map<std::string, std::string>& headers = {}) {
        return HttpTestClient::request(env.plainPort, "GET", target, headers);
    }

    // GoogleTest builds a new fixture object for each test, so each one works with its own
    // environment object.
    test::WebServerTestEnvironment env;
};

TEST_F(HttpRequestHandlingTest, StaticFilesThroughTheServer) {
    const auto index = get("/", {{"Accept", "text/html,application/xhtml+xml"}});
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.body, "<html>index</html>");
    EXPECT_EQ(index.header("cache-control"), "no-store");
    EXPECT_EQ(index.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(index.header("connection"), "close");

    // The script may be kept for long while the index page must not be stored at all: 31536000
    // seconds are 365 days of 86400 seconds.
    const auto script = get("/main.js", {{"Accept-Encoding", "gzip, deflate"}});
    EXPECT_EQ(script.body, "compressed");
    EXPECT_EQ(script.header("content-encoding"), "gzip");
    EXPECT_EQ(script.header("cache-control"), "max-age=31536000");

    // Both ends of a byte range are inclusive, so 0-99 asks for 100 bytes, not 99.
    const auto range = get("/data.bin", {{"Range", "bytes=0-99"}});
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.body.size(), 100u);
    EXPECT_EQ(range.header("content-range"), "bytes 0-99/1000");
}

TEST_F(HttpRequestHandlingTest, FileErrorsCarryTheirTextAsReasonAndBodyWithoutExtraHeaders) {
    // The same "/" is served with 200 above; here the request's Content-Type alone turns it into a
    // 406 whose text points to the API path.
    const auto json = get("/", {{"Content-Type", "application/json"}});
    EXPECT_EQ(json.status, 406);
    EXPECT_EQ(json.body, "File server won't serve JSON files. Did you mean \"/api/\" instead?");
    EXPECT_EQ(json.reason, json.body);

    const auto missing = get("/missing.css");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.reason, missing.body);
    EXPECT_EQ(missing.header("cache-control"), "<none>");
    EXPECT_EQ(missing.header("connection"), "close");

    // 400 instead of 404 tells that the path itself was refused, not looked up and found missing.
    EXPECT_EQ(get("/../secret.txt").status, 400);
    // The file exists and a GET for it succeeds, so it is the method that leads to this answer.
    EXPECT_EQ(HttpTestClient::request(env.plainPort, "DELETE", "/index.html").body, "Requested resource was not found");
}

// The request line may carry a NUL byte; the file system would stop reading the name there, so
// the file opened would not be the one whose extension chose the answer's type and caching.
TEST_F(HttpRequestHandlingTest, ATargetWithANulByteIsRefused) {
    using namespace std::string_literals;
    // The s suffix makes std::string literals that keep the bytes after the NUL. Plain literals
    // would end at "/index.html" as C strings, and the test would ask for an existing file.
    for (const auto& target : {"/index.html\0.png"s, "/index.html\0.js"s, "/index.html\0"s}) {
        const auto answer = get(target, {{"Accept-Encoding", "gzip"}});
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, "Invalid resource path");
        EXPECT_EQ(answer.header("content-type"), "<none>");
    }
    EXPECT_EQ(get("/index.html").status, 200) << "the server still answers";
}

TEST_F(HttpRequestHandlingTest, ApiCallsReachTheDispatcher) {
    // This request has no credentials either, yet gets 412 and not 401: the version is checked
    // before the authorization.
    const auto version = get("/api/v2/hubs");
    EXPECT_EQ(version.status, 412);
    EXPECT_EQ(json::parse(version.body), json::parse(R"({"message":"Unsupported API version"})"));
    EXPECT_EQ(version.header("content-type"), "application/json");
    EXPECT_EQ(version.header("connection"), "close");

    const auto anonymous = get("/api/v1/hubs");
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(json::parse(anonymous.body)["message"], "Not authorized");

    // Any resource beginning with "/api" is an API call.
    EXPECT_EQ(get("/apifoo/v1/hubs").header("content-type"), "application/json");
    // One character short of the "/api" prefix, the target goes to the file server, whose errors
    // carry no content type.
    EXPECT_EQ(get("/ap").header("content-type"), "<none>");

    // No credentials are sent, and the answer is a parse error instead of a 401, so this path is
    // open to anonymous callers. rfind with position 0 tests for a prefix; what follows is the
    // parser's own text and is left open.
    const auto body = HttpTestClient::request(env.plainPort, "POST", "/api/v1/sessions/authorize", {}, "{broken");
    EXPECT_EQ(body.status, 400);
    EXPECT_EQ(json::parse(body.body)["message"].get<std::string>().rfind("Parsing failed: ", 0), 0u) << body.body;

    // The same anonymous call as above, through the TLS port, has to end in the same 401.
    EXPECT_EQ(HttpTestClient::request(env.tlsPort, "GET", "/api/v1/hubs", {}, {}, true).status, 401);
}

TEST_F(HttpRequestHandlingTest, DeeplyNestedBodiesAreRefused) {
    // The brackets balance, so the body is well-formed JSON and its depth of 200000 is the one
    // thing left to refuse.
    const auto deep = HttpTestClient::request(env.plainPort, "POST", "/api/v1/sessions/authorize", {},
                                              std::string(200000, '[') + std::string(200000, ']'));
    EXPECT_EQ(deep.status, 400);
    EXPECT_NE(json::parse(deep.body)["message"].get<std::string>().find("nested too deeply"), std::string::npos)
        << deep.body;
}

// The server reads no chunked body: an API call would run on an empty one, with its defaults.
TEST_F(HttpRequestHandlingTest, ABodyWithoutItsLengthIsRefused) {
    const auto chunked = HttpTestClient::request(env.plainPort, "POST", "/api/v1/sessions/authorize",
                                                 {{"Transfer-Encoding", "chunked"}}, R"({"username":"a"})");
    // The plain text instead of a JSON message shows that the request was turned away before its
    // body was parsed for the API.
    EXPECT_EQ(chunked.status, 411);
    EXPECT_EQ(chunked.body, "The request must give its length (Content-Length)");
    EXPECT_EQ(HttpTestClient::request(env.plainPort, "POST", "/api/v1/sessions/authorize", {}, "{broken").status, 400)
        << "a body with its length is still read";
}

// Credentials that are present but wrong get a plain text reason. Missing ones get the JSON
// message "Not authorized" instead, as in the dispatcher test, so a client can tell the two apart.
TEST_F(HttpRequestHandlingTest, RejectedAuthorizationIsAnswered401WithItsReason) {
    const auto bearer = get("/api/v1/hubs", {{"Authorization", "Bearer nosuchtoken"}});
    EXPECT_EQ(bearer.status, 401);
    EXPECT_EQ(bearer.body, "Invalid authorization token (session expired?)");

    // Both headers are bad in different ways, so the text tells which one was read: the Bearer
    // token would give "Invalid authorization token (session expired?)" again. The target is a
    // static file that is served without credentials, which shows that wrong ones are refused
    // there as well.
    const auto preferred = get("/index.html", {{"Authorization", "Bearer nosuchtoken"},
                                               {"X-Authorization", "Basic " + websocketpp::base64_encode("nocolon")}});
    EXPECT_EQ(preferred.status, 401);
    EXPECT_EQ(preferred.body, "Invalid authorization token format");
}

TEST_F(HttpRequestHandlingTest, InvalidUtf8InAnAnswerIsReplacedNotFailed) {
    // The body is an opening quote followed by 0xFF, a byte that occurs nowhere in valid UTF-8.
    // The parser's message quotes the input it failed on, so the bad byte would end up in the
    // answer.
    const auto answer = HttpTestClient::request(env.plainPort, "POST", "/api/v1/hubs", {}, "\"\xff");
    EXPECT_EQ(answer.status, 400);
    // This parse throws on invalid UTF-8, so a raw 0xFF in the answer would fail the test here
    // already.
    const auto message = json::parse(answer.body)["message"].get<std::string>();
    EXPECT_EQ(message.rfind("Parsing failed: ", 0), 0u) << message;
    // These three bytes are U+FFFD, the replacement character, in UTF-8.
    EXPECT_NE(message.find("\xEF\xBF\xBD"), std::string::npos) << message;
}

TEST_F(HttpRequestHandlingTest, TrafficIsReportedWithTokensHidden) {
    get("/api/v1/hubs?auth_token=s3cret");
    std::vector<std::string> lines;
    // The events may arrive after the answer does, so this polls for up to about five seconds
    // (1000 times 5 ms) and stops once both lines are there.
    for (int i = 0; i < 1000 && lines.size() < 2; ++i) {
        lines = env.traffic();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Traffic events come from the task pool, whose threads may deliver them in either order.
    std::sort(lines.begin(), lines.end());
    // After sorting, the answer's line comes first although the request was made before it: the
    // two differ first after "<hidden>", where a space sorts before a colon.
    EXPECT_EQ(lines, (std::vector<std::string>{R"(/api/v1/hubs?auth_token=<hidden> (401): {"message":"Not authorized"})",
                                               "/api/v1/hubs?auth_token=<hidden>: "}));
}

// Reads what the server sends until it ends the connection or the limit passes.
std::optional<std::string> readUntilClosed(boost::asio::ip::tcp::socket& socket, boost::asio::io_context& context,
                                           std::chrono::milliseconds limit) {
    std::string received;
    // Stays empty unless the read completes, which is how a passed limit is told from an ended
    // connection.
    std::optional<boost::system::error_code> result;
    // Without a completion condition, async_read goes on until an error, so its completion means
    // that the connection ended. Which error it was does not matter: a reset counts as much as an
    // orderly close.
    boost::asio::async_read(socket, boost::asio::dynamic_buffer(received),
                            [&](boost::system::error_code error, std::size_t) { result = error; });
    context.run_for(limit);
    // After a timeout the read is still pending and its handler refers to locals of this function,
    // so the context must not be run again. The callers give up on nullopt at once.
    if (!result) {
        return std::nullopt;
    }
    return received;
}

TEST_F(HttpRequestHandlingTest, ConnectionsThatNeverFinishTheirRequestAreDropped) {
    // The limit is in milliseconds. The ten seconds allowed below are far more, so a slow machine
    // does not look like a held connection.
    env.server().getRequestReadTimeouts().setLimit(200);
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket socket(context);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), env.plainPort});
    // The blank line that ends the request head is left out, so the server has to go on waiting
    // for more.
    boost::asio::write(socket, boost::asio::buffer(std::string("GET / HTTP/1.1\r\nHost: a\r\n")));

    const auto received = readUntilClosed(socket, context, std::chrono::seconds(10));
    ASSERT_TRUE(received) << "the half-sent request still holds its connection";
    // The connection is cut without an answer, not even an error status.
    EXPECT_EQ(*received, "");
}

// An upload on a slow link takes longer than the limit as a whole; what counts is that its body
// keeps coming. One that stops is dropped all the same.
TEST_F(HttpRequestHandlingTest, BodiesThatKeepComingOutlastTheLimitAndStalledOnesAreDropped) {
    env.server().getRequestReadTimeouts().setLimit(500);
    // Announces 20 body bytes and then sends one every 100 ms. With 20 pieces the body is complete
    // after about two seconds, four times the limit, though no gap comes near 500 ms. With 5
    // pieces it stops 15 bytes short.
    const auto connectAndSend = [this](boost::asio::ip::tcp::socket& socket, size_t pieces) {
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), env.plainPort});
        boost::asio::write(socket, boost::asio::buffer(std::string("POST /api/v1/sessions/authorize HTTP/1.1\r\n"
                                                                   "Host: a\r\nContent-Length: 20\r\n\r\n")));
        for (size_t i = 0; i < pieces; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // A cut connection shows in the answer read below.
            boost::system::error_code ignored;
            boost::asio::write(socket, boost::asio::buffer(std::string("x")), ignored);
        }
    };

    boost::asio::io_context context;
    boost::asio::ip::tcp::socket slow(context);
    connectAndSend(slow, 20);
    const auto answered = readUntilClosed(slow, context, std::chrono::seconds(10));
    ASSERT_TRUE(answered);
    // Twenty times "x" is no JSON, so the 400 comes from the parser and proves that the whole body
    // arrived.
    EXPECT_NE(answered->find("HTTP/1.1 400"), std::string::npos) << "the slow body was cut: " << *answered;

    // The first run_for ran out of work and left its context stopped. A stopped io_context runs
    // nothing until it is restarted, so the second connection gets its own.
    boost::asio::io_context stalledContext;
    boost::asio::ip::tcp::socket stalled(stalledContext);
    connectAndSend(stalled, 5);
    const auto dropped = readUntilClosed(stalled, stalledContext, std::chrono::seconds(10));
    ASSERT_TRUE(dropped) << "the stalled body still holds its connection";
    EXPECT_EQ(*dropped, "");
}

// The limit leaves a loaded test machine time to take a whole request.
TEST_F(HttpRequestHandlingTest, RequestsAndSocketsInTimeAreNotCut) {
    env.server().getRequestReadTimeouts().setLimit(1500);
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket socket(context);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), env.plainPort});
    boost::asio::write(socket, boost::asio::buffer(std::string("GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n")));
    const auto received = readUntilClosed(socket, context, std::chrono::seconds(10));
    ASSERT_TRUE(received);
    EXPECT_NE(received->find("<html>index</html>"), std::string::npos);

    // A WebSocket outlives the limit: its open handler ended the timing.
    vesk::test::WebSocketTestClient client(env.plainPort, "/api/v1/");
    // Sleeps 500 ms past the limit of 1500 ms, so a timer still running on this connection would
    // have cut it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    client.send(R"({"callback_id": 1, "method": "GET", "path": "hubs"})");
    const auto answer = client.read();
    ASSERT_TRUE(answer);
    // The client never logged in, so 401 is the expected answer; what counts is that the message
    // still reaches the API.
    EXPECT_EQ(json::parse(*answer)["code"], 401);
}

} // namespace
