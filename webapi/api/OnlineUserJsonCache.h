#ifndef TORVANE_WEBAPI_ONLINEUSERJSONCACHE_H
#define TORVANE_WEBAPI_ONLINEUSERJSONCACHE_H

#include <torvane/OnlineUser.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace webserver {

// The JSON text of online users as Serializer::onlineUserToJson makes it, kept for the users that
// events name again and again (the senders and receivers of chat messages). Each text remembers what
// it was made from: the identity's revision (fields, SID, connect modes), the user's flags, the hub's
// address and name, the own hub client's incoming mode and the country database's generation. A
// text is handed out only while all of these are unchanged; otherwise it is made again.
// Any thread; one lock guards the map of entries and is held only to find, add or drop one: the
// entries themselves never change, so a text handed out stays valid however long it is kept, and
// the comparison with the user and the making of a text run outside the lock.
class OnlineUserJsonCache {
public:
    // Never null; shares the entry's text instead of copying it.
    using Text = std::shared_ptr<const std::string>;

    // Once full, the cache starts afresh: the users named in events are few, and an entry of a user
    // who left could never be found again.
    explicit OnlineUserJsonCache(size_t maxEntries = 1024) : maxEntries(maxEntries) {}

    Text getText(const vesk::OnlineUserPtr& user);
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

        static Source of(const vesk::OnlineUser& user);
        // Against the user as it is now, without copying the hub's address.
        bool matches(const vesk::OnlineUser& user) const;
    };
    struct Entry {
        Source source;
        std::string text;
    };
    using EntryPtr = std::shared_ptr<const Entry>;

    EntryPtr find(const vesk::OnlineUser* user) const;
    void store(const vesk::OnlineUser* user, const EntryPtr& entry);

    const size_t maxEntries;
    mutable std::mutex mutex;
    // By address: the revision, drawn from one sequence for all identities, tells a new user at a
    // reused address from the old one.
    std::unordered_map<const vesk::OnlineUser*, EntryPtr> entries;
};

} // namespace webserver

#endif
