#include "HttpConnection.h"

#include "BufferedSocket.h"
#include "HttpsSocket.h"
#include "ResourceManager.h"
#include "SettingsManager.h"
#include "TimerManager.h"
#include "Util.h"
#include "Version.h"

#include <boost/algorithm/string/trim.hpp>

#include <thread>
#include <vector>

namespace vesk {

namespace {

bool isHttps(const std::string& protocol) {
    return Util::compareNoCase(protocol, "https") == 0;
}

// Requests are only ever spoken in HTTP; a URL without a scheme is taken for plain HTTP.
bool isWebScheme(const std::string& protocol) {
    return protocol.empty() || isHttps(protocol) || Util::compareNoCase(protocol, "http") == 0;
}

// Port 443 of a plain URL, or 80 of an https one, is a port of its own and must be kept.
bool isDefaultPort(const std::string& protocol, const std::string& port) {
    return port.empty() || port == (isHttps(protocol) ? "443" : "80");
}

// Blanks and control characters inside a URL would split or extend the request line.
bool hasUnsafeCharacters(const std::string& url) {
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7F)
            return true;
    }
    return false;
}

std::string bracketed(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Host and port as a URL or a Host header names them: servers that build links from the Host header
// would otherwise send the client to the scheme's default port.
std::string authority(const std::string& protocol, const std::string& host, const std::string& port) {
    return bracketed(host) + (isDefaultPort(protocol, port) ? "" : ":" + port);
}

// Only a "://" ahead of any path, query or fragment names a scheme: "/login?next=http://x" is
// relative.
bool hasScheme(const std::string& location) {
    const auto scheme = location.find("://");
    return scheme != std::string::npos && scheme > 0 && location.find_first_of("/?#") > scheme;
}

std::string withUrl(const std::string& text, const std::string& url) {
    return text + " (" + url + ")";
}

// The connections whose requests may be running, for abortAll. Never destroyed, so that a connection
// ending on a socket thread while the process exits still finds it.
struct LiveConnections {
    std::mutex mutex;
    std::map<const HttpConnection*, std::weak_ptr<HttpConnection>> connections;
};

LiveConnections& liveConnections() {
    static auto* live = new LiveConnections;
    return *live;
}

// Set on a thread while it tells listeners that an aborted request ended: a request they start then
// is aborted too, so that nothing follows the requests a shut-down ends.
thread_local bool endingAbortedRequest = false;

class EndingRequest {
public:
    explicit EndingRequest(bool aborted) : outer(endingAbortedRequest) { endingAbortedRequest = outer || aborted; }
    ~EndingRequest() { endingAbortedRequest = outer; }
    EndingRequest(const EndingRequest&) = delete;
    EndingRequest& operator=(const EndingRequest&) = delete;

private:
    const bool outer;
};

struct UrlParts {
    std::string protocol;
    std::string host;
    std::string port;
    std::string path;
    std::string query;

    explicit UrlParts(const std::string& url) {
        std::string fragment;
        Util::decodeUrl(url, protocol, host, port, path, query, fragment);
    }

    std::string origin() const {
        return protocol + "://" + authority(protocol, host, port);
    }
};

} // namespace

HttpConnection::HttpConnection(bool deleteOnDone, HttpRequestOptions options)
    : deleteOnDone(deleteOnDone), options(std::move(options)) {}

HttpConnection::~HttpConnection() {
    {
        auto& live = liveConnections();
        std::lock_guard<std::mutex> l(live.mutex);
        live.connections.erase(this);
    }
    if (socket)
        releaseSocket(true);
}

void HttpConnection::abortAll() {
    std::vector<std::shared_ptr<HttpConnection>> running;
    {
        auto& live = liveConnections();
        std::lock_guard<std::mutex> l(live.mutex);
        for (const auto& entry : live.connections) {
            if (auto connection = entry.second.lock())
                running.push_back(std::move(connection));
        }
    }
    for (const auto& connection : running)
        connection->abort();
}

void HttpConnection::abort() {
    std::lock_guard<std::mutex> l(socketMutex);
    aborted = true;
    if (socket)
        socket->disconnect(true);
}

void HttpConnection::startGet(const std::string& url) {
    currentUrl = url;
    start(HttpRequestType::Get);
}

void HttpConnection::startPost(const std::string& url, const std::map<std::string, std::string>& form) {
    currentUrl = url;
    requestBody.clear();
    for (const auto& [key, value] : form)
        requestBody += "&" + Util::encodeUri(key) + "=" + Util::encodeUri(value);
    if (!requestBody.empty())
        requestBody.erase(0, 1);
    start(HttpRequestType::Post);
}

