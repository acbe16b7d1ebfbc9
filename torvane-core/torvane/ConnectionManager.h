#ifndef TORVANE_CONNECTIONMANAGER_H
#define TORVANE_CONNECTIONMANAGER_H

#include "AdcCommand.h"
#include "ClientManagerListener.h"
#include "ConnectionManagerListener.h"
#include "ConnectionQueueItem.h"
#include "ConnectionTokens.h"
#include "CriticalSection.h"
#include "ExpectedConnections.h"
#include "Flags.h"
#include "FloodCounter.h"
#include "Singleton.h"
#include "Speaker.h"
#include "TimerManagerListener.h"
#include "User.h"
#include "UserConnectionListener.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vesk {

class OnlineUser;
class Socket;
class UserConnection;

// Owns every client-to-client connection: opens those the hubs ask for, accepts those peers open
// on the listening ports, runs their handshakes and hands each to the download manager, the upload
// manager or a private chat. Keeps one ConnectionQueueItem per wanted connection.
//
// Threads: hubs, the listening threads, each connection's socket thread, the timer and the API
// call in. cs guards the item lists and the connection list; item fields are written only under
// its exclusive side. Listener events fire mostly under cs. The token registry, the expected
// connections and the flood counter have locks of their own and are never taken before cs.
// Connections delete themselves after their Failed event; the manager forgets them while it
// handles that event.
class ConnectionManager : public Speaker<ConnectionManagerListener>,
                          public ClientManagerListener,
                          public UserConnectionListener,
                          public TimerManagerListener,
                          public Singleton<ConnectionManager> {
public:
    class Server;

    // Connections not yet handed over that may wait at once, incoming and outgoing each: every one
    // holds a socket thread, and a hub or peers from many addresses could open them without end.
    // Counted apart, so that peers connecting to us cannot keep us from the connections a hub asks for.
    static constexpr size_t MAX_HANDSHAKES = 256;

    ConnectionManager();
    ~ConnectionManager() override;

    // Empty while that listener is not running.
    std::string getPort() const;
    std::string getSecurePort() const;

    // (Re)creates the plain listener on InPort and, when TLS is available, the TLS one on TLSPort;
    // throws SocketException when one cannot listen.
    void listen();
    void stopListening();

    // The hubs announce connections that peers were asked to open to us.
    void addExpectedAdcConnection(const std::string& token, const std::string& cid, const std::string& hubUrl);
    std::pair<std::string, std::string> findExpectedAdcConnection(const std::string& token) const;
    void expectNmdcConnection(const std::string& nick, const std::string& ownNick, const std::string& hubUrl);
    std::pair<std::string, std::string> findExpectedNmdcConnection(const std::string& nick) const;

    // Outgoing connections the hubs ask for; ignored once shut down.
    void adcConnect(const OnlineUser& user, const std::string& port, const std::string& token, bool secure);
    void adcConnectWithNat(const OnlineUser& user, const std::string& port, const std::string& localPort,
                           int natRole, const std::string& token, bool secure);
    void nmdcConnect(const std::string& address, const std::string& port, const std::string& ownNick,
                     const std::string& hubUrl, const std::string& encoding, bool secure);
    void nmdcConnectWithNat(const std::string& address, const std::string& port, const std::string& localPort,
                            int natRole, const std::string& ownNick, const std::string& hubUrl,
                            const std::string& encoding, bool secure);
    // A listening thread takes one incoming connection; false when the system had no descriptor or
    // memory left to take it with, so the peer still waits in the backlog.
    bool accept(const Socket& listeningSocket, bool secure);

    // The queue has something for the user: an idle connection takes it, or an item is made
    // unless the user has one pending already.
    void getDownloadConnection(const HintedUser& user, bool smallSlot);
    // Marks the download item of the token failed; nothing when there is none or it waits.
    void failDownload(const std::string& token, const std::string& reason, bool fatal);
    // Retries the download item of the token at the next attempt, a fatal one too.
    void force(const std::string& token);
    // The first download of an MCN connection started: its item runs, and another connection to
    // the user is asked for while the limits allow one.
    void addRunningMCN(const UserConnection* connection);

    // Each closes without grace; the sockets then report the failure that puts them away.
    void disconnect(const std::string& token);
    void disconnectUser(const UserPtr& user);
    void disconnectUser(const UserPtr& user, int connectionType);
    // The upload bundle a peer announced for its next request on the connection; false when no
    // connection but a download one has the token.
    bool setConnectionBundle(const std::string& connectionToken, const std::string& bundleToken);
    // Whether a connection of the user that announced MCN1 has been handed over.
    bool isMCNUser(const UserPtr& user) const;

    // Closes everything and waits until every connection is gone, telling the share still open.
    void shutdown(const std::function<void(float)>& progress = nullptr);

    // Stops listening to the connection, closes it without grace and forgets it.
    void putConnection(UserConnection* connection);

    // What a peer's feature announcement tells.
    struct PeerFeatures {
        // UserConnection flags.
        Flags::MaskType flags = 0;
        // ADC only: a SUP is valid with both.
        bool base = false;
        bool tiger = false;
        // NMDC only: the peer named the product token.
        bool sameFamily = false;
    };
    static PeerFeatures readNmdcFeatures(const std::vector<std::string>& names);
    // The SUP's parameters, each "AD" and a name; others are ignored.
    static PeerFeatures readAdcFeatures(const AdcCommand& sup);

    // The features to announce now: ZLIG comes last while transfers are compressed.
    std::vector<std::string> getNmdcFeatures() const;
    std::vector<std::string> getAdcFeatures() const;

    // Tokens of connections, bundles and chats; has its own lock.
    ConnectionTokens tokens;

    // UserConnectionListener: the handshake, on each connection's socket thread.
    void on(UserConnectionListener::Connected, UserConnection* connection) noexcept override;
    void on(UserConnectionListener::Failed, UserConnection* connection, const std::string& reason) noexcept override;
    void on(UserConnectionListener::ProtocolError, UserConnection* connection,
            const std::string& reason) noexcept override;
    void on(UserConnectionListener::MyNick, UserConnection* connection, const std::string& nick) noexcept override;
    void on(UserConnectionListener::PeerLock, UserConnection* connection, const std::string& lock) noexcept override;
    void on(UserConnectionListener::Supports, UserConnection* connection,
            const std::vector<std::string>& features) noexcept override;
    void on(UserConnectionListener::Direction, UserConnection* connection, const std::string& direction,
            const std::string& number) noexcept override;
    void on(UserConnectionListener::Key, UserConnection* connection, const std::string& key) noexcept override;
    void on(UserConnectionListener::AdcSup, UserConnection* connection, const AdcCommand& command) noexcept override;
    void on(UserConnectionListener::AdcInf, UserConnection* connection, const AdcCommand& command) noexcept override;

    // ClientManagerListener, on hub threads.
    void on(ClientManagerListener::UserConnected, const OnlineUser& user, bool wasOffline) noexcept override;
    void on(ClientManagerListener::UserDisconnected, const UserPtr& user, bool wentOffline) noexcept override;

    // TimerManagerListener: the attempt pass, and the idle check.
    void on(TimerManagerListener::Second, uint64_t tick) noexcept override;
    void on(TimerManagerListener::Minute, uint64_t tick) noexcept override;

private:
    using ItemList = std::vector<std::unique_ptr<ConnectionQueueItem>>;

    // Callers hold cs exclusively.
    ConnectionQueueItem* getConnectionQueueItem(
        const HintedUser& user, ConnectionQueueItem::ConnectionType type, const std::string& token,
        ConnectionQueueItem::DownloadType downloadType = ConnectionQueueItem::TYPE_ANY, Flags::MaskType flags = 0);
    void putCQI(ConnectionQueueItem* item);
    ItemList& itemsOf(ConnectionQueueItem::ConnectionType type);
    const ItemList& itemsOf(ConnectionQueueItem::ConnectionType type) const;
    // Callers hold cs.
    ConnectionQueueItem* findItem(ConnectionQueueItem::ConnectionType type, const std::string& token) const;
    ConnectionQueueItem* findItem(ConnectionQueueItem::ConnectionType type, const UserPtr& user) const;
    // The download item the connection's token names, unless it is for another user than the
    // connection's: a peer that names another user's token takes and fails nothing of it.
    ConnectionQueueItem* findDownloadItemOf(const UserConnection& connection) const;

    // Callers hold cs.
    bool allowNewConnections(const ConnectionQueueItem& item, int running) const;
    // Callers hold cs exclusively; an item that waits already is left as it is. Names the user to
    // ask a new MCN connection for once cs is released.
    std::optional<HintedUser> failItem(ConnectionQueueItem& item, const std::string& reason, bool fatal);
    static bool isCountedDownloadOf(const ConnectionQueueItem& item, const UserPtr& user);
    // Not yet connected and downloading.
    static bool isPending(const ConnectionQueueItem& item);
    bool allowNewMCN(const ConnectionQueueItem& item) const;
    // Takes cs itself.
    void createNewMCN(const HintedUser& user);
    bool isDue(const ConnectionQueueItem& item, uint64_t tick, int limit, int attempts) const;
    // One item of the attempt pass; false when the item is to be removed.
    bool attemptConnect(ConnectionQueueItem& item, int& attempts);
    // Callers hold cs exclusively.
    void checkAttemptTimeout(ConnectionQueueItem& item, uint64_t tick);
    bool hasConnection(const std::string& token) const;

    UserConnection* createConnection(bool nmdc, bool secure);
    // Whether fewer than MAX_HANDSHAKES other connections of that direction wait to be handed
    // over; logs the refusal.
    bool hasRoomForHandshake(const UserConnection* newConnection, bool incoming);
    bool checkIpFlood(const std::string& ip);
    void closeConnections(const std::function<bool(const UserConnection&)>& matches) const;
    void connectionFailed(UserConnection* connection, const std::string& reason, bool fatal);
    // The item of an idle download connection stays only while the queue has something for the user.
    void idleDownloadFailed(const UserConnection& connection, bool fatal);

    // The handshake's steps.
    void sendInf(UserConnection* connection, bool withToken);
    bool acceptIncomingInf(UserConnection* connection, const AdcCommand& command);
    bool checkKeyprint(UserConnection* connection) const;
    void reject(UserConnection* connection, const std::string& text);
    void sendFatalStatus(UserConnection* connection, AdcCommand::Error code, const std::string& reason);
    void forgetConnection(UserConnection* connection);
    void addDownloadConnection(UserConnection* connection);
    void addUploadConnection(UserConnection* connection);
    void addPMConnection(UserConnection* connection);

    FloodCounter floodCounter{30};
    // The tick of the last refusal logged for the handshake limit; 0 before the first.
    std::atomic<uint64_t> lastHandshakeLimitLog{0};

    mutable SharedMutex cs;
    ItemList downloads;
    ItemList uploads;
    ItemList pms;
    std::vector<UserConnection*> userConnections;

    // Built once at construction; read-only afterwards.
    std::vector<std::string> nmdcFeatures;
    std::vector<std::string> adcFeatures;

    // One table per protocol: a peer picks its ADC tokens freely, and one spelt as an NMDC nick
    // must not stand for that nick's user, nor the other way round.
    ExpectedConnections expectedAdcConnections;
    ExpectedConnections expectedNmdcConnections;
    // Under cs: tokens of download items removed lately, with the tick of the removal.
    std::unordered_map<std::string, uint64_t> removedDownloadTokens;

    // Guarded by serverCS.
    mutable CriticalSection serverCS;
    std::unique_ptr<Server> server;
    std::unique_ptr<Server> secureServer;

    std::atomic<bool> shuttingDown{false};
};

} // namespace vesk

#endif
