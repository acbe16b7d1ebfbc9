#ifndef TORVANE_ADCHUB_H
#define TORVANE_ADCHUB_H

#include "AdcCommand.h"
#include "Client.h"
#include "CriticalSection.h"
#include "OnlineUser.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vesk {

class Socket;

// A connection to an ADC hub ("adc://"), or over TLS ("adcs://"): the login, the own information,
// the user list, chat and private messages, client-to-client connection requests, status codes,
// searches and the bloom filter the hub may ask for.
//
// Threads: the command handlers, the socket events and infoImpl run on the hub socket's thread,
// which alone touches sid, salt, lastInfo, oldPassword and hbriSupported. The senders (chat, private
// messages, searches, connect) and the lookups come from any thread: usersCS guards users and
// sidsByCid, refusedCS refusedCommands, udpCS the UDP socket. The address validation runs on a thread
// of its own, stopped through hbriStop before the next one starts, when the hub connection is lost
// and at shut-down; hbriCS guards the thread object, which the socket thread starts and a shut-down
// on another thread joins.
class AdcHub : public Client, public CommandHandler<AdcHub> {
public:
    AdcHub(const std::string& hubUrl, const ClientPtr& predecessor);
    ~AdcHub() override;

    // ClientBase
    int connect(const OnlineUserPtr& user, const std::string& token, std::string& lastError) override;
    bool privateMessage(const OnlineUserPtr& user, const std::string& message, std::string& error,
                        bool thirdPerson, bool echo) override;
    bool directSearch(const OnlineUserPtr& user, const SearchPtr& search, std::string& error) override;
    using Client::connect;

    // Client
    void sendUserCommand(const UserCommand& command, ParameterMap& params) override;
    void password(const std::string& password) override;
    size_t getUserCount() const noexcept override;
    bool sendAdcCommand(AdcCommand& command) override;
    void refreshUserList(bool refreshOnly) override;
    void getUserList(OnlineUserList& list, bool listHidden) const override;
    OnlineUserPtr findUser(const std::string& nick) const noexcept override;
    OnlineUserPtr findUser(uint32_t sid) const noexcept override;
    void shutdown(ClientPtr self, bool redirect) override;

    OnlineUserPtr findUserByCid(const CID& cid) const noexcept;

    // What a hub's GET asks for: a bloom filter of k positions of h bits in m bits, or a refusal.
    struct BloomRequest {
        // False for a request of the right length that asks for nothing known.
        bool answered = true;
        // A refusal when the reason is not empty.
        AdcCommand::Error error = AdcCommand::ERROR_GENERIC;
        std::string reason;
        size_t k = 0;
        size_t h = 0;
        uint64_t m = 0;
    };
    // Checks a GET against the limits that the number of shared files sets.
    static BloomRequest checkBloomRequest(const AdcCommand& get, uint64_t fileCount);

    // The extensions of the built-in file type groups whose bits are set (bit 0 audio ... bit 5 video).
    static std::vector<std::string> getSearchTypeExtensions(int mask);

    // Command handlers, from the dispatch on the socket thread.
    void handle(AdcCommand::SUP, AdcCommand& c) noexcept;
    void handle(AdcCommand::SID, AdcCommand& c) noexcept;
    void handle(AdcCommand::GPA, AdcCommand& c) noexcept;
    void handle(AdcCommand::INF, AdcCommand& c) noexcept;
    void handle(AdcCommand::QUI, AdcCommand& c) noexcept;
    void handle(AdcCommand::MSG, AdcCommand& c) noexcept;
    void handle(AdcCommand::CMD, AdcCommand& c) noexcept;
    void handle(AdcCommand::CTM, AdcCommand& c) noexcept;
    void handle(AdcCommand::RCM, AdcCommand& c) noexcept;
    void handle(AdcCommand::NAT, AdcCommand& c) noexcept;
    void handle(AdcCommand::RNT, AdcCommand& c) noexcept;
    void handle(AdcCommand::STA, AdcCommand& c) noexcept;
    void handle(AdcCommand::ZON, AdcCommand& c) noexcept;
    void handle(AdcCommand::ZOF, AdcCommand& c) noexcept;
    void handle(AdcCommand::SCH, AdcCommand& c) noexcept;
    void handle(AdcCommand::RES, AdcCommand& c) noexcept;
    void handle(AdcCommand::PSR, AdcCommand& c) noexcept;
    void handle(AdcCommand::PBD, AdcCommand& c) noexcept;
    void handle(AdcCommand::UBD, AdcCommand& c) noexcept;
    void handle(AdcCommand::GET, AdcCommand& c) noexcept;
    void handle(AdcCommand::TCP, AdcCommand& c) noexcept;

