#include "HttpsSocket.h"

#include "HttpResponseParser.h"
#include "HttpsContext.h"
#include "ResourceManager.h"
#include "TimerManager.h"

namespace vesk {

namespace {

constexpr uint64_t tunnelTimeout = 30000;
constexpr size_t tunnelAnswerLimit = 8192;

// An empty line ends the answer, whether the proxy ends its lines with "\r\n" or a bare "\n".
bool endsHeaders(const std::string& answer) {
    const size_t count = answer.size();
    if (count < 2 || answer[count - 1] != '\n')
        return false;
    return answer[count - 2] == '\n' || (count >= 3 && answer[count - 2] == '\r' && answer[count - 3] == '\n');
}

} // namespace

HttpsSocket::HttpsSocket(const std::string& host, const std::string& port, bool throughProxy)
    : SSLSocket(HttpsContext::acquire(), host), host(host), port(port), throughProxy(throughProxy) {}

void HttpsSocket::connect(const AddressInfo& address, const std::string& proxyPort, const std::string& localPort) {
    SSLSocket::connect(address, proxyPort, localPort);
    if (throughProxy)
        openTunnel();
}

void HttpsSocket::openTunnel() {
    const uint64_t start = TimerManager::getTick();
    // remainingTime raises the time-out once the time is up.
    while (!Socket::waitForConnect(remainingTime(start, tunnelTimeout))) {
    }

    const std::string authority = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
    const std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    writeAll(reinterpret_cast<const uint8_t*>(request.data()), request.size(), remainingTime(start, tunnelTimeout));

    // One byte at a time: nothing of the tunnelled stream may be taken with the proxy's answer.
    std::string answer;
    uint8_t byte = 0;
    while (answer.size() < tunnelAnswerLimit && !endsHeaders(answer)) {
        if (readUntil(&byte, 1, [](const uint8_t*, size_t) { return true; }, remainingTime(start, tunnelTimeout)) != 1)
            throw SocketException(ResourceManager::getString(ResourceManager::ConnectionClosed));
        answer += static_cast<char>(byte);
    }
    if (!endsHeaders(answer))
        throw SocketException("The proxy's answer to the tunnel request is too long");

    std::string statusLine = answer.substr(0, answer.find('\n'));
    if (!statusLine.empty() && statusLine.back() == '\r')
        statusLine.pop_back();
    if (HttpResponseParser::parseStatusCode(statusLine) != 200)
        throw SocketException("The proxy refused the tunnel: " + statusLine);
}

} // namespace vesk