void HttpConnection::start(HttpRequestType type) {
    if (deleteOnDone)
        self = shared_from_this();
    {
        auto& live = liveConnections();
        std::lock_guard<std::mutex> l(live.mutex);
        live.connections[this] = weak_from_this();
    }
    if (endingAbortedRequest) {
        std::lock_guard<std::mutex> l(socketMutex);
        aborted = true;
    }
    redirects = 0;
    deadline = options.timeLimitMillis == 0 ? 0 : TimerManager::getTick() + options.timeLimitMillis;
    try {
        beginRequest(type);
    } catch (const Exception& e) {
        failFromThread(withUrl(e.getError(), currentUrl));
    }
}

void HttpConnection::beginRequest(HttpRequestType type) {
    boost::trim(currentUrl);
    Util::sanitizeUrl(currentUrl);
    state = HttpConnState::StatusPending;
    requestType = type;
    method = type == HttpRequestType::Post ? "POST" : "GET";
    const bool bzip2 = currentUrl.size() >= 4 && Util::compareNoCase(currentUrl.substr(currentUrl.size() - 4), ".bz2") == 0;
    parser.reset(bzip2 ? "application/x-bzip2" : "");

    if (hasUnsafeCharacters(currentUrl))
        throw Exception("Invalid URL");
    const UrlParts target(currentUrl);
    if (!isWebScheme(target.protocol))
        throw Exception("Unsupported URL scheme");
    // The resolver takes an empty host for this machine.
    if (target.host.empty())
        throw Exception("Invalid URL");
    protocol = target.protocol;
    host = target.host;
    hostPort = target.port.empty() ? (isHttps(protocol) ? "443" : "80") : target.port;
    query = target.query;
    requestTarget = (target.path.empty() ? "/" : target.path) + (query.empty() ? "" : "?" + query);

    const std::string proxy = SettingsManager::getInstance()->getStr(SettingsManager::HttpProxy);
    if (proxy.empty()) {
        server = host;
        port = hostPort;
    } else {
        const UrlParts proxyParts(proxy);
        server = proxyParts.host;
        port = proxyParts.port.empty() ? "80" : proxyParts.port;
        // A plain request names the whole URL to the proxy; an https one goes through a tunnel.
        if (!isHttps(protocol))
            requestTarget = target.origin() + requestTarget;
    }
    connectSocket();
}

void HttpConnection::connectSocket() {
    // Under the lock, so that an abort either finds the socket with its connect queued or stops it here.
    std::lock_guard<std::mutex> l(socketMutex);
    if (aborted)
        throw Exception(ResourceManager::getString(ResourceManager::Disconnected));
    if (!socket) {
        socket = new BufferedSocket('\n', options.ipv4Only);
        socket->setNoDataTimeout(options.noDataTimeoutMillis);
        socket->setDeadline(deadline);
        // Servers that end lines with a bare "\n" end the header block with an empty line.
        socket->setEmptyLinesDelivered(true);
        socket->addListener(this);
    }
    const AddressInfo address(server, AddressInfo::HostName);
    if (isHttps(protocol)) {
        const bool throughProxy = server != host || port != hostPort;
        socket->connect(std::make_unique<HttpsSocket>(host, hostPort, throughProxy), address, port);
    } else {
        socket->connect(address, port, false, false, false);
    }
}

std::string HttpConnection::buildRequest() const {
    std::string request = method + " " + requestTarget + " HTTP/1.1\r\n";
    const auto header = [&request](const std::string& name, const std::string& value) {
        request += name + ": " + value + "\r\n";
    };
    header("User-Agent", "Torvane/" + versionText() + " " + Util::getOsVersion());
    header("Host", authority(protocol, host, hostPort));
    header("Connection", "close");
    for (const auto& [name, value] : options.headers)
        header(name, value);
    header("Cache-Control", "no-cache");
    request += "\r\n";
    if (requestType == HttpRequestType::Post)
        request += requestBody;
    return request;
}

std::string HttpConnection::resolveLocation(const std::string& url, const std::string& location) {
    if (hasScheme(location))
        return location;
    const UrlParts base(url);
    if (location.compare(0, 2, "//") == 0)
        return base.protocol + ":" + location;
    if (!location.empty() && location[0] == '/')
        return base.origin() + location;
    if (!location.empty() && location[0] == '?')
        return base.origin() + (base.path.empty() ? "/" : base.path) + location;
    const std::string directory = base.path.substr(0, base.path.rfind('/') + 1);
    return base.origin() + (directory.empty() ? "/" : directory) + location;
}

// ---- Socket events, all on the socket's thread ----
// Each handler keeps the connection alive until it returns, whatever the events it fires do; one
// that meets a connection already being destroyed by its owner does nothing.

void HttpConnection::on(BufferedSocketListener::Connected) noexcept {
    const auto keep = weak_from_this().lock();
    if (!keep)
        return;
    if (socket)
        socket->queueWrite(buildRequest());
}