    static const std::string CLIENT_PROTOCOL;
    static const std::string SECURE_CLIENT_PROTOCOL;

protected:
    bool hubMessage(const std::string& message, std::string& error, bool thirdPerson) override;
    void clearUsers() noexcept override;
    std::string checkNick(const std::string& nick) const override;
    void search(const SearchPtr& search) override;
    void infoImpl() override;
    bool isV4Only() const noexcept override { return false; }

    void on(TimerManagerListener::Second, uint64_t tick) noexcept override;
    void on(BufferedSocketListener::Connected) noexcept override;
    void on(BufferedSocketListener::Line, const std::string& line) noexcept override;
    void on(BufferedSocketListener::Failed, const std::string& reason) noexcept override;

private:
    struct Announced {
        bool v4 = false;
        bool v6 = false;
    };

    // The user of the SID, made for the CID when there is none (isNew tells).
    OnlineUserPtr getUser(uint32_t sid, const CID& cid, bool& isNew);
    OnlineUserPtr getUser(uint32_t sid, const CID& cid) {
        bool isNew;
        return getUser(sid, cid, isNew);
    }
    void putUser(uint32_t sid, bool disconnectTransfers);
    // Under usersCS, exclusive.
    void forgetCid(const CID& cid, uint32_t sid);
    OnlineUserPtr findSender(const AdcCommand& c) const noexcept { return findUser(c.getFrom()); }
    bool isMisdirected(const AdcCommand& c);
    bool isOwnUser(const OnlineUser& user) const;
    void updateUserFields(const OnlineUserPtr& user, const AdcCommand& c);
    void updateUserFlags(const OnlineUserPtr& user);
    // Entering puts the own user, new on this connection, online in the registry.
    void ownInfoReceived(const OnlineUserPtr& user, const AdcCommand& c, bool entering);
    // Of every other user; those whose modes changed.
    OnlineUserList updateAllConnectModes();

    void addInfoField(AdcCommand& c, const char* name, const std::string& value);
    Announced announcedFamilies() const;
    std::string featureList(const Announced& families) const;
    void addAddressFields(AdcCommand& c, const Announced& families, bool onlyChanged);
    std::string shareSizeAndFiles(std::string& files) const;
    static int64_t speedField(SettingsManager::StrSetting speedSetting, int throttleLimit);

    int getConnectError(const OnlineUserPtr& user, bool secure, std::string& protocol, bool checkUserFlags) const;
    bool canConnectTo(const OnlineUserPtr& user) const;
    // CONNECT_OK once the request is sent, else CONNECT_NOT_LISTENING or CONNECT_REFUSED_BY_HUB.
    int connectTo(const OnlineUserPtr& user, const std::string& token, bool secure, bool replyingToRcm);
    bool checkProtocol(const OnlineUserPtr& user, bool& secure, const std::string& protocol, const std::string& token);
    bool checkConnectRequest(const OnlineUserPtr& user, bool& secure, const std::string& protocol,
                             const std::string& token, const std::string& port);
    void handleNatRequest(AdcCommand& c, bool reply);
    void sendStatusTo(const OnlineUserPtr& user, AdcCommand::Error error, const std::string& text,
                      const std::string& protocol = {}, const std::string& token = {});
    void showStatus(const AdcCommand& c, const OnlineUserPtr& from);
    void sendUdp(const AdcCommand& c);
    bool isRefused(const AdcCommand& c) const;

    // Fills c; for a hub search whose extensions group, also the form for SEGA users, returned to be
    // sent before c. A direct search groups them only for a user that reads groups.
    std::optional<AdcCommand> constructSearch(AdcCommand& c, const SearchPtr& search, bool direct,
                                              bool targetReadsGroups = true);
    bool addGroupedExtensions(AdcCommand& c, const std::vector<std::string>& exts, bool direct,
                              std::optional<AdcCommand>& segaForm);
    void sendSearch(AdcCommand& c);
    size_t profileFileCount() const;

    // On the socket thread.
    void sendPassword(const std::string& pwd);

    void stopValidation();
    void validateAddress(const std::string& ip, const std::string& port, const std::string& token, bool v6);
    void validationFailed(const std::string& error, bool v6);

    mutable SharedMutex usersCS;
    std::unordered_map<uint32_t, OnlineUserPtr> users;
    // The SIDs of each CID among users, so that the same-CID check of every INF is no walk over
    // the whole list of a big hub.
    std::unordered_multimap<CID, uint32_t> sidsByCid;

    uint32_t sid = 0;
    std::string salt;
    bool oldPassword = false;
    bool hbriSupported = false;
    std::unordered_map<std::string, std::string> lastInfo;

    mutable CriticalSection refusedCS;
    std::unordered_set<uint32_t> refusedCommands;

    mutable CriticalSection udpCS;
    std::unique_ptr<Socket> udp;

    CriticalSection hbriCS;
    std::thread hbriThread;
    std::atomic<bool> hbriStop{false};
    std::atomic<bool> hbriRunning{false};
};

} // namespace vesk

#endif
