#ifndef TORVANE_CLIENTMANAGER_H
#define TORVANE_CLIENTMANAGER_H

#include "CID.h"
#include "CriticalSection.h"
#include "Singleton.h"
#include "User.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vesk {

// The registry of hubs and users. So far it holds the own identity, one User per CID with the last
// nick and hub of each, and answers nick lookups for users it does not know yet; the hubs and online
// users join it with the hub layer. Safe to call from any thread: cs guards the private ID and the maps.
class ClientManager : public Singleton<ClientManager> {
public:
    // What is remembered of a user who is not online anywhere.
    struct OfflineUser {
        std::string nick;
        std::string hubUrl;
        // Seconds since the epoch; 0 when unknown.
        int64_t lastSeen = 0;
    };

    // The private ID, read once from the CID setting (where it is kept) and never shown to peers.
    CID getOwnPid() const;
    // What hubs, peers and the own certificate know us by: the Tiger hash of the private ID.
    CID getOwnCid() const;
    // The own user, made on first use.
    const UserPtr& getOwnUser();

    // Sorted, distinct nicks of the CID's users; with the placeholder asked for and no nick known,
    // "{" + the CID in base32 + "}".
    std::vector<std::string> getNicks(const CID& cid, bool allowCidPlaceholder) const;

    // The user of a 39-character base32 CID, created when unknown; a nick and a hub URL, when both are
    // given, are kept as its offline record. Empty for a text of another length.
    UserPtr loadUser(const std::string& cid, const std::string& hubUrl, const std::string& nick,
                     uint32_t lastSeen);
    std::optional<OfflineUser> findOfflineUser(const CID& cid) const;

private:
    mutable SharedMutex cs;
    mutable CID pid;
    UserPtr me;
    std::unordered_map<CID, UserPtr> users;
    std::unordered_map<CID, OfflineUser> offlineUsers;
};

} // namespace vesk

#endif
