/*
 * Runs real downloads against small scripted servers on the loopback address and checks what each
 * completion reports: body, result text, failure flag and thread. A Fetch owns one download and
 * copies its outcome under a mutex, so a test starts one, waits for it and then reads plain
 * fields. The fixtures build on each other: the base one supplies the settings and waits for
 * leftover sockets, the next adds a certificate authority, and the last puts a tinyproxy process
 * in between. Server handlers run beside the test and often use its locals by reference, so those
 * locals are declared before the server. On success the result text is the final URL; on failure
 * it is the reason followed by the URL in parentheses.
 */
#include <torvane/BufferedSocket.h>
#include <torvane/ConnectivityManager.h>
#include <torvane/HttpDownload.h>
#include <torvane/HttpsContext.h>
#include <torvane/SettingsManager.h>
#include <torvane/Util.h>
#include <torvane/Version.h>

#include "support/ChildProcess.h"
#include "support/LoopbackListener.h"
#include "support/ScopedInstances.h"
#include "support/ScriptedHttpServer.h"
#include "support/TempDirectory.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vesk {
namespace {

using namespace std::chrono_literals;
using test::ScriptedHttpServer;
using Request = ScriptedHttpServer::Request;

// One download and what its completion saw.
class Fetch {
public:
    // The completion may run on another thread before the constructor has stored the download, so
    // it waits for made before it touches that pointer. If it ran inside the HttpDownload
    // constructor, the wait would time out after five seconds and body would hold the marker text,
    // which makes the test fail instead of hanging.
    explicit Fetch(const std::string& url, const HttpRequestOptions& options = {}) {
        const auto creator = std::this_thread::get_id();
        auto created = std::make_unique<HttpDownload>(
            url,
            [this, creator] {
                // The wait below releases this mutex, which lets the constructor take it and set
                // made.
                std::unique_lock<std::mutex> lock(mutex);
                // A completion from inside the constructor would wait here in vain.
                const bool afterConstructor = changed.wait_for(lock, 5s, [this] { return made; });
                // Counted before the results are copied, but under the same lock, so a waiter that
                // sees calls above zero also sees the fields filled.
                ++calls;
                body = afterConstructor ? download->body : std::string("<inside the constructor>");
                resultText = afterConstructor ? download->resultText : std::string();
                failed = afterConstructor && download->failed;
                // Tells apart a completion delivered on a socket thread from one run directly by
                // the thread that built the Fetch.
                onCreatorThread = std::this_thread::get_id() == creator;
                changed.notify_all();
            },
            options);
        // Taken only once the download exists. Holding it during construction would block for good
        // if the completion ran on this same thread.
        std::lock_guard<std::mutex> lock(mutex);
        download = std::move(created);
        made = true;
        changed.notify_all();
    }

    // Waits a few seconds at most for the completion.
    bool wait() {
        // The predicate also covers a completion that came before this call, whose notification
        // nobody was waiting for. False means that the time ran out.
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 20s, [this] { return calls > 0; });
    }

    // Ends the download early while the Fetch lives on, so that its call count can still be read.
    void destroy() {
        // Declared before the lock and so destroyed after it: the destructor of the download runs
        // with the mutex free, and a completion that needs the mutex at that moment is not held up
        // by it.
        std::unique_ptr<HttpDownload> gone;
        std::lock_guard<std::mutex> lock(mutex);
        gone = std::move(download);
    }

    // Takes the lock because a test may ask while no completion has been waited for.
    int callCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }

    // Written by the completion under the mutex. Tests read these four without it, which is sound
    // after wait() has returned true, since that call took the same mutex after the write.
    std::string body;
    std::string resultText;
    bool failed = false;
    bool onCreatorThread = false;

private:
    std::mutex mutex;
    std::condition_variable changed;
    // Declared after the mutex and the condition variable, so it is destroyed before them and a
    // completion still finds both during its destruction.
    std::unique_ptr<HttpDownload> download;
    int calls = 0;
    bool made = false;
};

