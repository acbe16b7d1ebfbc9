#ifndef TORVANE_ONLINEUSER_H
#define TORVANE_ONLINEUSER_H

#include "ClientListener.h"
#include "Identity.h"

#include <atomic>
#include <string>

namespace vesk {

// One user as present on one hub: its identity there and the hub client it is reached through.
// Made by the hub clients and announced to the registry; it keeps its hub client alive, so a hub
// must drop its own online users when it goes (it does so on its socket thread).
class OnlineUser {
public:
    OnlineUser(const UserPtr& user, const ClientPtr& client, uint32_t sid);
    virtual ~OnlineUser() = default;
    OnlineUser(const OnlineUser&) = delete;
    OnlineUser& operator=(const OnlineUser&) = delete;

    const UserPtr& getUser() const noexcept { return identity.getUser(); }
    Identity& getIdentity() noexcept { return identity; }
    const Identity& getIdentity() const noexcept { return identity; }
    const ClientPtr& getClient() const noexcept { return client; }

    const std::string& getHubUrl() const noexcept;
    // The hub's own name, else its URL.
    std::string getHubName() const noexcept;
    bool supportsCcpm() const { return identity.supports("CCPM"); }
    // Where the private chat with this user is logged.
    std::string getLogPath() const;

    // Orders by nick, byte by byte.
    struct NickSort {
        bool operator()(const OnlineUserPtr& left, const OnlineUserPtr& right) const;
    };

private:
    friend void intrusive_ptr_add_ref(OnlineUser* user) noexcept { ++user->references; }
    friend void intrusive_ptr_release(OnlineUser* user) noexcept {
        if (--user->references == 0)
            delete user;
    }

    std::atomic<uint32_t> references{0};
    Identity identity;
    ClientPtr client;
};

} // namespace vesk

#endif
