#ifndef TORVANE_NMDCHUB_H
#define TORVANE_NMDCHUB_H

#include "Client.h"
#include "ClientManager.h"
#include "CriticalSection.h"
#include "OnlineUser.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace vesk {

// A connection to an NMDC hub ("dchub://", "nmdc://", or over TLS "nmdcs://"): the lock and key
// login, the user list from $MyINFO, $OpList and $Quit, the own $MyINFO, main chat and $To:
// private messages in the hub's encoding, searches, $ConnectToMe / $RevConnectToMe and the hub's
// user commands.
//
// Threads: every received line, the socket events and myInfo run on the hub socket's thread, which
// alone touches the support flags, the remembered own information and natRequests. The senders
// (chat, private messages, searches, connect) and the lookups come from any thread: usersCS guards
// users and their SIDs, ipCS the announced address (written on the socket thread, read by the senders).
class NmdcHub : public Client {
public:
    enum SupportFlags {
        SUPPORTS_USERCOMMAND = 0x01,
        SUPPORTS_NOGETINFO = 0x02,
        SUPPORTS_USERIP2 = 0x04,
    };

    NmdcHub(const std::string& hubUrl, const ClientPtr& predecessor);
    ~NmdcHub() override;

    // ClientBase
    int connect(const OnlineUserPtr& user, const std::string& token, std::string& lastError) override;
    bool privateMessage(const OnlineUserPtr& user, const std::string& message, std::string& error,
                        bool thirdPerson, bool echo) override;
    using Client::connect;

    // Client
    void sendUserCommand(const UserCommand& command, ParameterMap& params) override;
    void password(const std::string& password) override;
    size_t getUserCount() const noexcept override;
    bool sendAdcCommand(AdcCommand&) override { return false; }
    void refreshUserList(bool refreshOnly) override;
    void getUserList(OnlineUserList& list, bool listHidden) const override;
    // Without regard to case.
    OnlineUserPtr findUser(const std::string& nick) const noexcept override;
    OnlineUserPtr findUser(uint32_t sid) const noexcept override;

    // One received line without its "|", as the socket thread hands it on.
    void onLine(const std::string& line) noexcept;
    // The own $MyINFO, sent when something changed (or forced); only in the normal state.
    void myInfo(bool alwaysSend);

    // UTF-8 from the hub's encoding; empty (with a status message) when the text cannot be read.
    std::string toUtf8(const std::string& text);
    // The hub's encoding from UTF-8; empty (with a status message) when the encoding is unusable.
    std::string fromUtf8(const std::string& text);
    // Free text (chat, descriptions, search terms) for a command: converted, then escaped, as a
    // double-byte encoding may give a character "|" as its second byte.
    std::string toHubText(const std::string& text) { return escape(fromUtf8(text)); }
    // Text for a command that goes out unescaped (a password): in the hub's encoding, or none (with a
    // status message) when that form holds a "|", which would end the command inside the text.
    std::optional<std::string> fromUtf8Uncut(const std::string& line);
    // Another user's nick in this hub's encoding, by nickInEncoding.
    std::string hubNick(const std::string& nick) const;
    // Our own nick as every line we send names it, by nickInEncoding; empty, reported as fromUtf8
    // does, when the encoding is unusable.
    std::string ownHubNick();
    std::string ownHubNick(const std::string& ownNick);

    // "$" and "|" as "&#36;" and "&#124;"; escapes already in the text survive unescaping.
    static std::string escape(const std::string& text);
    static std::string unescape(const std::string& text);
    static std::string sanitizeNick(const std::string& nick);
    // Another user's nick as the hub knows it: one that the hub's encoding cannot hold came to us
    // in UTF-8 and goes back so, where converting it would name someone else or nobody, or end the
    // command inside the nick.
    static std::string nickInEncoding(const std::string& nick, const std::string& encoding);

    // The lock of a $Lock line's parameter: up to " Pk=", else up to the first blank.
    static std::string parseLock(const std::string& lockParameter);

    // The fields of a $MyINFO parameter as far as its "$" separators go: a field is present only
    // when every separator before its end was found.
    struct MyInfo {
        std::string nick;
        std::optional<std::string> description;
        // The text between the description's last "<" and its final ">", when it has one.
        std::optional<std::string> tag;
        std::optional<std::string> connection;
        // The connection field's last byte.
        uint8_t status = 0;
        std::optional<std::string> email;
        std::optional<std::string> shareSize;
    };
    static std::optional<MyInfo> parseMyInfo(const std::string& parameter);

    // A $Search parameter: the seeker ("ip:port" or "Hub:nick"), the size mode (0 none, 1 at least,
    // 2 at most), the size, the type number as sent, and the unescaped terms.
    struct SearchRequest {
        std::string seeker;
        int sizeMode = 0;
        int64_t size = 0;
        int type = 0;
        std::string terms;
    };
    static std::optional<SearchRequest> parseSearch(const std::string& parameter);

