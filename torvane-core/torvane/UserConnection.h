#ifndef TORVANE_USERCONNECTION_H
#define TORVANE_USERCONNECTION_H

#include "Flags.h"
#include "HintedUser.h"

#include <cstdint>
#include <string>

namespace vesk {

// A client-to-client connection as far as the download queue reads it until the connections are
// built: its token, its user with the hub it runs through, and its feature flags.
class UserConnection : public Flags {
public:
    enum ConnectionFlags : Flags::MaskType {
        FLAG_SMALL_SLOT = 0x8000,
        FLAG_MCN1 = 0x4000,
        FLAG_UBN1 = 0x10000,
    };

    UserConnection(HintedUser user, std::string token, Flags::MaskType flags = 0)
        : Flags(flags), user(std::move(user)), token(std::move(token)) {}

    const HintedUser& getHintedUser() const noexcept { return user; }
    const UserPtr& getUser() const noexcept { return user.user; }
    const std::string& getToken() const noexcept { return token; }
    int64_t getSpeed() const noexcept { return speed; }
    void setSpeed(int64_t value) noexcept { speed = value; }
    // Bytes the next segment should have; 0 until the connection has measured itself.
    int64_t getChunkSize() const noexcept { return chunkSize; }
    void setChunkSize(int64_t value) noexcept { chunkSize = value; }

private:
    HintedUser user;
    std::string token;
    int64_t speed = 0;
    int64_t chunkSize = 0;
};

} // namespace vesk

#endif
