#include "webapi/api/ApiTestEnvironment.h"

#include "server/FileServer.h"

#include "support/Eventually.h"
#include "support/HttpTestClient.h"
#include "support/ScopedInstances.h"
#include "support/ScriptedHttpServer.h"
#include "support/TestTimerClock.h"

#include <torvane/ConnectivityManager.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <string>
#include <thread>

using namespace webserver;
using vesk::test::HttpTestClient;
using vesk::test::ScriptedHttpServer;
using webserver::test::ApiTestEnvironment;

namespace {

// The percent-escaped form of every character but letters and digits.
std::string escapeAll(const std::string& text) {
    static const char* digits = "0123456789ABCDEF";
    std::string escaped;
    for (const unsigned char c : text) {
        if (std::isalnum(c)) {
            escaped += static_cast<char>(c);
        } else {
            escaped += {'%', digits[c >> 4], digits[c & 15]};
        }
    }
    return escaped;
}

// "/proxy" of the real web server with an admin session, in front of a scripted HTTP server.
class FileServerProxyTest : public ::testing::Test {
protected:
    FileServerProxyTest() : origin([this](const ScriptedHttpServer::Request& request) { return answerFor(request); }) {}

    void SetUp() override {
        env.addUser("admin", "secret");
        token = env.login("admin", "secret")["auth_token"];
    }

    void TearDown() override {
        releaseStall();
        EXPECT_TRUE(env.endAllSessions());
    }

    void releaseStall() {
        if (!stallReleased) {
            stallReleased = true;
            release.set_value();
        }
    }

    // The origin's answers by path; "/stall" waits until the test releases it.
    std::string answerFor(const ScriptedHttpServer::Request& request) {
        if (request.target == "/stall") {
            released.wait();
            return ScriptedHttpServer::answer("late");
        }
        if (request.target == "/missing") {
            return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        }
        if (request.target.rfind("/status/", 0) == 0) {
            return "HTTP/1.1 " + request.target.substr(8) + " Odd\r\nContent-Length: 0\r\n\r\n";
        }
        if (request.target == "/empty") {
            return ScriptedHttpServer::answer("");
        }
        if (request.target == "/huge") {
            return ScriptedHttpServer::answer(std::string(FileServer::MAX_PROXY_BODY_BYTES + 1, 'x'));
        }
        return ScriptedHttpServer::answer("body of " + request.target, "200 OK", "Content-Type: text/css\r\n");
    }

    HttpTestClient::Answer proxy(const std::string& query) {
        return HttpTestClient::request(env.plainPort, "GET", "/proxy" + query,
                                       {{"Authorization", "Bearer " + token}});
    }

    std::future<HttpTestClient::Answer> proxyLater(const std::string& query) {
        return std::async(std::launch::async, [this, query] { return proxy(query); });
    }

    // Moves the clock in steps shorter than the silence a download is allowed until the answer comes.
    static bool answeredAsTimePasses(vesk::test::TestTimerClock& clock, std::future<HttpTestClient::Answer>& answer) {
        for (int i = 0; i < 400; ++i) {
            clock.advance(std::chrono::milliseconds(FileServer::PROXY_NO_DATA_TIMEOUT_MILLIS / 2));
            if (answer.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) {
                return true;
            }
        }
        return false;
    }

    ApiTestEnvironment env;
    vesk::test::ScopedInstances<vesk::ConnectivityManager> connectivity;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool stallReleased = false;
    ScriptedHttpServer origin;
    std::string token;
};

TEST_F(FileServerProxyTest, TheBodyIsAnsweredWithoutTheOriginsHeaders) {
    const auto answer = proxy("?url=" + escapeAll(origin.url("/style.css")));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "body of /style.css");
    EXPECT_EQ(answer.header("content-type"), "<none>");
}

// An empty file is content too: its download succeeded.
TEST_F(FileServerProxyTest, AnEmptyBodyOfASuccessfulDownloadIsAnsweredAsIs) {
    const auto answer = proxy("?url=" + escapeAll(origin.url("/empty")));
    EXPECT_EQ(answer.status, 200) << answer.reason;
    EXPECT_EQ(answer.body, "");
}

