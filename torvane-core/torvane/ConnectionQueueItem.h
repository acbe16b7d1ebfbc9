#ifndef TORVANE_CONNECTIONQUEUEITEM_H
#define TORVANE_CONNECTIONQUEUEITEM_H

#include "Flags.h"
#include "HintedUser.h"

#include <cstdint>
#include <string>

namespace vesk {

// One wanted client-to-client connection: to download from a user, to upload to one, or to carry
// a private chat. Owned by the connection manager and touched only under its lock.
class ConnectionQueueItem : public Flags {
public:
    enum ItemFlags : Flags::MaskType {
        // One of several download connections to a peer that negotiated MCN1.
        FLAG_MCN = 0x1,
        // Dropped as soon as it is not in use.
        FLAG_REMOVE = 0x8,
    };
    enum DownloadType { TYPE_ANY = 0, TYPE_SMALL = 1, TYPE_MCN_SMALL = 2, TYPE_MCN_NORMAL = 3 };
    enum State { STATE_CONNECTING = 0, STATE_WAITING = 1, STATE_ACTIVE = 2, STATE_RUNNING = 3 };
    // Also the types of the token registry.
    enum ConnectionType { CONNECTION_TYPE_DOWNLOAD = 0, CONNECTION_TYPE_UPLOAD = 1, CONNECTION_TYPE_PM = 2 };

    ConnectionQueueItem(const HintedUser& user, ConnectionType type, std::string token)
        : token(std::move(token)), type(type), user(user.user), hubHint(user.hint) {}

    const std::string& getToken() const noexcept { return token; }
    DownloadType getDownloadType() const noexcept { return downloadType; }
    void setDownloadType(DownloadType value) noexcept { downloadType = value; }
    const std::string& getLastBundle() const noexcept { return lastBundle; }
    void setLastBundle(const std::string& value) { lastBundle = value; }
    uint64_t getLastAttempt() const noexcept { return lastAttempt; }
    void setLastAttempt(uint64_t tick) noexcept { lastAttempt = tick; }
    // Failed attempts in a row; -1 after a failure that only a forced attempt retries.
    int getErrors() const noexcept { return errors; }
    void setErrors(int value) noexcept { errors = value; }
    State getState() const noexcept { return state; }
    void setState(State value) noexcept { state = value; }
    uint8_t getMaxRemoteConns() const noexcept { return maxRemoteConns; }
    void setMaxRemoteConns(uint8_t value) noexcept { maxRemoteConns = value; }
    ConnectionType getConnType() const noexcept { return type; }
    const UserPtr& getUser() const noexcept { return user; }
    HintedUser getHintedUser() const { return HintedUser(user, hubHint); }
    const std::string& getHubHint() const noexcept { return hubHint; }
    void setHubHint(const std::string& value) { hubHint = value; }

private:
    std::string token;
    DownloadType downloadType = TYPE_ANY;
    std::string lastBundle;
    uint64_t lastAttempt = 0;
    int errors = 0;
    State state = STATE_WAITING;
    uint8_t maxRemoteConns = 0;
    ConnectionType type;
    UserPtr user;
    std::string hubHint;
};

} // namespace vesk

#endif