    // A $ConnectToMe parameter: the target nick, the address, the port with its trailing letters,
    // and the sender's nick when the request carries one.
    struct ConnectRequest {
        std::string target;
        std::string address;
        std::string port;
        std::string sender;
    };
    static std::optional<ConnectRequest> parseConnectToMe(const std::string& parameter);

    // How long our request for a NAT traversal connection waits for its "R" answer.
    static constexpr uint64_t NAT_REQUEST_TIMEOUT_MS = 60000;

protected:
    bool hubMessage(const std::string& message, std::string& error, bool thirdPerson) override;
    void clearUsers() noexcept override;
    std::string checkNick(const std::string& nick) const override { return sanitizeNick(nick); }
    void search(const SearchPtr& search) override;
    void infoImpl() override { myInfo(false); }
    // An NMDC hub is never active over IPv6.
    bool isV4Only() const noexcept override { return true; }

    void on(TimerManagerListener::Second, uint64_t tick) noexcept override;
    void on(TimerManagerListener::Minute, uint64_t tick) noexcept override;
    void on(BufferedSocketListener::Connected) noexcept override;
    void on(BufferedSocketListener::Line, const std::string& line) noexcept override;

private:
    using UserMap = std::unordered_map<std::string, OnlineUserPtr, NoCaseStringHash, NoCaseStringEq>;
    using Handler = void (NmdcHub::*)(const std::string& parameter);
    struct Command {
        Handler handler;
        // Handed the whole line as received, not a converted parameter.
        bool raw;
        bool needsParameter;
    };
    static const std::unordered_map<std::string, Command>& commands();
    static bool isTlsAvailable();
    static bool startsWith(const std::string& text, const std::string& prefix) {
        return text.compare(0, prefix.size(), prefix) == 0;
    }

    // User list (NmdcHub.cpp).
    OnlineUserPtr getUser(const std::string& nick);
    void putUser(const std::string& nick);
    // Empties the user list, but for our own entry when asked to keep it.
    void removeUsers(bool keepOwn) noexcept;
    // Under usersCS.
    uint32_t takeUnusedSid();
    bool isOwnUser(const OnlineUserPtr& user) const;
    std::string getOwnNick() const { return getMyIdentity().getNick(); }
    std::string fromCharsetKeepingOwnNick(const std::string& line, const std::string& encoding) const;
    static std::string fromCharsetWithEscapedSecondBytes(const std::string& text, const std::string& encoding);
    void updateFromTag(OnlineUser& user, const std::string& tag);
    void applyMyInfo(OnlineUser& user, const MyInfo& info);
    std::string buildMyInfo(const std::string& description, const std::string& email, char statusByte);
    std::string fitMyInfo(char statusByte);

    void onLock(const std::string& line);
    void onSupports(const std::string& parameter);
    void onValidateDenide(const std::string& parameter);
    void onGetPass(const std::string& parameter);
    void onBadPass(const std::string& parameter);
    void onHello(const std::string& parameter);
    void onMyInfo(const std::string& parameter);
    void onQuit(const std::string& parameter);
    void onNickList(const std::string& parameter);
    void onOpList(const std::string& parameter);
    void onUserIp(const std::string& parameter);
    void onHubName(const std::string& parameter);
    void onHubTopic(const std::string& parameter);
    void onHubIsFull(const std::string& parameter);
    void onForceMove(const std::string& parameter);
    void onZOn(const std::string& parameter);

    // Searches, connection requests and chat (NmdcHubRequests.cpp).
    void onSearch(const std::string& parameter);
    void onSR(const std::string& line);
    void onConnectToMe(const std::string& parameter);
    void onRevConnectToMe(const std::string& parameter);
    void onTo(const std::string& parameter);
    void onUserCommand(const std::string& parameter);
    void onChatLine(const std::string& line);
    bool isWrittenByIgnoredUser(const std::string& nick) const;

    // CONNECT_OK, or why no request went out.
    int connectToMe(const OnlineUser& user);
    void revConnectToMe(const OnlineUser& user);
    void sendPrivateMessage(const std::string& nick, const std::string& message, bool thirdPerson);
    // A hidden online user for a nick that writes without being in the list.
    OnlineUserPtr getHiddenUser(const std::string& nick);
    // Whether a NAT traversal request of ours is still waiting for its answer; takes it if so.
    bool takeNatRequest();
    void dropConnectRequest(const std::string& parameter, const char* reason);

    void updateLocalIp();
    std::string getAnnouncedIp() const;
    std::string getHubLocalPort() const;
    std::string ownSeeker() const;

    mutable CriticalSection usersCS;
    UserMap users;
    // The SIDs of the users, each given once: the web API finds users by them.
    std::unordered_set<uint32_t> sids;

    mutable CriticalSection ipCS;
    std::string announcedIp;

    std::string lastMyInfo;
    uint64_t lastMyInfoTime = 0;
    // The SupportFlags the hub announced.
    int supportFlags = 0;
    int64_t lastShareSize = -1;
    // Ticks of the NAT traversal requests we sent that have had no answer yet, oldest first.
    std::deque<uint64_t> natRequests;
};

} // namespace vesk

#endif
