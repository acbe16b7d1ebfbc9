#ifndef TORVANE_IDENTITY_H
#define TORVANE_IDENTITY_H

#include "CriticalSection.h"
#include "User.h"
#include "Util.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

namespace vesk {

class Client;

// What a user tells a hub about itself: two-letter ADC field codes ("NI", "SS", "I4", ...) to texts,
// the same vocabulary for every hub protocol, with the user's SID on the hub and the connect modes
// computed from the own user's identity there.
//
// Threads: one process-wide reader/writer lock guards the field maps of all identities (getters
// share it, setters and assignment take it exclusively); a getter that reads several fields takes
// it once. The user, the SID and the connect modes are written only by the owning hub's thread;
// the SID and the modes are atomics, since other threads read them while the hub thread copies a
// fresh own identity over the old one.
class Identity {
public:
    enum ClientType {
        CT_BOT = 1,
        CT_REGGED = 2,
        CT_OP = 4,
        CT_SU = 8,
        CT_OWNER = 16,
        CT_HUB = 32,
        CT_HIDDEN = 64,
    };

    enum Mode {
        MODE_NONE = 0,
        MODE_SELF = 1,
        MODE_NO_CONNECT_IP = 2,
        MODE_NO_CONNECT_PASSIVE = 3,
        MODE_ACTIVE_DUAL = 4,
        MODE_ACTIVE_V4 = 5,
        MODE_ACTIVE_V6 = 6,
        MODE_PASSIVE_V4 = 7,
        MODE_PASSIVE_V6 = 8,
        MODE_PASSIVE_V4_UNCERTAIN = 9,
        MODE_PASSIVE_V6_UNCERTAIN = 10,
    };

    // Clients announce a few dozen fields; past this many, a new field name is not taken, so a hub
    // naming thousands in one INF cannot make every look-up slow under the shared lock.
    static constexpr size_t MAX_FIELDS = 128;

    // Two ASCII characters, the first in the low byte.
    using FieldCode = uint16_t;
    static constexpr FieldCode code(const char* name) noexcept {
        return FieldCode(uint8_t(name[0]) | uint8_t(name[1]) << 8);
    }

    // What the connect mode rules weigh, for one protocol pair (TCP or UDP) between two users.
    struct ConnectInputs {
        bool ownHasI4 = false, ownHasI6 = false, otherHasI4 = false, otherHasI6 = false;
        bool ownActiveV4 = false, ownActiveV6 = false, otherActiveV4 = false, otherActiveV6 = false;
        bool otherNatTraversal = false;
        // The hub's view: whether it is passive, and whether incoming connections of each protocol
        // are disabled there (IncomingConnections(6) of -1).
        bool hubPassive = true;
        bool incomingV4Disabled = false, incomingV6Disabled = false;
    };

    Identity() = default;
    Identity(const UserPtr& user, uint32_t sid) : user(user), sid(sid) {}
    Identity(const Identity& rhs);
    Identity& operator=(const Identity& rhs);

    const UserPtr& getUser() const noexcept { return user; }
    uint32_t getSID() const noexcept { return sid; }
    void setSID(uint32_t value) noexcept {
        sid = value;
        touch();
    }
    // Changes with every write of the identity (fields, user, SID, connect modes) and is drawn from
    // one process-wide sequence, so no two identities ever show the same revision: what was made
    // from an identity stays valid while its revision does.
    uint64_t getRevision() const noexcept { return revision.load(std::memory_order_acquire); }
    std::string getSIDString() const;

    std::string getField(const char* name) const;
    bool hasField(const char* name) const;
    // An empty text removes the field.
    void setField(const char* name, std::string value);
    // Each text a field code and its value, as in an ADC INF; shorter texts are skipped.
    void setFields(const std::vector<std::string>& fields);
    std::map<std::string, std::string> getInfo() const;

    std::string getNick() const { return getField("NI"); }
    std::string getDescription() const { return getField("DE"); }
    std::string getEmail() const { return getField("EM"); }
    int64_t getShareSize() const;
    int64_t getConnectionSpeed(bool download) const;
    uint8_t getSlots() const;
    // A slot count as sent, in the byte that shows it: a count outside it reads as the nearest it
    // holds (300 slots are not 44).
    static uint8_t toSlotCount(const std::string& text);
    int getStatus() const;
    bool hasClientTypeFlags(int bits) const;

