#ifndef TORVANE_HTTPCONNECTION_H
#define TORVANE_HTTPCONNECTION_H

#include "BufferedSocketListener.h"
#include "HttpConnectionListener.h"
#include "HttpResponseParser.h"
#include "Speaker.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

class BufferedSocket;

struct HttpRequestOptions {
    // The socket connects over IPv4 only.
    bool ipv4Only = false;
    // Sent with every request of the connection, in this order.
    std::vector<std::pair<std::string, std::string>> headers;
    // A longer body fails with "Too much data in response body"; 0 takes any length.
    uint64_t maxBodyBytes = 0;
    // A connection silent for this long fails with "Connection timeout"; 0 waits for ever.
    uint64_t noDataTimeoutMillis = 0;
    // A request not ended this long after its start, redirects included, fails with "Download time
    // limit exceeded", however steadily the server sends; 0 gives it for ever.
    uint64_t timeLimitMillis = 0;
};

enum class HttpRequestType { Get = 0, Post = 1, None = 2 };

// One outgoing HTTP/1.1 request (GET or form POST) over a buffered socket of its own, following
// up to ten redirects, with the body streamed to the listeners. https URLs are verified against the
// system's certificate authorities (HttpsContext); through the HttpProxy setting they are tunnelled
// with CONNECT, and a redirect from https to anything else is refused. A URL of another scheme, or
// one without a host, fails without a connection.
//
// Ownership: made with std::make_shared. With deleteOnDone the connection keeps itself alive while
// a request runs and lets go right after its final event (Failed or Complete), so a listener that
// holds only a weak reference may outlive it safely.
//
// Threads: the first request is prepared on the caller's thread; every event, and a redirect's
// new request, comes from the socket's thread. A request that cannot even be started is reported
// from a short-lived thread of its own, so no event ever reaches the caller inside startGet.
// Listeners are guarded by the Speaker's mutex; socketMutex guards the socket pointer against
// abortAll, which may come from any thread; the other fields belong to the thread that currently
// drives the request.
class HttpConnection : public BufferedSocketListener,
                       public Speaker<HttpConnectionListener>,
                       public std::enable_shared_from_this<HttpConnection> {
public:
    static constexpr int maxRedirects = 10;

    HttpConnection(bool deleteOnDone, HttpRequestOptions options);
    ~HttpConnection() override;
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    void startGet(const std::string& url);
    // The form goes out as "key=value" pairs joined by "&", both sides percent-encoded.
    void startPost(const std::string& url, const std::map<std::string, std::string>& form);

    const std::string& getCurrentUrl() const noexcept { return currentUrl; }
    const std::string& getMimeType() const noexcept { return parser.getMimeType(); }
    int64_t getSize() const noexcept { return parser.getSize(); }
    uint64_t getReceived() const noexcept { return parser.getReceived(); }
    HttpConnState getState() const noexcept { return state; }

    // The request head as it goes out, for the request prepared last.
    std::string buildRequest() const;

    // Where a Location value leads from the URL: absolute, scheme-relative, host-relative or
    // relative to the URL's directory. The value's own query is kept; the old one is not.
    static std::string resolveLocation(const std::string& url, const std::string& location);

    // Ends every request still running, as the shut-down does: each fails at once with
    // "Disconnected", and neither a redirect of it nor a request that its listeners start while
    // they hear of its end gets under way (those fail with "Disconnected" as well).
    static void abortAll();

private:
    void abort();
    bool isAborted();
    void start(HttpRequestType type);
    void beginRequest(HttpRequestType type);
    void connectSocket();
    void followRedirect();
    void act(HttpResponseParser::Next next);
    void complete();
    void fail(const std::string& text);
    void failFromThread(const std::string& text);
    void failTooMuchData();
    void releaseSocket(bool disconnect);
    void finish();

    void on(BufferedSocketListener::Connected) noexcept override;
    void on(BufferedSocketListener::Line, const std::string& line) noexcept override;
    void on(BufferedSocketListener::Data, const uint8_t* bytes, size_t length) noexcept override;
    void on(BufferedSocketListener::ModeChange) noexcept override;
    void on(BufferedSocketListener::Failed, const std::string& error) noexcept override;

    std::string currentUrl;
    std::string method;
    std::string requestTarget;
    std::string server;
    std::string port = "80";
    std::string query;
    std::string requestBody;
    std::string protocol;
    std::string host;
    std::string hostPort;
    HttpConnState state = HttpConnState::StatusPending;
    HttpRequestType requestType = HttpRequestType::None;
    BufferedSocket* socket = nullptr;
    std::mutex socketMutex;
    // Set under socketMutex; no socket is connected once it is.
    bool aborted = false;
    const bool deleteOnDone;
    const HttpRequestOptions options;
    HttpResponseParser parser;
    int redirects = 0;
    // The tick at which the request started by the caller times out; 0 without a time limit.
    uint64_t deadline = 0;
    // Set while a request of a self-deleting connection runs.
    std::shared_ptr<HttpConnection> self;
};

} // namespace vesk

#endif
