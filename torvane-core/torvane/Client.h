#ifndef TORVANE_CLIENT_H
#define TORVANE_CLIENT_H

#include "BufferedSocketListener.h"
#include "ChatHandlerBase.h"
#include "ClientBase.h"
#include "ClientListener.h"
#include "CriticalSection.h"
#include "FloodCounter.h"
#include "FavoriteHubEntry.h"
#include "HubSettings.h"
#include "Identity.h"
#include "MessageCache.h"
#include "ResourceManager.h"
#include "SaturatingTotal.h"
#include "SearchQueue.h"
#include "ShareManagerListener.h"
#include "Speaker.h"
#include "TimerManagerListener.h"
#include "Util.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

class AdcCommand;
class BufferedSocket;
class UserCommand;

// One connection to one hub: what every hub protocol shares. The protocol classes (AdcHub) parse
// the hub's lines and call back into the operations here; the registry creates, redirects and
// closes clients and is their first listener.
//
// Threads: the socket events, the protocol handlers and the shut-down cleanup run on the hub
// socket's thread; the second tick on the timer thread; sends, settings and redirects on the
// callers' threads. connectState and the counters are atomic; socketCS guards the socket pointer and its start,
// the shut-down mark and the socket's listener list, redirectCS the redirect address, connectCS one connect at a time; the cache, the search queue and the flood counters lock themselves. The
// per-hub settings are written on the socket thread (reloadSettings and the setters also from
// callers) and read anywhere: settingsCS guards them, and the getters hand out copies. sharedCS
// guards the total of the users' share sizes. The identities are written on the socket thread and
// lock themselves.
//
// Lifetime: held by ClientPtr. shutdown's cleanup keeps the client alive until the socket thread
// is done with it; a client is never destroyed before its shutdown.
class Client : public ClientBase,
               public ChatHandlerBase,
               public Speaker<ClientListener>,
               public BufferedSocketListener,
               public TimerManagerListener,
               public ShareManagerListener,
               protected HubSettings,
               public std::enable_shared_from_this<Client> {
public:
    enum States : uint8_t {
        STATE_CONNECTING = 0,
        STATE_PROTOCOL = 1,
        STATE_IDENTIFY = 2,
        STATE_VERIFY = 3,
        STATE_NORMAL = 4,
        STATE_DISCONNECTED = 5,
    };

    // The classes of the process-wide hub counters.
    enum CountType : uint8_t { COUNT_NORMAL = 0, COUNT_REGISTERED = 1, COUNT_OP = 4, COUNT_UNCOUNTED = 8 };

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() override;

    // ClientBase
    const std::string& getHubUrl() const noexcept override { return hubUrl; }
    std::string getHubName() const noexcept override;
    bool isOp() const noexcept override;
    bool directSearch(const OnlineUserPtr& user, const SearchPtr& search, std::string& error) override;
    using ClientBase::connect;

    // Opens the hub connection (releasing an earlier socket); with the keyprint given in the URL's
    // "kp" parameter (its name in any letter case) pinned when asked.
    virtual void connect(bool withKeyprint = true);
    // Connects only a disconnected hub, checked under the connect lock: two creators of one hub (the
    // favourites' auto-connect and a listener of new hubs) must not open two connections.
    bool connectIfDisconnected(bool withKeyprint = true);
    virtual void disconnect(bool graceless);
    // Graceless disconnect, and reconnect at the next second tick.
    void reconnect();
    // Joins the timer's and the share's listeners. Called by whoever made the client, once it is whole:
    // from the constructor the timer thread could reach a hub whose derived part is not built yet.
    void startListening();
    // Stops the client: the last call of its owner. The handle keeps it alive until its socket is gone.
    virtual void shutdown(ClientPtr self, bool redirect);

    // Protocol operations.
    virtual void sendUserCommand(const UserCommand& command, ParameterMap& params) = 0;
    virtual void password(const std::string& password) = 0;
    virtual size_t getUserCount() const noexcept = 0;
    virtual bool sendAdcCommand(AdcCommand& command) = 0;
    virtual void refreshUserList(bool refreshOnly) = 0;
    virtual void getUserList(OnlineUserList& list, bool listHidden) const = 0;
    virtual OnlineUserPtr findUser(const std::string& nick) const noexcept = 0;
    virtual OnlineUserPtr findUser(uint32_t sid) const noexcept = 0;

    // ChatHandlerBase (the chat side, ClientChat.cpp)
    size_t clearCache() noexcept override;
    std::pair<int, int> setRead() noexcept override;
    const MessageCache& getCache() const noexcept override { return cache; }
    bool sendMessageHooked(const OutgoingChatMessage& message, std::string& error) override;
    void statusMessage(const std::string& text, LogMessage::Severity severity, LogMessage::Type type,
                       const std::string& label = {}, const std::string& owner = {}) noexcept override;
    bool sendPrivateMessageHooked(const OnlineUserPtr& user, const OutgoingChatMessage& message,
                                  std::string& error, bool echo);

    // The own information, sent on the socket thread; the hub decides what changed.
    void info();
    // Queues the function on the hub socket's thread; nothing without a socket.
    void callAsync(std::function<void()> function);
    // Writes the bytes unchanged; nothing while connecting or disconnected.
    void send(const std::string& data);
    void send(const char* data, size_t length);
    // Bytes written to the hub that still wait in our buffer (not yet with the system).
    size_t getQueuedBytes() const;

    uint8_t getConnectState() const noexcept { return connectState; }
    void setConnectState(uint8_t state) noexcept;
    bool isConnected() const noexcept;
    bool isSecure() const noexcept;
    bool isTrusted() const noexcept;
    std::string getEncryptionInfo() const;
    bool isKeyprintMismatch() const noexcept;
    // The socket was dropped gracelessly and has not failed yet.
    bool isDisconnecting() const noexcept;
    bool isActive() const noexcept { return isActiveV4() || isActiveV6(); }
    bool isActiveV4() const noexcept;
    bool isActiveV6() const noexcept;
    bool isSharingHub() const noexcept;
    std::string getUserIp4() const;
    std::string getUserIp6() const;

    // The per-hub settings in force; the protocol classes name them unqualified (getStr(Nick)).
    std::string getStr(HubStrSetting setting) const;
    TriState getBool(HubBoolSetting setting) const;
    int32_t getInt(HubIntSetting setting) const;

    // The global per-hub settings with those of the hub's favourite entry, when it has one, laid over.
    void reloadSettings(bool updateNick);
    // Also into the favourite entry, when the settings came from one.
    void setHubSetting(HubBoolSetting setting, TriState value);
    TriState toggleHubSetting(HubBoolSetting setting);

    // Counts the hub in the process-wide counters by the own user's class on it; false only when the
    // hub was refused (the own user unregistered while DisAllowConnectionToPassedHubs is on).
    bool updateCounts(bool remove);
    static long getTotalCount(CountType type) noexcept { return allCounts[type]; }
    static long getSharingCount(CountType type) noexcept { return sharingCounts[type]; }

    // True when the request may be served.
    bool checkConnectFlood(const std::string& ip, const OnlineUserPtr& user);
    bool checkSearchFlood(const std::string& ip, const OnlineUserPtr& user);

    // The wait in ms; a search that need not wait is sent before this returns, on the caller's
    // thread, through the same send path as the timer's.
    std::optional<uint64_t> queueSearch(const SearchPtr& search);
    std::optional<uint64_t> getQueueTime(const void* owner) const noexcept;
    bool cancelSearch(const void* owner) noexcept;
    // The queued searches wait longer than the search queue allows in all.
    bool hasSearchQueueOverflow() const { return searchQueue.isQueueTimeExceeded(); }

    void onRedirect(const std::string& url);
    void doRedirect();

    Identity& getMyIdentity() noexcept { return myIdentity; }
    const Identity& getMyIdentity() const noexcept { return myIdentity; }
    Identity& getHubIdentity() noexcept { return hubIdentity; }
    const Identity& getHubIdentity() const noexcept { return hubIdentity; }

    uint32_t getClientId() const noexcept { return uniqueId; }
    const std::string& getAddress() const noexcept { return address; }
    const std::string& getPort() const noexcept { return port; }
    const std::string& getKeyprint() const noexcept { return keyprint; }
    // The keyprint an address pins: the value of its last "kp" parameter, the name in any letter case;
    // empty for none.
    static std::string keyprintOf(const std::string& hubUrl);
    std::string getIp() const;
    std::string getLocalIp() const;
    std::string getIpPort() const;
    // The share sizes of the users, added up.
    int64_t getAvailableBytes() const noexcept;
    std::string getRedirectUrl() const;
    std::string getPassword() const;
    void setPassword(const std::string& value);
    bool getAutoReconnect() const noexcept { return autoReconnect; }
    void setAutoReconnect(bool value) noexcept { autoReconnect = value; }
    uint32_t getReconnDelay() const noexcept { return reconnDelay; }
    void setReconnDelay(uint32_t seconds) noexcept { reconnDelay = seconds; }
    uint64_t getLastActivity() const noexcept { return lastActivity; }
    // The token of the favourite entry whose settings apply; 0 when the hub is no favourite.
    int getFavToken() const noexcept { return favToken; }
    // The hub as a new favourite; null when it has a favourite already.
    FavoriteHubEntryPtr saveFavorite();

protected:
    Client(const std::string& hubUrl, char separator, const ClientPtr& predecessor);

    // Received chat and users, from the protocol classes on the socket thread.
    void onChatMessage(const ChatMessagePtr& message) noexcept;
    void onPrivateMessage(const ChatMessagePtr& message) noexcept;
    void onUserConnected(const OnlineUserPtr& user) noexcept;
    void onUserDisconnected(const OnlineUserPtr& user, bool disconnectTransfers) noexcept;
    void fireUserUpdated(const OnlineUserPtr& user) noexcept;
    void fireUsersUpdated(const OnlineUserList& users) noexcept;
    void onPassword();
    // A hub name longer than any hub's is refused with a warning: every user's and every chat's view
    // of the hub copies it, so one as long as a hub line would be kept thousands of times.
    bool refuseOverlongHubName(const std::string& name);

    virtual bool hubMessage(const std::string& message, std::string& error, bool thirdPerson) = 0;
    virtual void clearUsers() noexcept = 0;
    virtual std::string checkNick(const std::string& nick) const = 0;
    virtual void search(const SearchPtr& search) = 0;
    virtual void infoImpl() = 0;
    virtual bool isV4Only() const noexcept = 0;
    // Sends the front queued search when its turn has come; the queue's lock lets one caller have it.
    void sendNextSearch();

    void on(TimerManagerListener::Second, uint64_t tick) noexcept override;
    void on(BufferedSocketListener::Connecting) noexcept override;
    void on(BufferedSocketListener::Connected) noexcept override;
    void on(BufferedSocketListener::Line, const std::string& line) noexcept override;
    void on(BufferedSocketListener::Failed, const std::string& reason) noexcept override;
    void on(ShareManagerListener::DefaultProfileChanged, int oldDefault, int newDefault) noexcept override;
    void on(ShareManagerListener::ProfileRemoved, int profile) noexcept override;

    // What the online users made here hold: the hub itself, also once the registry has let it go
    // while its socket still delivers lines.
    ClientPtr getOwnHandle() { return shared_from_this(); }

    // The hub socket while connected, for the protocol handlers on its own thread.
    BufferedSocket* getSocket() const noexcept { return sock; }

    // The total of the users' share sizes, kept by the protocol classes: one user's size is
    // replaced, or the total cleared with the user list.
    void replaceShareSize(int64_t before, int64_t after) noexcept;
    void clearShareSizes() noexcept;

private:
    using FloodLimits = FloodCounter::FloodLimits;

    // False, releasing nothing, for a connect after the shut-down.
    bool releaseSocket(std::function<void()> cleanup);
    // Makes the socket and starts its connect; false after the shut-down.
    bool startSocket(bool withKeyprint);
    void removeHubUserCommands();
    // Whether the URL names a hub whose redirect led here.
    bool leadsBack(const std::string& url) const;
    void storeFavoriteSetting(HubBoolSetting setting, TriState value);
    // Whether the favourite's password differs from the one the last reload saw; remembers it.
    bool takeFavoritePassword(const std::string& favoritePassword);
    // Counts the user's request whatever key it has elsewhere: true once he alone is past the severe limit.
    static bool isLoneFlooder(FloodCounter& senderCounter, const OnlineUserPtr& user, const FloodLimits& limits);
    // A severe flood leaves the hub unless loneSender says that one user alone sent it.
    bool checkFlood(FloodCounter& counter, const std::string& ip, const OnlineUserPtr& user,
                    const FloodLimits& limits, ResourceManager::StringId text, bool loneSender);
    void logChatMessage(const ChatMessagePtr& message);
    void logStatusMessage(const std::string& text);
    void addHubParams(ParameterMap& params) const;
    bool isJoinShown(const OnlineUserPtr& user) const;
    void announceJoin(const OnlineUserPtr& user, ResourceManager::StringId text);

    Identity myIdentity;
    Identity hubIdentity;

    // Guards the HubSettings base and setSwitches.
    mutable SharedMutex settingsCS;
    // The switches set on this hub, which a reload keeps while no favourite holds the hub's
    // settings; the others unset.
    HubSettings setSwitches;

    // Guards passwordText and lastFavoritePassword.
    mutable CriticalSection passwordCS;
    std::string passwordText;
    // The favourite's password at the last reload, empty without a favourite.
    std::string lastFavoritePassword;

    std::atomic<uint64_t> lastActivity{0};
    std::atomic<int> favToken{0};
    std::atomic<uint32_t> reconnDelay{120};
    std::atomic<bool> autoReconnect{false};

    MessageCache cache;
    SearchQueue searchQueue;

    mutable CriticalSection sharedCS;
    SaturatingTotal sharedBytes;

    mutable CriticalSection socketCS;
    BufferedSocket* sock = nullptr;
    // Set by shutdown: whoever still holds the client may call connect, which then does nothing.
    bool shutDown = false;
    // Held for a whole connect: whoever creates a hub and the daemon may both connect it, each on
    // its own thread.
    CriticalSection connectCS;

    // The connect clears it and a redirect sets it, each on its own thread, while the API reads it.
    mutable CriticalSection redirectCS;
    std::string redirectUrl;
    FloodCounter connectFlood{60};
    // Connect requests per sender, whatever address each names: a hub that sends its users at one
    // address makes several senders name it, while one user past the limit is only refused.
    FloodCounter connectSenderFlood{60};
    FloodCounter searchFlood{60};
    // Searches per sender, as connectSenderFlood.
    FloodCounter searchSenderFlood{60};

    const uint32_t uniqueId;
    // The hubs whose redirects led here, oldest first: a redirect back to one is not followed on
    // its own.
    const std::vector<std::string> redirectedFrom;
    std::atomic<uint8_t> connectState{STATE_DISCONNECTED};

    const std::string hubUrl;
    std::string address;
    std::string ip;
    std::string localIp;
    std::string keyprint;
    std::string port;
    const char separator;

    std::atomic<uint8_t> countType{COUNT_UNCOUNTED};
    std::atomic<bool> countAsSharing{false};

    static std::array<std::atomic<long>, 8> allCounts;
    static std::array<std::atomic<long>, 8> sharingCounts;
    static std::atomic<uint32_t> idCounter;
};

} // namespace vesk

#endif
