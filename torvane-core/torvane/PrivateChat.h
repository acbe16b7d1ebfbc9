#ifndef TORVANE_PRIVATECHAT_H
#define TORVANE_PRIVATECHAT_H

#include "ChatHandlerBase.h"
#include "ClientManagerListener.h"
#include "DelayedEvents.h"
#include "HintedUser.h"
#include "MessageCache.h"
#include "PrivateChatConnection.h"
#include "PrivateChatConnectionListener.h"
#include "PrivateChatListener.h"
#include "Speaker.h"
#include "Util.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace vesk {

// One conversation with one user: its messages and status lines, its history from the private-chat
// log, and its way to the user, through the hub of its hint or over a direct encrypted connection.
//
// Threads: hub socket threads (user events, routed messages), the direct connection's socket
// thread, the timer thread (delayed checks) and API threads. cs guards the hint, hubName, uc and
// listening; it is held only to read or change them, never while an event fires or a connection
// is called.
// Lifetime: owned by PrivateChatManager; the hub registry, the timer and the log must outlive it.
// The chat shares the ownership of its connection, so a call that began before CCPMDisconnected
// still has it; the connection layer makes such a late call do nothing. The chat listens to a
// connection only when CCPMConnected asks it to; the manager hears those it hands over and passes
// their events on, so that no hand-over changes a connection's listeners under the manager's lock.
class PrivateChat : public ChatHandlerBase,
                    public Speaker<PrivateChatListener>,
                    private PrivateChatConnectionListener,
                    private ClientManagerListener {
public:
    enum CCPMState : uint8_t { CONNECTING = 0, CONNECTED = 1, DISCONNECTED = 2 };
    enum PMInfo : uint8_t { MSG_SEEN = 0, TYPING_ON = 1, TYPING_OFF = 2, NO_AUTOCONNECT = 3, QUIT = 4 };

    // How long a peer may take to connect back.
    static constexpr uint64_t ccpmTimeoutMs = 30000;

    PrivateChat(const HintedUser& user, PrivateChatConnectionPtr connection);
    ~PrivateChat() override;
    PrivateChat(const PrivateChat&) = delete;
    PrivateChat& operator=(const PrivateChat&) = delete;

    // Starts hearing of the user on the hubs. Not in the constructor: the registry holds its
    // listener list while it hands on a private message, and the manager makes chats under the lock
    // that handing one on takes.
    void listenToHubs();

    // ChatHandlerBase. The URL stays valid as long as the chat: each hint URL is kept once.
    const std::string& getHubUrl() const noexcept override;
    size_t clearCache() noexcept override;
    std::pair<int, int> setRead() noexcept override;
    const MessageCache& getCache() const noexcept override { return cache; }
    bool sendMessageHooked(const OutgoingChatMessage& message, std::string& error) override;
    void statusMessage(const std::string& text, LogMessage::Severity severity, LogMessage::Type type,
                       const std::string& label = {}, const std::string& owner = {}) noexcept override;

    // A message of the user or an own one coming back, through a hub or the direct connection.
    void handleMessage(const ChatMessagePtr& message);

    void startCC();
    // now: drop the connection at once (no event follows); otherwise its removal ends it.
    // noAutoConnect: tell the peer, and stop connecting automatically.
    void closeCC(bool now, bool noAutoConnect);
    // listen: the chat hears the connection itself; otherwise its caller passes the events on.
    void CCPMConnected(const PrivateChatConnectionPtr& connection, bool listen = true);
    void CCPMDisconnected();
    // Only over a connected direct connection whose peer announced "CPMI".
    void sendPmInfo(uint8_t info);
    // A "PMI" command that came over the chat's connection.
    void handlePmInfo(const AdcCommand& command);
    PrivateChatConnectionPtr getConnection() const noexcept;

    // Before the manager drops the chat. A connection whose peer speaks "CPMI" is told and left open.
    void close();
    // The connection the chat still holds, which it leaves: for the manager to keep after close.
    PrivateChatConnectionPtr releaseConnection();
    // After close, outside the manager's locks: the delayed checks end, so that the thread that lets
    // the chat go last (a hub's, inside the registry's delivery) need not wait for the timer.
    void stopDelayedChecks();

    void setHubUrl(const std::string& hubUrl);
    void checkIgnored();
    void fillLogParams(ParameterMap& params) const;
    static std::string ccpmStateToString(uint8_t state);

    HintedUser getHintedUser() const;
    const UserPtr& getUser() const noexcept { return user; }
    std::string getHubName() const;
    uint8_t getCcpmState() const noexcept { return ccpmState; }
    bool isOnline() const noexcept { return online; }
    bool getAllowAutoCCPM() const noexcept { return allowAutoCCPM; }
    // The direct connection's cipher and trust; an empty cipher without one.
    std::pair<std::string, bool> getCcpmEncryption() const;

private:
    enum EventKey : uint8_t { USER_CHECK = 0, CCPM_TIMEOUT = 1, CCPM_AUTO = 2 };

    void loadHistory();
    void logMessage(const ChatMessagePtr& message) const;
    std::string getHistoryPath() const;
    void checkAlwaysCCPM();
    void checkCCPMTimeout();
    void checkCCPMHubBlocked();
    void checkUserHub(bool wentOffline);
    void checkUser();
    void onUserUpdated(const OnlineUser& online);
    // Leaves the connection's listeners and forgets it; the connection it held, if any.
    PrivateChatConnectionPtr dropConnection();
    // Ends the channel attempt under way, if there is one, and unregisters its token, so an attempt
    // that times out, fails or is cancelled leaves none behind. Whether there was one.
    bool endCcpmAttempt();
    static void unregisterCcpmToken(const std::string& token);
    void serverStatus(const std::string& text, LogMessage::Severity severity = LogMessage::SEV_INFO);

    void on(PrivateChatConnectionListener::PrivateMessage, PrivateChatConnection*,
            const ChatMessagePtr& message) noexcept override;
    void on(PrivateChatConnectionListener::AdcPmi, PrivateChatConnection*, const AdcCommand& command) noexcept override;
    void on(ClientManagerListener::UserConnected, const OnlineUser& online, bool) noexcept override;
    void on(ClientManagerListener::UserUpdated, const OnlineUser& online) noexcept override;
    void on(ClientManagerListener::UserDisconnected, const UserPtr& user, bool wentOffline) noexcept override;

    MessageCache cache;
    const UserPtr user;
    std::atomic<int> ccpmAttempts{0};
    std::atomic<bool> allowAutoCCPM{true};
    std::atomic<uint8_t> ccpmState{DISCONNECTED};
    std::atomic<bool> online;

    mutable std::mutex cs;
    // Every hint URL the chat has had, so getHubUrl can hand out a reference that stays valid.
    std::set<std::string> hubUrls;
    const std::string* hubUrl;
    std::string hubName;
    PrivateChatConnectionPtr uc;
    // Whether the chat is one of uc's listeners.
    bool listening = false;
    // The token of the channel attempt; cs also guards the attempt's start and end, so each end
    // takes its own attempt's token.
    std::string ccpmToken;

    // The destructor stops it first, so no delayed check runs on a chat being torn down.
    DelayedEvents<uint8_t> delayEvents;
};

using PrivateChatPtr = std::shared_ptr<PrivateChat>;

} // namespace vesk

#endif
