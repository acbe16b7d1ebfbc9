#ifndef TORVANE_CLIENTMANAGER_H
#define TORVANE_CLIENTMANAGER_H

#include "CID.h"
#include "CriticalSection.h"
#include "Singleton.h"

#include <string>
#include <vector>

namespace vesk {

// The registry of hubs and users. So far it holds the own identity and answers nick lookups for
// users it does not know yet; the hubs, users and online users join it with the hub layer.
// Safe to call from any thread: the private ID is read under cs.
class ClientManager : public Singleton<ClientManager> {
public:
    // The private ID, read once from the CID setting (where it is kept) and never shown to peers.
    CID getOwnPid() const;
    // What hubs, peers and the own certificate know us by: the Tiger hash of the private ID.
    CID getOwnCid() const;

    // Sorted, distinct nicks of the CID's users; with the placeholder asked for and no nick known,
    // "{" + the CID in base32 + "}".
    std::vector<std::string> getNicks(const CID& cid, bool allowCidPlaceholder) const;

private:
    mutable SharedMutex cs;
    mutable CID pid;
};

} // namespace vesk

#endif
