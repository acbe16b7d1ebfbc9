/*
 * Every join ends in add, which builds an online user on the factory's hub client, puts it online
 * in the registry and keeps it in the list that part and the destructor work from.
 */
#include "support/HubUserFactory.h"

#include <torvane/ClientManager.h>
#include <torvane/TigerHash.h>

#include <algorithm>

namespace vesk::test {

HubUserFactory::HubUserFactory(const std::string& hubUrl) : hub(ClientManager::getInstance()->createClient(hubUrl)) {}

HubUserFactory::~HubUserFactory() {
    // Done before the hub client is removed, because these users were created on it.
    for (const auto& user : online)
        ClientManager::getInstance()->putOffline(user, false);
    ClientManager::getInstance()->removeClient(hub);
}

OnlineUserPtr HubUserFactory::join(const std::string& nick, const Fields& fields) {
    // nextSid moves on in add, so the first join hashes "user 2" and later ones a higher number. A
    // second factory starts at 2 again and so repeats the same CIDs.
    const auto seed = "user " + std::to_string(nextSid);
    TigerHash hash;
    hash.update(seed.data(), seed.size());
    const CID cid(hash.finalize());
    return add(ClientManager::getInstance()->getUser(cid), nick, fields);
}

OnlineUserPtr HubUserFactory::joinSelf(const std::string& nick) {
    return add(ClientManager::getInstance()->getOwnUser(), nick, {});
}

OnlineUserPtr HubUserFactory::join(const UserPtr& user, const std::string& nick, const Fields& fields) {
    return add(user, nick, fields);
}

void HubUserFactory::part(const OnlineUserPtr& user) {
    ClientManager::getInstance()->putOffline(user, false);
    // Forgotten here so that the destructor does not put the user offline a second time.
    online.erase(std::remove(online.begin(), online.end(), user), online.end());
}

OnlineUserPtr HubUserFactory::add(const UserPtr& user, const std::string& nick, const Fields& fields) {
    OnlineUserPtr joined(new OnlineUser(user, hub, nextSid++));
    auto& identity = joined->getIdentity();
    identity.setField("NI", nick);
    for (const auto& [name, value] : fields)
        identity.setField(name.c_str(), value);
    ClientManager::getInstance()->putOnline(joined);
    online.push_back(joined);
    return joined;
}

} // namespace vesk::test