TEST_F(FileServerProxyTest, EscapesBecomeBytesAndPlusABlank) {
    // Escaped as a browser's encodeURIComponent would.
    const auto answer = proxy("?url=" + escapeAll(origin.url("/a")) + "%2Fb%3Fq%3D1%26r%3D2");
    EXPECT_EQ(answer.status, 200) << answer.reason;
    ASSERT_EQ(origin.requests().size(), 1u);
    EXPECT_EQ(origin.requests().front().target, "/a/b?q=1&r=2");

    // The blank that a "+" gives reaches the download, which refuses it in a request line.
    const auto plus = proxy("?url=" + escapeAll(origin.url("/a")) + "+b");
    EXPECT_EQ(plus.status, 406);
    EXPECT_NE(plus.reason.find(origin.url("/a") + " b"), std::string::npos) << plus.reason;
    EXPECT_EQ(origin.requests().size(), 1u);
}

TEST_F(FileServerProxyTest, RequestErrors) {
    struct Case {
        std::string query;
        int status;
        std::string reason;
    };
    const Case cases[] = {
        {"", 400, "Proxy URL missing"},
        {"?url=", 400, "Proxy URL missing"},
        {"?other=http%3A%2F%2Fx", 400, "Proxy URL missing"},
        {"?url=http%3A%2F%2Fx%4", 400, "Invalid URL http%3A%2F%2Fx%4"},
        {"?url=%zz", 400, "Invalid URL %zz"},
    };
    for (const auto& c : cases) {
        const auto answer = proxy(c.query);
        EXPECT_EQ(answer.status, c.status) << c.query;
        EXPECT_EQ(answer.reason, c.reason) << c.query;
    }
    EXPECT_TRUE(origin.requests().empty());

    const auto anonymous = HttpTestClient::request(env.plainPort, "GET", "/proxy?url=" + escapeAll(origin.url("/")));
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(anonymous.reason, "Not authorized");
}

TEST_F(FileServerProxyTest, FailedDownloadsAnswerTheirStatusOr406) {
    const auto url = origin.url("/missing");
    const auto missing = proxy("?url=" + escapeAll(url));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.reason.rfind("Not Found", 0), 0u) << missing.reason;
    EXPECT_NE(missing.reason.find(url), std::string::npos) << missing.reason;

    // Nobody listens there any more: the failure has no status line.
    const auto refused = proxy("?url=" + escapeAll("http://127.0.0.1:1/"));
    EXPECT_EQ(refused.status, 406);
    EXPECT_FALSE(refused.reason.empty());
}

TEST_F(FileServerProxyTest, AnOriginStatusThatNoAnswerMayCarryIsAnswered406) {
    // A 101 answer would turn the web client's HTTP connection into a WebSocket that has none.
    for (const std::string code : {"101", "199", "0", "512", "600", "99999999999", "4294967700"}) {
        const auto url = origin.url("/status/" + code);
        const auto answer = proxy("?url=" + escapeAll(url));
        EXPECT_EQ(answer.status, 406) << code;
        EXPECT_EQ(answer.reason.rfind("HTTP/1.1 " + code + " Odd", 0), 0u) << answer.reason;
    }
    for (const int code : {303, 418, 499, 511}) {
        const auto passed = proxy("?url=" + escapeAll(origin.url("/status/" + std::to_string(code))));
        EXPECT_EQ(passed.status, code);
    }
}

// The download refused the origin's answer and read none of its body: a success status would hand
// the web client the reason text as the file.
TEST_F(FileServerProxyTest, AFailedDownloadIsNeverAnsweredAsASuccess) {
    for (const std::string code : {"201", "203", "204", "206", "299", "200x", "4294967496"}) {
        const auto answer = proxy("?url=" + escapeAll(origin.url("/status/" + code)));
        EXPECT_EQ(answer.status, 406) << code;
        EXPECT_EQ(answer.reason.rfind("HTTP/1.1 " + code + " Odd", 0), 0u) << answer.reason;
    }
}