void HttpConnection::on(BufferedSocketListener::Line, const std::string& line) noexcept {
    const auto keep = weak_from_this().lock();
    if (!keep)
        return;
    act(parser.onLine(line));
}

void HttpConnection::on(BufferedSocketListener::Data, const uint8_t* bytes, size_t length) noexcept {
    const auto keep = weak_from_this().lock();
    if (!keep)
        return;
    if (options.maxBodyBytes != 0 && parser.getReceived() + length > options.maxBodyBytes) {
        releaseSocket(true);
        failTooMuchData();
        return;
    }
    const auto next = parser.onData(length);
    if (next == HttpResponseParser::NextData)
        fire(HttpConnectionListener::Data(), this, bytes, length);
    else
        act(next);
}

void HttpConnection::on(BufferedSocketListener::ModeChange) noexcept {
    const auto keep = weak_from_this().lock();
    if (!keep)
        return;
    act(parser.onDataEnd());
}

void HttpConnection::on(BufferedSocketListener::Failed, const std::string& error) noexcept {
    const auto keep = weak_from_this().lock();
    if (!keep)
        return;
    const bool orderlyClose = error == ResourceManager::getString(ResourceManager::ConnectionClosed);
    if (orderlyClose && parser.onClose() == HttpResponseParser::NextComplete) {
        releaseSocket(false);
        complete();
        return;
    }
    releaseSocket(false);
    // The socket says only "Connection timeout", also when the whole request took too long.
    const bool timedOut = error == ResourceManager::getString(ResourceManager::ConnectionTimeout);
    const bool pastDeadline = deadline != 0 && TimerManager::getTick() >= deadline;
    fail(withUrl(timedOut && pastDeadline ? "Download time limit exceeded" : error, currentUrl));
}

void HttpConnection::act(HttpResponseParser::Next next) {
    if (state != HttpConnState::Failed)
        state = parser.getState();
    switch (next) {
    case HttpResponseParser::NextLine:
        break;
    case HttpResponseParser::NextData:
        if (socket)
            socket->setDataMode(parser.getDataLength());
        break;
    case HttpResponseParser::NextRedirect:
        followRedirect();
        break;
    case HttpResponseParser::NextComplete:
        releaseSocket(true);
        complete();
        break;
    case HttpResponseParser::NextFailure:
        releaseSocket(true);
        switch (parser.getFailure()) {
        case HttpResponseParser::TooMuchData:
            failTooMuchData();
            break;
        case HttpResponseParser::BadStatus:
            fail(withUrl(parser.getStatusLine(), currentUrl));
            break;
        default:
            fail(withUrl("Transfer-encoding error", currentUrl));
            break;
        }
        break;
    }
}

void HttpConnection::followRedirect() {
    releaseSocket(true);
    const std::string location = resolveLocation(currentUrl, parser.getLocation());
    if (location == currentUrl || ++redirects > maxRedirects) {
        fail(formatText(ResourceManager::getString(ResourceManager::EndlessRedirectionLoop), currentUrl));
        return;
    }
    if (isHttps(protocol) && !isHttps(UrlParts(location).protocol)) {
        fail(withUrl("Redirect from HTTPS to an insecure address refused", location));
        return;
    }

    fire(HttpConnectionListener::Redirected(), this, location);
    currentUrl = location;
    try {
        beginRequest(HttpRequestType::Get);
    } catch (const Exception& e) {
        releaseSocket(false);
        fail(withUrl(e.getError(), currentUrl));
    }
}

void HttpConnection::complete() {
    const EndingRequest ending(isAborted());
    fire(HttpConnectionListener::Complete(), this, currentUrl);
    finish();
}

void HttpConnection::fail(const std::string& text) {
    state = HttpConnState::Failed;
    const EndingRequest ending(isAborted());
    fire(HttpConnectionListener::Failed(), this, text);
    finish();
}

bool HttpConnection::isAborted() {
    std::lock_guard<std::mutex> l(socketMutex);
    return aborted;
}

void HttpConnection::failTooMuchData() {
    fail(withUrl("Too much data in response body", currentUrl));
}

void HttpConnection::failFromThread(const std::string& text) {
    releaseSocket(false);
    state = HttpConnState::Failed;
    auto connection = shared_from_this();
    std::thread([connection, text] { connection->fail(text); }).detach();
}

void HttpConnection::releaseSocket(bool disconnect) {
    BufferedSocket* released = nullptr;
    {
        std::lock_guard<std::mutex> l(socketMutex);
        released = std::exchange(socket, nullptr);
    }
    if (!released)
        return;
    released->removeListener(this);
    if (disconnect)
        released->disconnect();
    released->shutdown();
}

void HttpConnection::finish() {
    // The caller still holds a reference, so the connection ends after its handler returns.
    self.reset();
}

} // namespace vesk
