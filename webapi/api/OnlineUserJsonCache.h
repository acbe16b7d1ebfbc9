#ifndef TORVANE_WEBAPI_ONLINEUSERJSONCACHE_H
#define TORVANE_WEBAPI_ONLINEUSERJSONCACHE_H

#include <torvane/OnlineUser.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace webserver {

// The JSON text of online users as Serializer::onlineUserToJson makes it, kept for the users that
// events name again and again (the senders and receivers of chat messages). Each text remembers what
// it was made from: the identity's revision (fields, SID, connect modes), the user's flags, the hub's
// address and name, the own hub client's incoming mode and the country database's generation. A
// text is handed out only while all of these are unchanged; otherwise it is made again.
// Any thread; one lock guards the entries, and no text is made while it is held.
class OnlineUserJsonCache {
public:
    // Once full, the cache starts afresh: the users named in events are few, and an entry of a user
    // who left could never be found again.
    explicit OnlineUserJsonCache(size_t maxEntries = 1024) : maxEntries(maxEntries) {}

    std::string getText(const vesk::OnlineUserPtr& user);
    size_t size() const;

    // The one the events of all sessions share.
    static OnlineUserJsonCache& shared();

private:
    struct Source {
        uint64_t identityRevision = 0;
        uint32_t userFlags = 0;
        bool ownIncomingV4 = false;
        uint64_t geoGeneration = 0;
        std::string hubUrl;
        std::string hubName;

        bool operator==(const Source& other) const;
    };
    struct Entry {
        Source source;
        std::string text;
    };

    static Source sourceOf(const vesk::OnlineUser& user);

    const size_t maxEntries;
    mutable std::mutex mutex;
    // By address: the revision, drawn from one sequence for all identities, tells a new user at a
    // reused address from the old one.
    std::unordered_map<const vesk::OnlineUser*, Entry> entries;
};

} // namespace webserver

#endif