class HttpDownloadTest : public ::testing::Test {
protected:
    // Writing to a socket that the peer has closed raises SIGPIPE, which by default ends the
    // process. Several tests here close connections early on purpose.
    void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }

    // Waits five seconds at most (500 times 10 ms) and then goes on regardless, so a stuck socket
    // cannot hang the whole run.
    void TearDown() override {
        // The authority file is set through a static call and would otherwise outlast the fixture
        // that set it.
        HttpsContext::setAuthorityFile({});
        // Socket threads end on their own after the last event; wait for them before the settings go.
        for (int i = 0; i < 500 && BufferedSocket::liveCount != liveBefore; ++i)
            std::this_thread::sleep_for(10ms);
    }

    // Needs the settings instance of the fixture, so it can be called from a test body or from
    // SetUp, not before the fixture exists.
    static void setProxy(const std::string& url) {
        SettingsManager::getInstance()->setStr(SettingsManager::HttpProxy, url);
    }

    test::ScopedInstances<SettingsManager, ConnectivityManager> instances;
    // The count is compared with this starting value and not with zero, so sockets left by an
    // earlier test do not count against this one.
    int liveBefore = BufferedSocket::liveCount;
};

// The handler keeps its own copy of the bytes, so a temporary may be passed in. Each request gets
// the same answer.
ScriptedHttpServer::Handler always(const std::string& bytes) {
    return [bytes](const Request&) { return bytes; };
}

TEST_F(HttpDownloadTest, RequestHeadIsWrittenInItsFixedOrder) {
    ScriptedHttpServer server(always(ScriptedHttpServer::answer("hello")));
    HttpRequestOptions options;
    // The caller's headers are expected in this order, after Connection and before Cache-Control.
    options.headers = { { "Accept", "application/json" }, { "X-Token", "abc" } };
    Fetch fetch(server.url("/files/list.xml?lc=de-DE"), options);
    ASSERT_TRUE(fetch.wait());
    EXPECT_EQ(fetch.body, "hello");
    EXPECT_EQ(fetch.resultText, server.url("/files/list.xml?lc=de-DE"));

    ASSERT_EQ(server.requests().size(), 1u);
    // The head is compared as one string, so an added, missing or moved header fails the test, as
    // does a lost query.
    EXPECT_EQ(server.requests()[0].head,
              "GET /files/list.xml?lc=de-DE HTTP/1.1\r\n"
              "User-Agent: Torvane/" + versionText() + " " + Util::getOsVersion() + "\r\n"
              "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"
              "Connection: close\r\n"
              "Accept: application/json\r\n"
              "X-Token: abc\r\n"
              "Cache-Control: no-cache\r\n"
              "\r\n");
}

