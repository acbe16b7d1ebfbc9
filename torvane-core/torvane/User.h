#ifndef TORVANE_USER_H
#define TORVANE_USER_H

#include "CID.h"

#include <boost/intrusive_ptr.hpp>

#include <atomic>
#include <cstdint>

namespace vesk {

// One person on the network, known by its CID whatever the hub. Created only by the registry
// (ClientManager) and kept alive by its handles; the flags may be read and changed on any thread.
// The speed is written by the download side and the queued bytes by the download queue, which
// serialises its own changes; both are read anywhere.
class User {
public:
    enum UserFlags {
        ONLINE = 0x1,
        SAME_CLIENT = 0x2,
        PASSIVE = 0x4,
        NMDC = 0x8,
        BOT = 0x10,
        TLS = 0x20,
        UNSUPPORTED_CLIENT = 0x40,
        NO_ADC_1_0 = 0x80,
        NO_ADCS_0_10 = 0x100,
        NAT_TRAVERSAL = 0x200,
        FAVORITE = 0x400,
        ASCH = 0x800,
        IGNORED = 0x1000,
        CCPM = 0x2000,
    };

    explicit User(const CID& cid) : cid(cid) {}
    virtual ~User() = default;
    User(const User&) = delete;
    User& operator=(const User&) = delete;

    const CID& getCID() const noexcept { return cid; }

    bool isSet(UserFlags flag) const noexcept { return (flags & flag) != 0; }
    void setFlag(UserFlags flag) noexcept { flags |= flag; }
    void unsetFlag(UserFlags flag) noexcept { flags &= ~static_cast<uint32_t>(flag); }
    uint32_t getFlags() const noexcept { return flags; }
    // Sets the flag and tells whether it was clear before, in one step.
    bool setFlagOnce(UserFlags flag) noexcept { return (flags.fetch_or(flag) & flag) == 0; }

    // Last measured download speed from this user, bytes per second.
    int64_t getSpeed() const noexcept { return speed; }
    void setSpeed(int64_t bytesPerSecond) noexcept { speed = bytesPerSecond; }
    // Bytes queued for download from this user.
    int64_t getQueued() const noexcept { return queued; }
    void addQueued(int64_t bytes) noexcept { queued += bytes; }
    void removeQueued(int64_t bytes) noexcept { queued -= bytes; }

    // The number of handles; the registry drops users only it still holds.
    uint32_t getReferenceCount() const noexcept { return references; }

private:
    friend void intrusive_ptr_add_ref(User* user) noexcept { ++user->references; }
    friend void intrusive_ptr_release(User* user) noexcept {
        if (--user->references == 0)
            delete user;
    }

    std::atomic<uint32_t> references{0};
    std::atomic<uint32_t> flags{0};
    std::atomic<int64_t> speed{0};
    std::atomic<int64_t> queued{0};
    const CID cid;
};

using UserPtr = boost::intrusive_ptr<User>;

} // namespace vesk

#endif