TEST_F(FileServerProxyTest, ABodyOverTheEndpointsLimitFailsTheDownload) {
    const auto answer = proxy("?url=" + escapeAll(origin.url("/huge")));
    EXPECT_EQ(answer.status, 406);
    EXPECT_EQ(answer.reason.rfind("Too much data in response body", 0), 0u) << answer.reason;
    EXPECT_TRUE(answer.body.size() < 1000);
}

TEST_F(FileServerProxyTest, AnOriginThatFallsSilentOrNeverFinishesIsGivenUp) {
    vesk::test::TestTimerClock clock;
    auto silent = proxyLater("?url=" + escapeAll(origin.url("/stall")));
    ASSERT_TRUE(vesk::test::eventually([this] { return origin.requests().size() == 1; }));
    const bool silenceGivenUp = answeredAsTimePasses(clock, silent);
    // Lets a download that was not given up end, so that its request returns either way.
    releaseStall();
    ASSERT_TRUE(silenceGivenUp);
    const auto silentAnswer = silent.get();
    EXPECT_EQ(silentAnswer.status, 406);
    EXPECT_EQ(silentAnswer.reason.rfind("Connection timeout", 0), 0u) << silentAnswer.reason;

    std::atomic<bool> stopped{false};
    // Never silent for long and never done: one header line after another.
    ScriptedHttpServer trickling([&](const ScriptedHttpServer::Request&, const ScriptedHttpServer::Writer& write) {
        for (bool open = write("HTTP/1.1 200 OK\r\n"); open && !stopped; open = write("X-Filler: 1\r\n")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    auto endless = proxyLater("?url=" + escapeAll(trickling.url("/endless")));
    ASSERT_TRUE(vesk::test::eventually([&] { return trickling.requests().size() == 1; }));
    const bool givenUp = answeredAsTimePasses(clock, endless);
    stopped = true;
    ASSERT_TRUE(givenUp);
    const auto endlessAnswer = endless.get();
    EXPECT_EQ(endlessAnswer.status, 406);
    EXPECT_EQ(endlessAnswer.reason.rfind("Download time limit exceeded", 0), 0u) << endlessAnswer.reason;
}

TEST_F(FileServerProxyTest, TwoDownloadsAreBothAnswered) {
    auto first = proxyLater("?url=" + escapeAll(origin.url("/first")));
    auto second = proxyLater("?url=" + escapeAll(origin.url("/second")));
    EXPECT_EQ(first.get().body, "body of /first");
    EXPECT_EQ(second.get().body, "body of /second");
}

TEST_F(FileServerProxyTest, StoppingWaitsForAPendingDownload) {
    auto pending = proxyLater("?url=" + escapeAll(origin.url("/stall")));
    ASSERT_TRUE(vesk::test::eventually([this] { return origin.requests().size() == 1; }));

    // The file server's own stop, as the web server's stop calls it first; the server keeps
    // running, so the answer surely reaches the client.
    auto stopped = std::async(std::launch::async, [this] { env.server().getFileServer().stop(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    releaseStall();
    stopped.get();
    const auto answer = pending.get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "late");
}

TEST_F(FileServerProxyTest, StoppingGivesUpOnAStalledDownloadAtItsDeadline) {
    auto pending = proxyLater("?url=" + escapeAll(origin.url("/stall")));
    ASSERT_TRUE(vesk::test::eventually([this] { return origin.requests().size() == 1; }));

    env.server().getFileServer().stop(100);
    EXPECT_TRUE(vesk::test::eventually([this] { return env.logged("Stopped waiting for 1 proxy download(s)"); }));
    // The abandoned download's completion never runs: stopping the server ends the request unanswered.
    releaseStall();
    env.stop();
    EXPECT_ANY_THROW(pending.get());
}

} // namespace