TEST_F(HttpDownloadTest, BodiesAreReadByLengthChunksOrUntilTheClose) {
    // The chunked answer also announces a length of 3, which must lose to the chunks: 5 bytes and
    // 6 bytes make the 11 of "hello world", while the extension after the size and the trailer are
    // dropped. With an announced length of 5, "hello and more" is cut to "hello". Without any
    // framing the close ends the body, so an empty line inside it is content.
    const struct {
        const char* name;
        std::string answer;
        std::string body;
    } cases[] = {
        { "length", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", "hello world" },
        { "empty", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "" },
        { "chunked", "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\nContent-Length: 3\r\n\r\n"
                     "5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: ignored\r\n\r\n",
          "hello world" },
        { "no framing", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end\nof it", "until the end\nof it" },
        { "longer than announced", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello and more", "hello" },
        { "bare line ends", "HTTP/1.1 200 OK\nContent-Length: 11\n\nhello world", "hello world" },
        { "bare line ends, chunked", "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n5\nhello\n6\n world\n0\n\n",
          "hello world" },
        { "bare line ends, no framing", "HTTP/1.1 200 OK\n\nuntil\n\nthe end", "until\n\nthe end" },
        { "empty line before the status", "\nHTTP/1.1 200 OK\nContent-Length: 2\n\nok", "ok" },
    };
    for (const auto& c : cases) {
        // A new server for each case; it is declared before the fetch and therefore outlives it.
        ScriptedHttpServer server(always(c.answer));
        Fetch fetch(server.url("/x"));
        ASSERT_TRUE(fetch.wait()) << c.name;
        EXPECT_EQ(fetch.body, c.body) << c.name;
        EXPECT_EQ(fetch.resultText, server.url("/x")) << c.name;
        // An empty body with length 0 is a success too, so the flag and not the body tells success
        // from failure.
        EXPECT_FALSE(fetch.failed) << c.name;
        EXPECT_FALSE(fetch.onCreatorThread) << c.name;
    }
}

TEST_F(HttpDownloadTest, FailuresCarryTheirTextAndTheUrl) {
    // The status is judged by its code, so a 200 in the reason phrase does not help. A chunk of
    // size 2 takes "ab" from "abcd" and then finds "cd" where the line end belongs. Five bytes of
    // an announced 50, or chunks without the closing zero chunk, count as a connection closed too
    // early.
    const struct {
        const char* name;
        std::string answer;
        std::string text;
    } cases[] = {
        { "not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 404 Not Found" },
        { "200 only in the reason", "HTTP/1.1 500 Error 200\r\n\r\n", "HTTP/1.1 500 Error 200" },
        { "bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nnothex\r\n", "Transfer-encoding error" },
        { "chunk without its line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabcd\r\n",
          "Transfer-encoding error" },
        { "closed early", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort", "Connection closed" },
        { "closed mid-chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "Connection closed" },
    };
    for (const auto& c : cases) {
        ScriptedHttpServer server(always(c.answer));
        Fetch fetch(server.url("/x"));
        ASSERT_TRUE(fetch.wait()) << c.name;
        // Bytes that did arrive, such as "short" or the first chunk, are not handed out after a
        // failure.
        EXPECT_EQ(fetch.body, "") << c.name;
        EXPECT_EQ(fetch.resultText, c.text + " (" + server.url("/x") + ")") << c.name;
        EXPECT_TRUE(fetch.failed) << c.name;
    }
}

TEST_F(HttpDownloadTest, ABodyBeyondTheLimitFailsAndOneAtItArrives) {
    const std::string full(1000, 'b');
    // The limit is inclusive. In the chunked case 3e8 is hexadecimal for 1000, so the first chunk
    // just fits and the next one, a single byte, goes beyond. The last case announces no size at
    // all, so the limit has to be applied while reading.
    const struct {
        const char* name;
        std::string answer;
        bool fits;
    } cases[] = {
        { "at the limit", ScriptedHttpServer::answer(full), true },
        { "a byte beyond", ScriptedHttpServer::answer(full + "b"), false },
        { "chunked beyond", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + full + "\r\n1\r\nb\r\n0\r\n\r\n", false },
        { "until the close, beyond", "HTTP/1.1 200 OK\r\n\r\n" + full + "b", false },
    };
    HttpRequestOptions options;
    options.maxBodyBytes = full.size();
    for (const auto& c : cases) {
        ScriptedHttpServer server(always(c.answer));
        Fetch fetch(server.url("/x"), options);
        ASSERT_TRUE(fetch.wait()) << c.name;
        if (c.fits) {
            EXPECT_EQ(fetch.body, full) << c.name;
        } else {
            EXPECT_EQ(fetch.body, "") << c.name;
            EXPECT_EQ(fetch.resultText, "Too much data in response body (" + server.url("/x") + ")") << c.name;
        }
    }
}

TEST_F(HttpDownloadTest, AServerThatSendsNothingMoreTimesOut) {
    // These three are used by the handler through references, so they stand before the server.
    std::mutex mutex;
    std::condition_variable released;
    bool done = false;
    ScriptedHttpServer server([&](const Request&) {
        // Holds the connection open and silent until the test ends.
        std::unique_lock<std::mutex> lock(mutex);
        released.wait(lock, [&] { return done; });
        return std::string();
    });
    HttpRequestOptions options;
    options.noDataTimeoutMillis = 300;
    Fetch fetch(server.url("/silent"), options);
    // Kept for later instead of asserted here: a failed ASSERT returns at once and would leave the
    // handler waiting for done.
    const bool completed = fetch.wait();
    {
        // Set under the mutex so that the handler cannot check done, miss the notification and
        // then sleep on.
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    released.notify_all();
    ASSERT_TRUE(completed);
    EXPECT_EQ(fetch.body, "");
    EXPECT_EQ(fetch.resultText, "Connection timeout (" + server.url("/silent") + ")");
}

TEST_F(HttpDownloadTest, AServerThatNeverFinishesIsCutOffAtTheTimeLimit) {
    std::atomic<bool> stopped{ false };
    // For each path, what is sent first and the piece then repeated. Together they cover a head
    // that never ends, by header lines, by bare newlines or within one line, and a body that never
    // ends, unframed or chunked.
    const std::map<std::string, std::pair<std::string, std::string>> scripts = {
        { "/headers", { "HTTP/1.1 200 OK\r\n", "X-Filler: 1\r\n" } },
        { "/newlines", { "HTTP/1.1 200 OK\r\n", "\n" } },
        { "/line", { "HTTP/1.1 200 OK\r\nX-Long: ", "a" } },
        { "/body", { "HTTP/1.1 200 OK\r\n\r\n", "b" } },
        { "/chunks", { "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "1\r\nc\r\n" } },
    };
    // Each answer starts and then goes on a piece at a time, never silent for long, never done.
    ScriptedHttpServer server([&](const Request& request, const ScriptedHttpServer::Writer& write) {
        if (request.target == "/redirected") {
            write(ScriptedHttpServer::redirect("/headers"));
            return;
        }
        const auto& [start, piece] = scripts.at(request.target);
        // Ends when a write fails, as it does once the client has gone, or when the test gives up
        // and sets stopped.
        for (bool open = write(start); open && !stopped; open = write(piece))
            std::this_thread::sleep_for(5ms);
    });
    HttpRequestOptions options;
    // At one piece every 5 ms or so, this leaves time for some sixty pieces before the cut.
    options.timeLimitMillis = 300;
    const std::pair<const char*, const char*> cases[] = {
        { "/headers", "/headers" }, { "/newlines", "/newlines" }, { "/line", "/line" },
        { "/body", "/body" }, { "/chunks", "/chunks" },
        // The limit counts from the first request, not from the redirect.
        { "/redirected", "/headers" },
    };
    // The result names the URL reached when time ran out, so the redirected case expects the
    // target of its redirect.
    for (const auto& [path, finalPath] : cases) {
        Fetch fetch(server.url(path), options);
        const bool completed = fetch.wait();
        // Lets the handler's loop end before the ASSERT below leaves the test.
        if (!completed)
            stopped = true;
        ASSERT_TRUE(completed) << path;
        EXPECT_EQ(fetch.body, "") << path;
        EXPECT_EQ(fetch.resultText, "Download time limit exceeded (" + server.url(finalPath) + ")") << path;
    }
}

TEST_F(HttpDownloadTest, RefusedConnectionIsReportedAfterTheConstructor) {
    const std::string url = "http://127.0.0.1:" + test::freeLoopbackPort() + "/x";
    Fetch fetch(url);
    ASSERT_TRUE(fetch.wait());
    EXPECT_EQ(fetch.body, "");
    // The reason comes before the URL and is left unchecked; just the part in parentheses is
    // compared.
    EXPECT_NE(fetch.resultText.find("(" + url + ")"), std::string::npos) << fetch.resultText;
    EXPECT_FALSE(fetch.onCreatorThread);
}

// The line breaks in this URL would add a header of their own if it were copied into the request
// head.
TEST_F(HttpDownloadTest, UrlWithControlCharactersIsRefused) {
    Fetch fetch("http://127.0.0.1:1/x HTTP/1.1\r\nX-Injected: 1\r\n");
    ASSERT_TRUE(fetch.wait());
    EXPECT_EQ(fetch.body, "");
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // prefix test. The same form is used further down.
    EXPECT_EQ(fetch.resultText.rfind("Invalid URL (", 0), 0u) << fetch.resultText;
    EXPECT_FALSE(fetch.onCreatorThread);
}

// Only web addresses with a host are fetched: another scheme would still be spoken to in HTTP, and
// an address without a host would reach this machine.
TEST_F(HttpDownloadTest, UrlsOfAnotherSchemeOrWithoutAHostAreNotFetched) {
    // The handler needs the port of its own server, so it captures the pointer by reference. That
    // works because no request is made until the assignment is complete.
    std::unique_ptr<ScriptedHttpServer> server;
    server = std::make_unique<ScriptedHttpServer>([&server](const Request& request) {
        const std::string port = std::to_string(server->port());
        if (request.target == "/to-ftp")
            return ScriptedHttpServer::redirect("ftp://127.0.0.1:" + port + "/final");
        if (request.target == "/to-no-host")
            return ScriptedHttpServer::redirect("http://:" + port + "/final");
        return ScriptedHttpServer::answer("fetched");
    });
    const std::string port = std::to_string(server->port());
    // The first four are refused as given, the last two after a redirect from an accepted address.
    // In those the text names the redirect's target, not the URL that was asked for.
    const struct {
        std::string url;
        std::string text;
    } cases[] = {
        { "ftp://127.0.0.1:" + port + "/final", "Unsupported URL scheme (ftp://127.0.0.1:" + port + "/final)" },
        { "gopher://127.0.0.1:" + port + "/final", "Unsupported URL scheme (gopher://127.0.0.1:" + port + "/final)" },
        { "http://:" + port + "/final", "Invalid URL (http://:" + port + "/final)" },
        { "https:///final", "Invalid URL (https:///final)" },
        { server->url("/to-ftp"), "Unsupported URL scheme (ftp://127.0.0.1:" + port + "/final)" },
        { server->url("/to-no-host"), "Invalid URL (http://:" + port + "/final)" },
    };
    for (const auto& c : cases) {
        Fetch fetch(c.url);
        ASSERT_TRUE(fetch.wait()) << c.url;
        EXPECT_EQ(fetch.body, "") << c.url;
        EXPECT_TRUE(fetch.failed) << c.url;
        EXPECT_EQ(fetch.resultText, c.text) << c.url;
    }
    // The error texts alone would not show that nothing was sent. This has to come before the
    // upper-case fetch, which does ask for /final.
    for (const auto& request : server->requests())
        EXPECT_NE(request.target, "/final");

    // Letter case of the scheme does not matter.
    Fetch upper("HTTP://127.0.0.1:" + port + "/final");
    ASSERT_TRUE(upper.wait());
    EXPECT_EQ(upper.body, "fetched");
}

TEST_F(HttpDownloadTest, RedirectsAreFollowedToTheFinalUrl) {
    std::unique_ptr<ScriptedHttpServer> server;
    // Walks through three kinds of location: a path from the root, a bare name and a full URL. The
    // bare name "next" replaces the last segment of /moved/here and gives /moved/next; a wrong
    // resolution ends at "lost".
    server = std::make_unique<ScriptedHttpServer>([&server](const Request& request) {
        if (request.target == "/start?old=1")
            return ScriptedHttpServer::redirect("/moved/here?new=2", "301 Moved Permanently");
        if (request.target == "/moved/here?new=2")
            return ScriptedHttpServer::redirect("next");
        if (request.target == "/moved/next")
            return ScriptedHttpServer::redirect(server->url("/final"));
        return ScriptedHttpServer::answer(request.target == "/final" ? "arrived" : "lost");
    });
    Fetch fetch(server->url("/start?old=1"));
    ASSERT_TRUE(fetch.wait());
    EXPECT_EQ(fetch.body, "arrived");
    EXPECT_EQ(fetch.resultText, server->url("/final"));
    // Host-relative locations keep the port; each location's own query replaces the old one.
    ASSERT_EQ(server->requests().size(), 4u);
    EXPECT_EQ(server->requests()[1].target, "/moved/here?new=2");
    EXPECT_EQ(server->requests()[2].target, "/moved/next");
}

// A plain TEST, since resolveLocation is a static function called on strings alone, with no server
// and no settings.
TEST(HttpConnectionTest, LocationsResolveAgainstTheCurrentUrl) {
    // The query has to go before the last slash is looked for: with /a/b?q=x/y and "c" the result
    // is /a/c, not /a/b?q=x/c. A location that starts with two slashes takes over just the scheme,
    // and a full URL is returned unchanged, letter case included.
    const struct {
        const char* url;
        const char* location;
        const char* resolved;
    } cases[] = {
        { "http://host:8080/a/b?q=1", "/c", "http://host:8080/c" },
        { "http://host:80/a/b", "/c?d=1", "http://host/c?d=1" },
        { "https://host/a/b", "/c", "https://host/c" },
        { "https://host:443/a/b", "c", "https://host/a/c" },
        // Only the scheme's own default port goes without saying.
        { "http://host:443/a/b", "/c", "http://host:443/c" },
        { "https://host:80/a/b", "c", "https://host:80/a/c" },
        { "http://host/a/b?q=x/y", "c", "http://host/a/c" },
        { "http://host", "c", "http://host/c" },
        { "https://host/a", "//other/z", "https://other/z" },
        { "http://host/a", "HTTP://Other/z", "HTTP://Other/z" },
        // A URL inside the query or the path does not make the location absolute.
        { "http://host/a/b", "/login?next=http://other/z", "http://host/login?next=http://other/z" },
        { "http://host:8080/a/b", "c?u=ftp://other/z", "http://host:8080/a/c?u=ftp://other/z" },
        { "https://host/a/b", "/go/http://other/z", "https://host/go/http://other/z" },
        // A location of a query alone keeps the whole path and replaces the query.
        { "http://host:8080/a/b?q=1", "?page=2", "http://host:8080/a/b?page=2" },
        { "http://host", "?page=2", "http://host/?page=2" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(HttpConnection::resolveLocation(c.url, c.location), c.resolved) << c.url << " + " << c.location;
}

TEST_F(HttpDownloadTest, RedirectLoopsEndWithTheLoopText) {
    std::unique_ptr<ScriptedHttpServer> server;
    server = std::make_unique<ScriptedHttpServer>([&server](const Request& request) {
        if (request.target == "/same")
            return ScriptedHttpServer::redirect(server->url("/same"));
        // Always somewhere new: /n1, /n2, ...
        return ScriptedHttpServer::redirect("/n" + std::to_string(server->requests().size()));
    });

    // A redirect to the very same URL is recognised at once, so this part accounts for a single
    // request in the total below.
    Fetch same(server->url("/same"));
    ASSERT_TRUE(same.wait());
    EXPECT_EQ(same.resultText, "Endless redirection loop (" + server->url("/same") + ")");

    // Here each target is new, so no comparison of URLs can end the chain; the limit on the number
    // of redirects must.
    Fetch endless(server->url("/n0"));
    ASSERT_TRUE(endless.wait());
    EXPECT_EQ(endless.resultText.rfind("Endless redirection loop (", 0), 0u) << endless.resultText;
    // The first request and ten redirects.
    EXPECT_EQ(server->requests().size(), 1u + 11u);
}

TEST_F(HttpDownloadTest, DestroyedDownloadIsNotCompleted) {
    std::mutex gate;
    // While the test holds the gate, the handler cannot answer, which keeps the request running
    // for as long as needed.
    std::unique_lock<std::mutex> held(gate);
    ScriptedHttpServer server([&gate](const Request&) {
        std::lock_guard<std::mutex> open(gate);
        return ScriptedHttpServer::answer("late");
    });
    Fetch fetch(server.url("/slow"));
    // The request must have reached the server before the download is destroyed, or the test would
    // cover a connection still being set up.
    for (int i = 0; i < 500 && server.requests().empty(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server.requests().size(), 1u);
    fetch.destroy();
    held.unlock();
    // The connection runs to its end by itself.
    for (int i = 0; i < 500 && BufferedSocket::liveCount != liveBefore; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(BufferedSocket::liveCount, liveBefore);
    // Checked after the socket count is back at its start, when a late completion would already
    // have been counted.
    EXPECT_EQ(fetch.callCount(), 0);
}

TEST_F(HttpDownloadTest, AbortEndsTheRunningRequestsAndThoseTheirCompletionsStart) {
    std::mutex gate;
    std::unique_lock<std::mutex> held(gate);
    ScriptedHttpServer slow([&gate](const Request&) {
        std::lock_guard<std::mutex> open(gate);
        return ScriptedHttpServer::answer("late");
    });
    ScriptedHttpServer next(always(ScriptedHttpServer::answer("next")));
    // Guards both downloads and both results, which the completions share with the test.
    std::mutex mutex;
    std::condition_variable changed;
    std::unique_ptr<HttpDownload> first;
    std::unique_ptr<HttpDownload> followUp;
    std::string firstResult;
    std::string followUpResult;
    bool followUpDone = false;
    {
        // Held while first is assigned, so a completion on another thread waits here until the
        // pointer can be read. The follow-up is covered the same way, by the lock its creator
        // holds.
        std::lock_guard<std::mutex> lock(mutex);
        // As the update checks do: the end of one download starts the next.
        first = std::make_unique<HttpDownload>(slow.url("/slow"), [&] {
            std::lock_guard<std::mutex> inner(mutex);
            firstResult = first->resultText;
            followUp = std::make_unique<HttpDownload>(next.url("/next"), [&] {
                std::lock_guard<std::mutex> last(mutex);
                followUpResult = followUp->resultText;
                followUpDone = true;
                changed.notify_all();
            });
        });
    }
    for (int i = 0; i < 500 && slow.requests().empty(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(slow.requests().size(), 1u);

    // Has to reach two requests: the one the slow server holds, and the follow-up that is started
    // from the completion of the first.
    HttpConnection::abortAll();
    bool ended = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        ended = changed.wait_for(lock, 20s, [&] { return followUpDone; });
    }
    // Released before any assertion can end the test, which would leave the server held.
    held.unlock();
    ASSERT_TRUE(ended);
    EXPECT_EQ(firstResult, "Disconnected (" + slow.url("/slow") + ")");
    EXPECT_EQ(followUpResult, "Disconnected (" + next.url("/next") + ")");
    // The follow-up was ended before any request of it reached the server.
    EXPECT_TRUE(next.requests().empty());

    // Requests started afterwards, outside those completions, run as ever.
    Fetch later(next.url("/later"));
    ASSERT_TRUE(later.wait());
    EXPECT_EQ(later.body, "next");
    followUp.reset();
    first.reset();
}

TEST_F(HttpDownloadTest, PlainRequestThroughAProxyNamesTheWholeUrl) {
    ScriptedHttpServer proxy(always(ScriptedHttpServer::answer("via proxy")));
    setProxy("http://127.0.0.1:" + std::to_string(proxy.port()));
    // Names under .invalid are reserved and never resolve, so an answer shows that the name was
    // left to the proxy.
    Fetch fetch("http://files.example.invalid:8080/list.xml?x=1");
    ASSERT_TRUE(fetch.wait());
    EXPECT_EQ(fetch.body, "via proxy");
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].head.substr(0, proxy.requests()[0].head.find("\r\n")),
              "GET http://files.example.invalid:8080/list.xml?x=1 HTTP/1.1");
    EXPECT_EQ(proxy.requests()[0].header("Host"), "files.example.invalid:8080");
}

// A server that builds its links from the Host header must learn the port it was reached on.
TEST_F(HttpDownloadTest, HostHeaderNamesAPortOnlyWhenItIsNotTheDefault) {
    ScriptedHttpServer proxy(always(ScriptedHttpServer::answer("via proxy")));
    setProxy("http://127.0.0.1:" + std::to_string(proxy.port()));
    // Port 80 is dropped even when the URL spells it out, while 443 stays because it is not the
    // default for http. An IPv6 address keeps its brackets, which separate it from the port.
    const struct {
        const char* url;
        const char* host;
    } cases[] = {
        { "http://files.example.invalid/list.xml", "files.example.invalid" },
        { "http://files.example.invalid:80/list.xml", "files.example.invalid" },
        { "http://files.example.invalid:4873/list.xml", "files.example.invalid:4873" },
        { "http://files.example.invalid:443/list.xml", "files.example.invalid:443" },
        { "http://[2001:db8::1]:8080/list.xml", "[2001:db8::1]:8080" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // One proxy serves all the cases and its list of requests grows, so each case counts from
        // here and looks at the last entry.
        const size_t before = proxy.requests().size();
        Fetch fetch(c.url);
        ASSERT_TRUE(fetch.wait());
        ASSERT_EQ(proxy.requests().size(), before + 1);
        EXPECT_EQ(proxy.requests().back().header("Host"), c.host);
    }
}

// HTTPS against a server whose certificate an authority of the test issued.
class HttpsDownloadTest : public HttpDownloadTest {
protected:
    // The authority is created before any server certificate, because serverCertificate signs with
    // it. Making it known to the client is a separate step, which a test can undo.
    void SetUp() override {
        HttpDownloadTest::SetUp();
        test::TestCertificateOptions authorityOptions;
        authorityOptions.commonName = "Test authority";
        authorityOptions.isCertificateAuthority = true;
        authority = test::makeTestCertificate(directory.path(), "authority", authorityOptions);
        HttpsContext::setAuthorityFile(authority.certificatePath);
    }

    // The name serves both as the common name in the certificate and as the name under which it is
    // written to the directory, so each call in a test needs a different one.
    test::TestCertificate serverCertificate(const std::string& name) {
        test::TestCertificateOptions options;
        options.commonName = name;
        options.issuer = &authority;
        // Raised before use, so the first server certificate gets 2. Certificates from one issuer
        // must differ in their serial numbers.
        options.serial = ++serial;
        return test::makeTestCertificate(directory.path(), name, options);
    }

    test::TempDirectory directory;
    test::TestCertificate authority;
    long serial = 1;
};

TEST_F(HttpsDownloadTest, ServerMustHoldATrustedCertificateForTheHostName) {
    const auto localhost = serverCertificate("localhost");
    ScriptedHttpServer server(always(ScriptedHttpServer::answer("secret")), &localhost);
    // The URL says localhost instead of the numeric address, because the host name is what the
    // certificate is compared with.
    Fetch trusted(server.url("/x", "localhost"));
    ASSERT_TRUE(trusted.wait());
    EXPECT_EQ(trusted.body, "secret");

    // Signed by the same authority, so the name is the one thing wrong with it.
    const auto other = serverCertificate("other.example.invalid");
    ScriptedHttpServer impostor(always(ScriptedHttpServer::answer("secret")), &other);
    Fetch mismatched(impostor.url("/x", "localhost"));
    ASSERT_TRUE(mismatched.wait());
    EXPECT_EQ(mismatched.body, "");
    EXPECT_NE(mismatched.resultText.find("mismatch"), std::string::npos) << mismatched.resultText;

    // The system's authorities do not know the test's one.
    HttpsContext::setAuthorityFile({});
    // The same server and certificate that were accepted above: what changed is the authority
    // file, and a new download must take notice of that.
    Fetch untrusted(server.url("/x", "localhost"));
    ASSERT_TRUE(untrusted.wait());
    EXPECT_EQ(untrusted.body, "");
    EXPECT_NE(untrusted.resultText.find("TLS"), std::string::npos) << untrusted.resultText;
}

TEST_F(HttpsDownloadTest, RedirectFromHttpsToHttpIsRefused) {
    const auto localhost = serverCertificate("localhost");
    ScriptedHttpServer plain(always(ScriptedHttpServer::answer("downgraded")));
    ScriptedHttpServer server(always(ScriptedHttpServer::redirect(plain.url("/x", "localhost"))), &localhost);
    Fetch fetch(server.url("/x", "localhost"));
    ASSERT_TRUE(fetch.wait());
    EXPECT_EQ(fetch.body, "");
    EXPECT_EQ(fetch.resultText.rfind("Redirect from HTTPS to an insecure address refused", 0), 0u) << fetch.resultText;
    // Refused before any request goes out in the clear, not after the answer has come back.
    EXPECT_TRUE(plain.requests().empty());
}

// tinyproxy from the system, on a free port of 127.0.0.1.
class TinyproxyTest : public HttpsDownloadTest {
protected:
    void SetUp() override {
        // The skip returns from SetUp, so nothing below runs and the test body is left out;
        // TearDown still runs and copes with a half-made fixture.
        if (!test::ChildProcess::available("tinyproxy"))
            GTEST_SKIP() << "tinyproxy is not installed";
        HttpsDownloadTest::SetUp();
        port = test::freeLoopbackPort();
        directory.write("tinyproxy.conf", "Port " + port + "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                                          "LogLevel Critical\nMaxClients 10\n");
        // The -d option keeps tinyproxy in the foreground, so the child process held here is the
        // proxy itself and not a parent that has already exited.
        proxy = std::make_unique<test::ChildProcess>(
            "tinyproxy", std::vector<std::string>{ "-d", "-c", directory.file("tinyproxy.conf") });
        // The process needs a moment before it listens; a request sent earlier would be refused.
        ASSERT_TRUE(test::waitForLoopbackPort(port));
        setProxy("http://127.0.0.1:" + port);
    }

    std::string port;
    // Declared in the most derived fixture, so it is destroyed before the directory with its
    // configuration and before the settings.
    std::unique_ptr<test::ChildProcess> proxy;
};

TEST_F(TinyproxyTest, PlainAndTunnelledRequestsReachTheServer) {
    ScriptedHttpServer plain(always(ScriptedHttpServer::answer("plain")));
    Fetch viaProxy(plain.url("/p"));
    ASSERT_TRUE(viaProxy.wait());
    EXPECT_EQ(viaProxy.body, "plain") << viaProxy.resultText;
    ASSERT_EQ(plain.requests().size(), 1u);

    const auto localhost = serverCertificate("localhost");
    ScriptedHttpServer secure(always(ScriptedHttpServer::answer("tunnelled")), &localhost);
    // For https the proxy just passes bytes along, so the certificate is still checked against
    // localhost, with the test's authority set by the parent fixture.
    Fetch tunnelled(secure.url("/s", "localhost"));
    ASSERT_TRUE(tunnelled.wait());
    EXPECT_EQ(tunnelled.body, "tunnelled") << tunnelled.resultText;
    ASSERT_EQ(secure.requests().size(), 1u);
    // Inside the tunnel the request names only the path.
    EXPECT_EQ(secure.requests()[0].target, "/s");
}

} // namespace
} // namespace vesk