    bool isHub() const { return hasClientTypeFlags(CT_HUB) || hasField("HU"); }
    bool isOp() const {
        return hasClientTypeFlags(CT_OP) || hasClientTypeFlags(CT_SU) || hasClientTypeFlags(CT_OWNER) ||
               hasField("OP");
    }
    bool isRegistered() const { return hasClientTypeFlags(CT_REGGED) || hasField("RG"); }
    bool isHidden() const { return hasClientTypeFlags(CT_HIDDEN) || hasField("HI"); }
    bool isBot() const { return hasClientTypeFlags(CT_BOT) || hasField("BO"); }
    bool isAway() const { return hasField("AW"); }
    // Whether the user is the registry's own user.
    bool isMe() const;
    // Whether an application text (a tag, an AP or VE field) names a client of this family: by the
    // product name or by the name this client announces itself with.
    static bool isSameClientText(const std::string& text);

    std::string getApplication() const;
    std::string getConnection() const;
    int getTotalHubCount() const;
    std::string getV4ModeText() const;
    std::string getV6ModeText() const;
    std::string getTag() const;
    std::vector<std::string> getSupports() const;
    bool supports(const std::string& feature) const;

    std::string getIp() const;
    std::string getUdpIp() const;
    std::string getUdpPort() const;

    bool isTcpActive() const;
    bool isTcp6Active() const;
    bool isActive() const;
    bool isUdp4Active() const;
    bool isUdp6Active() const;
    bool isUdpActive() const;

    Mode getTcpConnectMode() const;
    Mode getUdpConnectMode() const noexcept { return udpConnectMode; }
    // How to reach another user, from what both announce and what the hub allows.
    static Mode connectMode(const ConnectInputs& inputs) noexcept;
    // On the own identity: how to reach the other user of the same hub.
    Mode tcpConnectModeFor(const Identity& other, const Client& client) const;
    Mode udpConnectModeFor(const Identity& other, const Client& client) const;
    // On another user's identity, from the hub's thread: stores both modes as seen from the own
    // identity; true when either changed.
    bool updateConnectModes(const Identity& me, const Client& client);

    static bool modeAllowsConnection(int mode) noexcept { return mode >= MODE_ACTIVE_DUAL && mode <= MODE_PASSIVE_V6_UNCERTAIN; }
    static bool modeAllowsV4(int mode) noexcept;
    static bool modeAllowsV6(int mode) noexcept;
    static bool modeIsActive(int mode) noexcept { return mode >= MODE_ACTIVE_DUAL && mode <= MODE_ACTIVE_V6; }

    // The fields under prefix + code, and with a user the derived texts; compatibility adds the
    // older names ("nick", "cid", ... or "mynick" and "mycid" for the prefix "my").
    void getParams(ParameterMap& params, const std::string& prefix, bool compatibility) const;

private:
    // A user has a dozen or two fields: a flat list is smaller and faster to search than a tree,
    // which matters on hubs of tens of thousands of users. Unordered.
    using InfoMap = std::vector<std::pair<FieldCode, std::string>>;

    bool isNmdc() const noexcept { return user && user->isSet(User::NMDC); }
    bool isPassive() const noexcept { return user && user->isSet(User::PASSIVE); }
    int64_t getNumber(const char* name) const;
    // The ...Unlocked helpers expect cs to be held.
    const std::string* findFieldUnlocked(const char* name) const;
    void setFieldUnlocked(FieldCode fieldCode, std::string value);
    bool hasFieldUnlocked(const char* name) const { return findFieldUnlocked(name) != nullptr; }
    bool supportsUnlocked(const std::string& feature) const;
    // Called after each write.
    void touch() noexcept { revision.store(++lastRevision, std::memory_order_release); }

    using ReadLock = std::shared_lock<std::shared_mutex>;
    using WriteLock = std::lock_guard<std::shared_mutex>;
    // Cheaper to share than the general SharedMutex: every field access of every hub takes it.
    static std::shared_mutex cs;
    static std::atomic<uint64_t> lastRevision;

    std::atomic<Mode> tcpConnectMode{MODE_NONE};
    std::atomic<Mode> udpConnectMode{MODE_NONE};
    UserPtr user;
    std::atomic<uint32_t> sid{0};
    InfoMap info;
    std::atomic<uint64_t> revision{++lastRevision};
};

} // namespace vesk

#endif
