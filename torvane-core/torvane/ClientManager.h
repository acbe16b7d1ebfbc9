#ifndef TORVANE_CLIENTMANAGER_H
#define TORVANE_CLIENTMANAGER_H

#include "ActionHook.h"
#include "CID.h"
#include "ClientListener.h"
#include "ClientManagerListener.h"
#include "CriticalSection.h"
#include "HintedUser.h"
#include "MessageHighlight.h"
#include "OutgoingChatMessage.h"
#include "SearchResult.h"
#include "SettingsManagerListener.h"
#include "Singleton.h"
#include "Socket.h"
#include "Speaker.h"
#include "TimerManagerListener.h"
#include "UdpAnswerLimit.h"
#include "User.h"

#include <boost/container/small_vector.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vesk {

class UserConnection;

class AdcCommand;
class Identity;

// Case-insensitive text keys (hub URLs): per UTF-8 character the hash is multiplied by 31 and the
// lower-cased code point added, an invalid sequence and the end at a zero byte read as
// Util::compareNoCase reads them, which is the equality.
struct NoCaseStringHash {
    size_t operator()(const std::string& text) const noexcept;
};
struct NoCaseStringEq {
    bool operator()(const std::string& a, const std::string& b) const noexcept;
};

// The registry of hubs and users: every hub connection, one User per CID for the whole process, the
// online users of all hubs by CID, and the last nick and hub of users that left. It listens to its
// hubs and speaks for them, so the rest of the core follows hubs and users through one listener.
//
// Threads: any. cs guards the five maps; lookups take it shared, changes exclusive, each for the
// map operation alone. A hub is registered while clientsById holds it under its id; whoever ends
// that under cs owns the hub's removal or replacement. No event is fired and no hub's listener list
// is changed while cs is held; a hub is reached under cs only to read its state or to post work to
// its socket thread.
// Lifetime: made at start-up before the hubs and deleted after them; the hubs must be removed
// (removeAllClients) before the registry goes.
class ClientManager : public Speaker<ClientManagerListener>,
                      private ClientListener,
                      public Singleton<ClientManager>,
                      private TimerManagerListener,
                      private SettingsManagerListener {
public:
    // What is remembered of a user who is not online anywhere.
    struct OfflineUser {
        std::string nick;
        std::string hubUrl;
        // Seconds since the epoch; 0 when unknown.
        int64_t lastSeen = 0;
    };

    using MessageHook = ActionHook<MessageHighlightList, ChatMessagePtr>;
    MessageHook incomingHubMessageHook;
    MessageHook incomingPrivateMessageHook;
    ActionHook<std::nullptr_t, OutgoingChatMessage, HintedUser, bool> outgoingPrivateMessageHook;
    ActionHook<std::nullptr_t, OutgoingChatMessage, Client> outgoingHubMessageHook;

    ClientManager();
    ~ClientManager() override;

    // ---- Hub connections ----

    // A hub connection for the URL (trimmed), registered but not connected; empty when a client is
    // registered for that hub already (hasClient; it then announces the attempt).
    ClientPtr createClient(const std::string& hubUrl);
    // Replaces the hub of the old URL by a new, unconnected one that keeps its client id; empty when
    // no hub has the URL, when the hub is removed before it is replaced, or when a client is
    // registered for the new URL (hasClient), checked with the replacement.
    ClientPtr redirect(const std::string& oldUrl, const std::string& newUrl);
    // Takes the client out of the registry; then, only when it was still registered, announces its
    // removal (ClientDisconnected, then ClientRemoved, where it is no longer found) and shuts it down.
    // So of removals that meet (two API requests, a removal beside removeAllClients or a redirect)
    // exactly one announces the client and shuts it down, and the others return false. By id or
    // URL, the client registered under it at that moment is removed (after a redirect, by id, the
    // successor).
    bool removeClient(const ClientPtr& client);
    bool removeClient(uint32_t clientId);
    bool removeClient(const std::string& hubUrl);
    void removeAllClients();
    ClientPtr findClient(const std::string& hubUrl) const;
    ClientPtr findClient(uint32_t clientId) const;
    // Whether a client is registered for the hub of the URL, which closing slashes do not change: a
    // second one there would log in beside it and be refused.
    bool hasClient(const std::string& hubUrl) const;
    // Whether the two URLs name one hub pinned to one keyprint, as hasClient compares them.
    static bool isSameHub(const std::string& a, const std::string& b);
    // A copy of every registered hub connection.
    std::vector<ClientPtr> getClients() const;
    void getOnlineHubUrls(std::vector<std::string>& urls) const;
    // The users of the listed hubs whose nick holds the pattern, best matches first; a "[tag]"
    // before a name is left out of the match when prefixes are ignored.
    OnlineUserList searchNicks(const std::string& pattern, size_t maxResults, bool ignorePrefixes,
                               const std::vector<std::string>& hubUrls) const;
    std::string getHubName(const std::string& hubUrl) const;
    std::string getOwnNick(const std::string& hubUrl) const;
    std::string getHubEncoding(const std::string& hubUrl) const;
    // Every connected hub sends the own information again.
    void resendOwnInfo();

    // ---- Users ----

    UserPtr getUser(const CID& cid);
    // The NMDC user of a nick on a hub; it gets the NMDC flag.
    UserPtr getUser(const std::string& nick, const std::string& hubUrl);
    UserPtr findUser(const CID& cid) const;
    // The user of a 39-character base32 CID, for loaders of stored user references; a nick and hub
    // URL are recorded as its offline record. Empty for a text of another length.
    UserPtr loadUser(const std::string& cid, const std::string& hubUrl, const std::string& nick,
                     int64_t lastSeen);
    // Keeps an existing record; then only a non-zero time replaces its lastSeen.
    void addOfflineUser(const UserPtr& user, const std::string& nick, const std::string& hubUrl,
                        int64_t lastSeen);
    std::optional<OfflineUser> findOfflineUser(const CID& cid) const;

    // The own user, made on first use (during start-up, before other threads ask).
    const UserPtr& getOwnUser();
    // The private ID, read from the CID setting (where it is kept) on first use and again after the
    // settings are loaded; never shown to peers.
    CID getOwnPid() const;
    // What hubs, peers and the own certificate know us by: the Tiger hash of the private ID, kept
    // beside it (every INF of a hub compares against it).
    CID getOwnCid() const;
    static CID makeNmdcCid(const std::string& nick, const std::string& hubUrl);

    // From the hubs, when a user joins and leaves.
    void putOnline(const OnlineUserPtr& user) noexcept;
    void putOffline(const OnlineUserPtr& user, bool disconnectTransfers) noexcept;
    // Each hub of the user announces it again, on its own thread.
    void userUpdated(const UserPtr& user);

    // ---- Lookups over the online users of a user (the one entered last first) ----
    // "On the hinted hub" compares the hub URL exactly; falling back takes the first online user.

    OnlineUserPtr findOnlineUser(const CID& cid, const std::string& hintUrl, bool allowFallback) const;
    OnlineUserPtr findOnlineUser(const HintedUser& user, bool allowFallback) const;
    // The field on the hinted hub when set, else the first non-empty one of the user's hubs.
    std::string findOnlineUserField(const CID& cid, const std::string& hintUrl, const char* field) const;
    // Share size and file count, from the online user found with falling back.
    std::optional<std::pair<int64_t, int>> getShareInfo(const HintedUser& user) const;
    bool isOp(const UserPtr& user, const std::string& hubUrl) const;
    // All online users of the user by nick into list; the one on the hinted hub is taken out and returned.
    OnlineUserPtr getSortedOnlineUsers(const HintedUser& user, OnlineUserList& list) const;

    // The nick on the hinted hub; with falling back the first online or the offline nick; else the CID.
    std::string getNick(const UserPtr& user, const std::string& hintUrl, bool allowFallback = true) const;
    // Sorted, distinct nicks of the CID's online users, else its offline nick; with the placeholder
    // asked for and nothing known, "{" + the CID in base32 + "}".
    std::vector<std::string> getNicks(const CID& cid, bool allowCidPlaceholder) const;
    std::vector<std::string> getNicks(const HintedUser& user) const;
    std::vector<std::string> getHubUrls(const CID& cid) const;
    std::set<std::string> getHubSet(const CID& cid) const;
    std::vector<std::string> getHubNames(const CID& cid) const;
    std::vector<std::string> getHubNames(const HintedUser& user) const;
    // (hub URL, hub name) of each online user.
    std::vector<std::pair<std::string, std::string>> getHubs(const CID& cid) const;
    // "nick (other, nicks)", or "[nick, nick]" without one on the hinted hub; else the offline nick.
    std::string getNicksText(const HintedUser& user) const;
    // The same layout of hub names; "Offline" when online nowhere.
    std::string getHubNamesText(const HintedUser& user) const;

    // The user on the hub where it is actually found, when that is another than the hint.
    HintedUser checkOnlineUrl(const HintedUser& user) const;
    // The hub to reach the user through: the hinted one when the user is there or online nowhere,
    // else one of the hubs where it is.
    HintedUser selectHubForUser(const HintedUser& user) const { return checkOnlineUrl(user); }
    // What the chats call it: the hint moves only when the hinted hub lacks the user and another has it.
    HintedUser correctHubHint(const HintedUser& user) const { return checkOnlineUrl(user); }
    // The hint when it is one of the user's hubs, else the hub where it shares the most.
    HintedUser getBestHubHint(const HintedUser& user) const;
    // The own SID on the user's hub (falling back: on its first hub, whose URL then replaces hubUrl).
    std::string findMySID(const UserPtr& user, std::string& hubUrl, bool allowFallback) const;
    // Adds the share profile of every hub where the user is online.
    void collectShareProfiles(const UserPtr& user, std::set<int>& profiles) const;
    // The profile with which to serve the connection's peer: that of the hub where it has the SID
    // (which becomes the connection's hub), or without a SID that of the connection's hub (else of
    // its first hub). Empty when it is on no such hub.
    std::optional<int> findShareProfile(UserConnection& connection, const std::string& sid) const;
    // Whether incoming connections are taken over IPv4 or IPv6 (neither passive nor disabled).
    bool hasIncomingConnectivity() const;

    // Marks a mention of the own nick and runs the hook; false when a subscriber rejects the message.
    bool processChatMessage(const ChatMessagePtr& message, const Identity& ownIdentity, const MessageHook& hook);

    // ---- Across hubs (ClientManagerRouting.cpp) ----
    // Failures come back through the result and the error text; none throws.

    // The connection type of a private-message connection, which needs TLS and CCPM.
    static constexpr int CONNECTION_TYPE_PM = 2;

    // The expected wait of the search queued on the hub; empty with "Hub was not found" or "Hub is
    // not connected" (also while it is logging in).
    std::optional<uint64_t> queueHubSearch(const std::string& hubUrl, const SearchPtr& search, std::string& error);
    // Whether any hub dropped a queued search of the owner.
    bool cancelSearch(const void* owner);
    std::optional<uint64_t> getMaxSearchQueueTime(const void* owner) const;
    // Whether the queue of a logged-in hub would wait more than twenty minutes.
    bool hasSearchQueueOverflow() const;
    bool directSearch(const HintedUser& user, const SearchPtr& search, std::string& error);

    // A command for one user: by UDP to its address (encrypted with a base32 key, when one is
    // given), or, for a UDP command to a passive ADC user, as a D command through its hub unless
    // noPassive. False when the user is online nowhere or cannot be reached.
    bool sendAdcCommand(AdcCommand& command, const CID& cid, bool withoutCid, bool noPassive,
                        const std::string& key, const std::string& hubHint);
    bool sendPrivateMessage(const HintedUser& user, const OutgoingChatMessage& message, std::string& error,
                            bool echo);
    // Asks the hinted hub, then (when the hub may change) every hub of the user, for a
    // client-to-client connection; hubHint then names the hub that took it. The error text and the
    // protocol-error flag are those of the last attempt.
    bool connect(const HintedUser& user, const std::string& token, bool allowHubChange, std::string& lastError,
                 std::string& hubHint, bool& isProtocolError, int connectionType);

    // The URL of a hub of the kind at "ip:port" (port 411 when none), else of one at that IP.
    std::string findHubUrlByAddress(const std::string& ipPort, bool nmdc) const;
    std::string findHubUrlForResult(const CID& cid, const std::string& hubIpPort) const;
    // Splits a result token "client id/token" into the hub URL and the searcher's token, with the
    // slots and connection of the user there (else the first of its other hubs that has them).
    bool findAdcResultHub(const CID& cid, std::string& token, std::string& hubUrl, std::string& connection,
                          uint8_t& slots) const;
    // The user behind an NMDC search result of the nick (in the hub's encoding) from the hub at
    // "ip:port": the hub found by its address, else the first NMDC hub where the nick is online;
    // the hub's encoding goes to encoding, the sender's address is recorded. No user when unknown.
    HintedUser findNmdcResultUser(const std::string& nick, const std::string& hubIpPort, const std::string& senderIp,
                                  std::string& encoding);
    // The same, with the connection text of one of the user's online users; false without a user.
    bool resolveNmdcResult(const std::string& senderIp, const std::string& hubIpPort, const std::string& nick,
                           HintedUser& user, std::string& connection, std::string& encoding);
    // The user behind a partial-file result of the nick (UTF-8).
    HintedUser findNmdcPartialSource(const std::string& nick, const std::string& hubIpPort, const std::string& senderIp);
    // Records the address a user was seen at on all its hubs.
    void setIPUser(const UserPtr& user, const std::string& ip, const std::string& udpPort = {});

    struct HubStats {
        int64_t totalShare = 0;
        int64_t uploadSpeed = 0;
        int64_t downloadSpeed = 0;
        int64_t nmdcSpeed = 0;
        int64_t nmdcSpeedPerUser = 0;
        int64_t downPerUser = 0;
        int64_t upPerUser = 0;
        int nmdcUsers = 0;
        int adcUsers = 0;
        int hiddenUsers = 0;
        int bots = 0;
        int activeUsers = 0;
        int operators = 0;
        int totalUsers = 0;
        int uniqueUsers = 0;
        // Client application and its users, most frequent first.
        std::vector<std::pair<std::string, int>> clients;
    };
    // Over every distinct user of all hubs; empty while nobody is online.
    std::optional<HubStats> getHubStatistics() const;

private:
    using ClientMap = std::unordered_map<std::string, ClientPtr, NoCaseStringHash, NoCaseStringEq>;
    // The online users of one CID, the one entered last first. Not counted: the hubs own them.
    // Most users are on one hub: the first entry needs no allocation of its own.
    using OnlineList = boost::container::small_vector<OnlineUser*, 1>;

    // An AdcHub for adc:// and adcs:// URLs, else an NmdcHub; never empty.
    static ClientPtr makeClient(const std::string& hubUrl, const ClientPtr& predecessor);
    UserPtr getOrCreateUser(const CID& cid, bool nmdc);
    // Under cs; empty when the CID has no online user.
    const OnlineList& onlineUsersOf(const CID& cid) const;
    // Under cs.
    OnlineUser* findOnlineUserUnlocked(const CID& cid, const std::string& hintUrl, bool allowFallback) const;
    // Takes the client that the finder gives (under cs exclusive) out of the registry, then
    // announces its removal and shuts it down; false when the finder gives none.
    bool removeFound(const std::function<ClientPtr()>& findUnlocked);
    // Under cs: the client registered for the hub of the URL, as hasClient finds it.
    ClientPtr findHubUnlocked(const std::string& hubUrl) const;
    // Under cs.
    bool isRegisteredUnlocked(const ClientPtr& client) const;
    void eraseUnlocked(const ClientPtr& client);
    // False when the old client is no longer registered: someone else has taken it out.
    bool replace(const ClientPtr& oldClient, const ClientPtr& newClient);
    // The first NMDC hub where a user of the nick other than the own user is online; the nick is in
    // each hub's encoding when converted is true, else in UTF-8.
    HintedUser findNmdcUserOnAnyHub(const std::string& nick, bool converted) const;
    // Under cs.
    static bool tryConnectOnHub(OnlineUser* user, const std::string& token, std::string& lastError,
                                bool& isProtocolError);
    void sendDatagram(const std::string& ip, const std::string& port, std::string datagram, const std::string& key);
    // False when the socket failed.
    bool sendUdp(const std::string& ip, const std::string& port, const std::string& datagram);

    // Answers to an NMDC search that a hub relayed (ClientManagerRouting.cpp), on its socket thread.
    void answerThroughHub(Client& hub, const std::string& nick, const SearchResultList& results);
    void answerByUdp(const Client& hub, const std::string& seeker, const SearchResultList& results);
    void answerWithPartialFile(const Client& hub, const std::string& seeker, const std::string& tth);

    // ClientListener: the hub events the registry speaks for.
    void on(ClientListener::Connected, const Client* client) noexcept override;
    void on(ClientListener::UserUpdated, const Client* client, const OnlineUserPtr& user) noexcept override;
    void on(ClientListener::UsersUpdated, const Client* client, const OnlineUserList& users) noexcept override;
    void on(ClientListener::Failed, const std::string& hubUrl, const std::string& reason) noexcept override;
    void on(ClientListener::HubUpdated, const Client* client) noexcept override;
    void on(ClientListener::HubUserCommand, const Client* client, int type, int context, const std::string& name,
            const std::string& command) noexcept override;
    void on(ClientListener::OutgoingSearch, const Client* client, const SearchPtr& search) noexcept override;
    void on(ClientListener::PrivateMessage, const Client* client, const ChatMessagePtr& message) noexcept override;
    void on(ClientListener::NmdcSearch, const Client* client, const std::string& seeker, int sizeMode, int64_t size,
            int fileType, const std::string& text, bool passive) noexcept override;

    void on(TimerManagerListener::Minute, uint64_t tick) noexcept override;
    void dropUnreferencedUsers();
    // A load may bring another private ID.
    void on(SettingsManagerListener::Loaded, bool) noexcept override;

    struct OwnIds {
        CID pid;
        CID cid;
    };
    OwnIds getOwnIds() const;

    ClientMap clients;
    std::unordered_map<uint32_t, ClientPtr> clientsById;
    mutable SharedMutex cs;
    std::unordered_map<CID, UserPtr> users;
    std::unordered_map<CID, OnlineList> onlineUsers;
    std::unordered_map<CID, OfflineUser> offlineUsers;
    // Set once, under cs; meSet tells a reader without the lock that it is.
    UserPtr me;
    std::atomic<bool> meSet{false};
    // Guards ownIds, which is empty until the CID setting holds a private ID.
    mutable std::mutex ownIdsCS;
    mutable OwnIds ownIds;
    uint64_t lastOfflineUserCleanup;
    // Datagrams to users; its descriptor is made on the first send, under udpCS.
    Socket udp{Socket::UDP};
    std::mutex udpCS;
    // Over every hub: the NMDC searches answered by UDP per seeker address.
    UdpAnswerLimit nmdcUdpAnswers;
};

} // namespace vesk

#endif
