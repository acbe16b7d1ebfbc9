#ifndef TORVANE_TESTS_HUBUSERFACTORY_H
#define TORVANE_TESTS_HUBUSERFACTORY_H

#include <torvane/Client.h>
#include <torvane/OnlineUser.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vesk::test {

// Online users of a hub client of the registry that never connects, with the identity fields a
// test gives, for code that reads users without a hub behind them. The users are put online in the
// registry as a hub would put them, and taken offline again when the factory goes. The registry
// (ClientManager and the managers its hubs need) must outlive the factory.
class HubUserFactory {
public:
    using Fields = std::map<std::string, std::string>;

    explicit HubUserFactory(const std::string& hubUrl = "adc://users.example:1511");
    ~HubUserFactory();
    HubUserFactory(const HubUserFactory&) = delete;
    HubUserFactory& operator=(const HubUserFactory&) = delete;

    // A user of a fresh CID (counted from the SID) with the fields; "NI" is set from the nick.
    OnlineUserPtr join(const std::string& nick, const Fields& fields = {});
    // The registry's own user on the hub.
    OnlineUserPtr joinSelf(const std::string& nick);
    // A user already known (from another hub, say).
    OnlineUserPtr join(const UserPtr& user, const std::string& nick, const Fields& fields = {});
    // Takes one user offline in the registry.
    void part(const OnlineUserPtr& user);

    const ClientPtr& client() const noexcept { return hub; }

private:
    OnlineUserPtr add(const UserPtr& user, const std::string& nick, const Fields& fields);

    ClientPtr hub;
    std::vector<OnlineUserPtr> online;
    uint32_t nextSid = 2;
};

} // namespace vesk::test

#endif
