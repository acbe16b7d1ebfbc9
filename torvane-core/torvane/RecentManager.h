#ifndef TORVANE_RECENTMANAGER_H
#define TORVANE_RECENTMANAGER_H

#include "ClientManagerListener.h"
#include "CriticalSection.h"
#include "DirectoryListingManagerListener.h"
#include "HintedUser.h"
#include "PrivateChatManagerListener.h"
#include "RecentEntry.h"
#include "RecentManagerListener.h"
#include "Singleton.h"
#include "Speaker.h"
#include "TimerManagerListener.h"

#include <array>
#include <atomic>
#include <string>
#include <vector>

namespace vesk {

class SimpleXML;

// The hubs, private chats and file lists opened lately, one list per type, oldest first, each
// bounded by its setting; kept in Recents.xml, written on the minute tick after a change.
//
// Threads: hub socket threads, chat and list creators, the timer and API threads. cs guards the
// lists; events fire after it is released.
// Lifetime: made after the hub registry, the private chats and the file lists, deleted before them.
class RecentManager : public Speaker<RecentManagerListener>,
                      public Singleton<RecentManager>,
                      private TimerManagerListener,
                      private ClientManagerListener,
                      private PrivateChatManagerListener,
                      private DirectoryListingManagerListener {
public:
    using RecentEntryList = std::vector<RecentEntryPtr>;
    static const std::string fileName;

    RecentManager();
    ~RecentManager() override;

    RecentEntryList getRecents(RecentEntry::Type type) const;
    void clearRecents(RecentEntry::Type type);
    // Entries whose name holds every term of the pattern (letter case ignored), best match first.
    RecentEntryList searchRecents(RecentEntry::Type type, const std::string& pattern, size_t maxResults) const;

    // A file list was opened; the own list and lists without a hub are not remembered.
    void listingCreated(const HintedUser& user, bool isOwnList);

    void load();
    void save();
    void saveIfDirty();

private:
    void recordEntry(RecentEntry::Type type, const std::string& name, const std::string& description,
                     const std::string& url, const UserPtr& user, const RecentEntryPtr& older);
    void removeEntry(RecentEntry::Type type, const RecentEntryPtr& entry);
    void entryUpdated(RecentEntry::Type type, const RecentEntryPtr& entry);
    // Under cs exclusive, or while loading.
    void trimToLimit(RecentEntry::Type type);
    RecentEntryPtr findByUrl(RecentEntry::Type type, const std::string& url) const;
    RecentEntryPtr findByUser(RecentEntry::Type type, const UserPtr& user) const;
    void recordHub(const ClientPtr& client);
    void loadEntries(SimpleXML& xml, RecentEntry::Type type);

    void on(TimerManagerListener::Minute, uint64_t tick) noexcept override;
    void on(ClientManagerListener::ClientCreated, const ClientPtr& client) noexcept override;
    void on(ClientManagerListener::ClientRedirected, const ClientPtr&, const ClientPtr& newClient) noexcept override;
    void on(ClientManagerListener::ClientUpdated, const ClientPtr& client) noexcept override;
    void on(PrivateChatManagerListener::ChatCreated, const PrivateChatPtr& chat, bool) noexcept override;
    void on(DirectoryListingManagerListener::ListingCreated, const ListingPtr& listing) noexcept override;

    std::array<RecentEntryList, RecentEntry::TYPE_LAST> recents;
    mutable SharedMutex cs;
    std::atomic<bool> dirty{false};
};

} // namespace vesk

#endif
