#include "ConnectionManager.h"

#include "ConnectivityManager.h"
#include "CryptoManager.h"
#include "SettingsManager.h"
#include "Socket.h"

namespace vesk {

namespace {

std::unique_ptr<Socket> listenOn(SettingsManager::IntSetting portSetting, std::string& boundPort) {
    auto* connectivity = ConnectivityManager::getInstance();
    auto socket = std::make_unique<Socket>(Socket::TCP);
    socket->setBindAddress4(connectivity->getStr(SettingsManager::BindAddress));
    socket->setBindAddress6(connectivity->getStr(SettingsManager::BindAddress6));
    boundPort = socket->listen(std::to_string(connectivity->getInt(portSetting)));
    return socket;
}

} // namespace

ConnectionManager::ConnectionManager() = default;
ConnectionManager::~ConnectionManager() = default;

std::string ConnectionManager::getPort() const {
    Lock l(cs);
    return port;
}

std::string ConnectionManager::getSecurePort() const {
    Lock l(cs);
    return securePort;
}

void ConnectionManager::listen() {
    stopListening();
    std::string plainPort, tlsPort;
    auto plain = listenOn(SettingsManager::InPort, plainPort);
    std::unique_ptr<Socket> secure;
    if (CryptoManager::getInstance() && CryptoManager::getInstance()->isTlsAvailable())
        secure = listenOn(SettingsManager::TLSPort, tlsPort);

    Lock l(cs);
    server = std::move(plain);
    port = plainPort;
    secureServer = std::move(secure);
    securePort = tlsPort;
}

void ConnectionManager::stopListening() {
    Lock l(cs);
    server.reset();
    secureServer.reset();
    port.clear();
    securePort.clear();
}

void ConnectionManager::addExpectedAdcConnection(const std::string& token, const std::string& cid,
                                                 const std::string& hubUrl) {
    Lock l(cs);
    expectedAdcConnections.emplace(token, std::make_pair(cid, hubUrl));
}

std::pair<std::string, std::string> ConnectionManager::findExpected(const ExpectedConnections& expected,
                                                                    const std::string& key) const {
    Lock l(cs);
    auto i = expected.find(key);
    return i == expected.end() ? std::pair<std::string, std::string>() : i->second;
}

std::pair<std::string, std::string> ConnectionManager::findExpectedAdcConnection(const std::string& token) const {
    return findExpected(expectedAdcConnections, token);
}

void ConnectionManager::expectNmdcConnection(const std::string& nick, const std::string& ownNick,
                                             const std::string& hubUrl) {
    Lock l(cs);
    expectedNmdcConnections.emplace(nick, std::make_pair(ownNick, hubUrl));
}

std::pair<std::string, std::string> ConnectionManager::findExpectedNmdcConnection(const std::string& nick) const {
    return findExpected(expectedNmdcConnections, nick);
}

void ConnectionManager::adcConnect(const OnlineUser&, const std::string&, const std::string&, bool) {}

void ConnectionManager::adcConnectWithNat(const OnlineUser&, const std::string&, const std::string&, int,
                                          const std::string&, bool) {}

void ConnectionManager::nmdcConnect(const std::string&, const std::string&, const std::string&, const std::string&,
                                    const std::string&, bool) {}

void ConnectionManager::nmdcConnectWithNat(const std::string&, const std::string&, const std::string&, int,
                                           const std::string&, const std::string&, const std::string&, bool) {}

void ConnectionManager::failDownload(const std::string&, const std::string&, bool) {}

bool ConnectionManager::isMCNUser(const UserPtr&) const { return false; }

void ConnectionManager::getDownloadConnection(const HintedUser& user, bool smallSlot) {
    Lock l(cs);
    downloadRequests.push_back({user, smallSlot});
}

std::vector<ConnectionManager::DownloadRequest> ConnectionManager::getDownloadRequests() const {
    Lock l(cs);
    return downloadRequests;
}

void ConnectionManager::disconnect(const std::string& token) {
    Lock l(cs);
    disconnectedTokens.push_back(token);
}

std::vector<std::string> ConnectionManager::getDisconnectedTokens() const {
    Lock l(cs);
    return disconnectedTokens;
}

} // namespace vesk
