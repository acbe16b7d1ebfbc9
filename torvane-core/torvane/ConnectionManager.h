#ifndef TORVANE_CONNECTIONMANAGER_H
#define TORVANE_CONNECTIONMANAGER_H

#include "ConnectionTokens.h"
#include "CriticalSection.h"
#include "HintedUser.h"
#include "Singleton.h"
#include "User.h"

#include <boost/intrusive_ptr.hpp>

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vesk {

class OnlineUser;
class Socket;

// The client-to-client connections as far as the hubs need them until the transfers are built:
// the listening ports, and the connections that peers were asked to open to us. The listeners
// take no connection yet. Safe from any thread: cs guards everything.
class ConnectionManager : public Singleton<ConnectionManager> {
public:
    ConnectionManager();
    ~ConnectionManager() override;

    // Empty while that listener is not running.
    std::string getPort() const;
    std::string getSecurePort() const;

    // (Re)creates the plain listener on InPort and, when TLS is available, the TLS one on TLSPort;
    // throws SocketException when one cannot listen.
    void listen();
    void stopListening();

    // Remembers that a peer was asked to connect to us with the token; an existing entry stays.
    void addExpectedAdcConnection(const std::string& token, const std::string& cid, const std::string& hubUrl);
    // The CID text and hub URL the token was handed out with, empty when none.
    std::pair<std::string, std::string> findExpectedAdcConnection(const std::string& token) const;

    // Remembers that the NMDC user of the nick was asked to connect to us through the hub; an
    // existing entry for the nick stays.
    void expectNmdcConnection(const std::string& nick, const std::string& ownNick, const std::string& hubUrl);
    // The own nick and hub URL the nick's connection is expected with, empty when none.
    std::pair<std::string, std::string> findExpectedNmdcConnection(const std::string& nick) const;

    // Opening connections to peers comes with the transfers; until then the requests are dropped.
    void adcConnect(const OnlineUser& user, const std::string& port, const std::string& token, bool secure);
    void adcConnectWithNat(const OnlineUser& user, const std::string& port, const std::string& localPort,
                           int natRole, const std::string& token, bool secure);
    void nmdcConnect(const std::string& address, const std::string& port, const std::string& ownNick,
                     const std::string& hubUrl, const std::string& encoding, bool secure);
    void nmdcConnectWithNat(const std::string& address, const std::string& port, const std::string& localPort,
                            int natRole, const std::string& ownNick, const std::string& hubUrl,
                            const std::string& encoding, bool secure);
    void failDownload(const std::string& token, const std::string& reason, bool protocolError);
    // Download connections come with the transfers; until then the requests are only recorded,
    // oldest first.
    void getDownloadConnection(const HintedUser& user, bool smallSlot);
    struct DownloadRequest {
        HintedUser user;
        bool smallSlot;
    };
    std::vector<DownloadRequest> getDownloadRequests() const;
    // Closing a connection by its token comes with the transfers; until then the tokens are
    // recorded, oldest first.
    void disconnect(const std::string& token);
    std::vector<std::string> getDisconnectedTokens() const;
    bool isMCNUser(const UserPtr& user) const;

    // Tokens of connections, bundles and chats; has its own lock.
    ConnectionTokens tokens;

private:
    mutable CriticalSection cs;
    std::unique_ptr<Socket> server;
    std::unique_ptr<Socket> secureServer;
    std::string port;
    std::string securePort;
    // ADC: token -> (CID text, hub URL); NMDC: nick -> (own nick, hub URL).
    using ExpectedConnections = std::unordered_map<std::string, std::pair<std::string, std::string>>;
    std::pair<std::string, std::string> findExpected(const ExpectedConnections& expected, const std::string& key) const;

    ExpectedConnections expectedAdcConnections;
    ExpectedConnections expectedNmdcConnections;
    std::vector<DownloadRequest> downloadRequests;
    std::vector<std::string> disconnectedTokens;
};

} // namespace vesk

#endif
