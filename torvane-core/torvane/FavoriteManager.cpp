/*
 * Holds the favourite hubs, users and directories in memory under the one lock cs and keeps the
 * hub entries in step with the live connections. Callers change the data through the methods here,
 * while events of the hub registry and the share update connection states, last-seen times and
 * share profiles. Events to listeners are fired after cs is released, since a listener may well
 * ask for the data again. Changes marked with setDirty are written later, when the timer's handler
 * at the end finds the save interval over.
 */
#include "FavoriteManager.h"

#include "Client.h"
#include "ClientManager.h"
#include "OnlineUser.h"
#include "SettingsManager.h"
#include "ShareManager.h"
#include "SimpleXMLWriter.h"
#include "TimerManager.h"
#include "Util.h"

#include <algorithm>
#include <ctime>

namespace vesk {

namespace {

bool sameHubUrl(const std::string& a, const std::string& b) { return Util::compareNoCase(a, b) == 0; }

// The entry of a hub connection: an address the hub registry takes for the same hub (such as the
// "host:port" an NMDC hub moves us to) finds the entry when none is spelled like it.
FavoriteHubEntryPtr findEntryOfHub(const FavoriteHubEntryList& hubs, const std::string& hubUrl) {
    using Same = bool (*)(const std::string&, const std::string&);
    // The outer loop runs over the comparisons, not the entries, so the whole list is searched for
    // the same spelling before the looser test gets a turn. A loose match at index 0 therefore
    // loses to an entry at index 5 that is spelled like the address.
    for (const Same same : {Same(&sameHubUrl), Same(&ClientManager::isSameHub)}) {
        const auto found = std::find_if(hubs.begin(), hubs.end(),
                                        [&](const FavoriteHubEntryPtr& entry) { return same(entry->getServer(), hubUrl); });
        if (found != hubs.end())
            return *found;
    }
    return nullptr;
}

} // namespace

// The managers are handed a plain pointer to this object, so the destructor has to take back each
// registration made here. A manager that does not exist yet is skipped, and its events then never
// arrive.
FavoriteManager::FavoriteManager() {
    if (auto* settings = SettingsManager::getInstance())
        settings->addListener(this);
    if (auto* clients = ClientManager::getInstance())
        clients->addListener(this);
    if (auto* share = ShareManager::getInstance())
        share->addListener(this);
    // Changes are saved on the timer's seconds, a while after the last save.
    if (auto* timer = TimerManager::getInstance())
        timer->addListener(this);
}

FavoriteManager::~FavoriteManager() {
    if (auto* clients = ClientManager::getInstance())
        clients->removeListener(this);
    if (auto* settings = SettingsManager::getInstance())
        settings->removeListener(this);
    if (auto* share = ShareManager::getInstance())
        share->removeListener(this);
    if (auto* timer = TimerManager::getInstance())
        timer->removeListener(this);
}

// ---- Favourite hubs ----

FavoriteHubEntryPtr FavoriteManager::findHubUnlocked(const std::string& hubUrl) const {
    // The caller holds cs, for reading or writing. Only letter case is ignored here; other
    // spellings of one hub count as different addresses, unlike in findEntryOfHub.
    const auto found = std::find_if(favoriteHubs.begin(), favoriteHubs.end(),
                                    [&](const FavoriteHubEntryPtr& entry) { return sameHubUrl(entry->getServer(), hubUrl); });
    return found == favoriteHubs.end() ? nullptr : *found;
}

// The caller holds cs, as the whole list is searched. The entry itself is skipped by its address
// in memory, so this works for a listed entry as well as a new one. With tokens 5 and 9 taken, a
// new entry holding 9 draws again, and once more if it gets 5; a draw of 12 ends the loop.
void FavoriteManager::assignFreeToken(FavoriteHubEntry& entry) const {
    const auto used = [&](int token) {
        return token == 0 || std::any_of(favoriteHubs.begin(), favoriteHubs.end(), [&](const FavoriteHubEntryPtr& other) {
                   return other.get() != &entry && other->getToken() == token;
               });
    };
    while (used(entry.getToken()))
        entry.setToken(FavoriteHubEntry::drawToken());
}

// The result points into hubGroups, so it may be used only while the caller still holds cs. An
// empty name finds nothing, which leaves a hub outside the groups without group settings.
const HubSettings* FavoriteManager::findGroupUnlocked(const std::string& name) const {
    const auto found = std::find_if(hubGroups.begin(), hubGroups.end(),
                                    [&](const auto& group) { return !name.empty() && group.first == name; });
    return found == hubGroups.end() ? nullptr : &found->second;
}

bool FavoriteManager::addFavoriteHub(const FavoriteHubEntryPtr& entry) {
    {
        // The search and the insertion share one write lock; with a gap between them two threads
        // could both find the address free and list it twice.
        WLock l(cs);
        if (findHubUnlocked(entry->getServer()))
            return false;
        assignFreeToken(*entry);
        favoriteHubs.push_back(entry);
    }
    // Has to wait until the write lock is gone, because refreshConnectState takes cs itself. It
    // comes before the event so that listeners see the right state if the hub is already open.
    refreshConnectState(*entry);
    fire(FavoriteManagerListener::FavoriteHubAdded(), entry);
    setDirty();
    return true;
}

bool FavoriteManager::removeFavoriteHub(int token) {
    FavoriteHubEntryPtr removed;
    {
        WLock l(cs);
        const auto found = std::find_if(favoriteHubs.begin(), favoriteHubs.end(),
                                        [token](const FavoriteHubEntryPtr& entry) { return entry->getToken() == token; });
        if (found == favoriteHubs.end())
            return false;
        // This reference keeps the entry alive after the erase, for the event fired below.
        removed = *found;
        favoriteHubs.erase(found);
    }
    fire(FavoriteManagerListener::FavoriteHubRemoved(), removed);
    setDirty();
    return true;
}

void FavoriteManager::onFavoriteHubUpdated(const FavoriteHubEntryPtr& entry) {
    // The caller has already changed the entry, perhaps its address, so the state it shows may
    // belong to another hub and is looked up anew before listeners are told.
    refreshConnectState(*entry);
    setDirty();
    fire(FavoriteManagerListener::FavoriteHubUpdated(), entry);
}

// Must be called without cs: it is locked here for the copy of the address, and again further down
// when findClientOfEntry calls getFavoriteHubEntry.
void FavoriteManager::refreshConnectState(FavoriteHubEntry& entry) const {
    std::string server;
    {
        // Another API request may be changing the listed entry's address under the lock.
        RLock l(cs);
        server = entry.getServer();
    }
    const auto client = findClientOfEntry(entry, server);
    if (!client) {
        entry.setConnectState(FavoriteHubEntry::DISCONNECTED, 0);
        return;
    }
    // An open hub that is not connected shows as CONNECTING, which also covers one waiting to
    // reconnect.
    entry.setConnectState(client->isConnected() ? FavoriteHubEntry::CONNECTED : FavoriteHubEntry::CONNECTING,
                          client->getClientId());
}

// The hub opened under the entry's address, or under another spelling of it when that hub takes this
// entry for its favourite, as the hub events find it.
ClientPtr FavoriteManager::findClientOfEntry(const FavoriteHubEntry& entry, const std::string& server) const {
    const auto* clients = ClientManager::getInstance();
    if (!clients)
        return nullptr;
    if (auto client = clients->findClient(server))
        return client;
    for (const auto& client : clients->getClients()) {
        // Being the same hub is not enough, since two entries may spell one hub differently. The
        // second test gives the client only to the entry that the hub events would pick, so that
        // both ways of setting the state agree.
        if (ClientManager::isSameHub(client->getHubUrl(), server) &&
            getFavoriteHubEntry(client->getHubUrl()).get() == &entry)
            return client;
    }
    return nullptr;
}

bool FavoriteManager::isUnique(const std::string& hubUrl, int token) const {
    RLock l(cs);
    return isUniqueUnlocked(hubUrl, token);
}

// Tells whether the entry with this token may have the address; the caller holds cs. If entries 7
// and 9 both list one address, the search finds 7 as its holder, yet asking for 9 still gives true
// because 9 has that address already. Asking for 3 gives false.
bool FavoriteManager::isUniqueUnlocked(const std::string& hubUrl, int token) const {
    const auto holder = findHubUnlocked(hubUrl);
    if (!holder || holder->getToken() == token)
        return true;
    // A file may list one address twice: an entry keeping the address it has adds no holder of it.
    return std::any_of(favoriteHubs.begin(), favoriteHubs.end(), [&](const FavoriteHubEntryPtr& entry) {
        return entry->getToken() == token && sameHubUrl(entry->getServer(), hubUrl);
    });
}

FavoriteHubEntryPtr FavoriteManager::getFavoriteHubEntry(const std::string& hubUrl) const {
    RLock l(cs);
    return findEntryOfHub(favoriteHubs, hubUrl);
}

FavoriteHubEntryPtr FavoriteManager::getFavoriteHubEntry(int token) const {
    RLock l(cs);
    const auto found = std::find_if(favoriteHubs.begin(), favoriteHubs.end(),
                                    [token](const FavoriteHubEntryPtr& entry) { return entry->getToken() == token; });
    return found == favoriteHubs.end() ? nullptr : *found;
}

FavoriteHubEntryList FavoriteManager::getFavoriteHubs() const {
    // Only the list is copied; its pointers lead to the same shared entries. The caller can walk
    // it without the lock while others add or remove hubs.
    RLock l(cs);
    return favoriteHubs;
}

FavoriteHubEntryList FavoriteManager::getFavoriteHubsByGroup(const std::string& group) const {
    FavoriteHubEntryList members;
    RLock l(cs);
    std::copy_if(favoriteHubs.begin(), favoriteHubs.end(), std::back_inserter(members),
                 [&](const FavoriteHubEntryPtr& entry) { return Util::compareNoCase(entry->getGroup(), group) == 0; });
    return members;
}

std::string FavoriteManager::mergeHubSettings(const FavoriteHubEntryPtr& entry, HubSettings& settings) const {
    // All under the lock the API writes the entry's fields under, so that a hub reloading meanwhile
    // takes one whole change.
    RLock l(cs);
    // The group's settings go in first and the entry's own after them, so the order of these two
    // merges decides how they combine. An entry whose group is empty or unknown brings only its
    // own.
    if (const auto* group = findGroupUnlocked(entry->getGroup()))
        settings.merge(*group);
    settings.merge(*entry);
    return entry->getPassword();
}

void FavoriteManager::setHubSetting(const std::string& hubUrl, HubSettings::HubBoolSetting setting, bool value) {
    FavoriteHubEntryPtr entry;
    {
        WLock l(cs);
        // Uses the looser search of the hub events, because the address comes from a hub
        // connection and may be spelled differently in the entry. A hub that is no favourite is
        // ignored, with no save and no event.
        entry = findEntryOfHub(favoriteHubs, hubUrl);
        if (!entry)
            return;
        // getBool gives a reference into the entry, so this writes the setting itself. The result
        // is an explicit yes or no; this method never puts a setting back to unset.
        entry->getBool(setting) = value ? HubSettings::TRI_TRUE : HubSettings::TRI_FALSE;
    }
    // Kept for the next start too, as a change of the entry through the API is.
    setDirty();
    fire(FavoriteManagerListener::FavoriteHubUpdated(), entry);
}

bool FavoriteManager::hasHubWithIncomingMode0() const {
    RLock l(cs);
    return std::any_of(favoriteHubs.begin(), favoriteHubs.end(), [](const FavoriteHubEntryPtr& entry) {
        // A 0 in either of the two settings is enough. Only the entry's own values are looked at,
        // not those its group would supply.
        return entry->getInt(HubSettings::IncomingConnections) == 0 ||
               entry->getInt(HubSettings::IncomingConnections6) == 0;
    });
}

void FavoriteManager::autoConnect() {
    // The addresses are copied first so that cs is free while hubs are made: the handlers of the
    // registry's hub events below take it themselves.
    std::vector<std::string> urls;
    {
        RLock l(cs);
        for (const auto& entry : favoriteHubs) {
            if (entry->getAutoConnect())
                urls.push_back(entry->getServer());
        }
    }
    auto* clients = ClientManager::getInstance();
    for (const auto& url : urls) {
        if (clients->hasClient(url))
            continue;
        // The registry only makes the hub; whoever asks for it starts the connection, unless a listener
        // of new hubs did so already.
        if (const auto client = clients->createClient(url))
            client->connectIfDisconnected();
    }
}

// Call without cs, which the lookup takes. The client's id is stored with the state, and leaveHub
// later uses it to find entries that still show this hub. A hub that is no favourite is passed
// over.
void FavoriteManager::setConnectState(const ClientPtr& client, FavoriteHubEntry::ConnectState state) {
    const auto entry = getFavoriteHubEntry(client->getHubUrl());
    if (!entry)
        return;
    entry->setConnectState(state, client->getClientId());
    fire(FavoriteManagerListener::FavoriteHubUpdated(), entry);
}

// An entry that showed the hub before another one took it (one spelled like the hub's address,
// added meanwhile) is left too.
void FavoriteManager::leaveHub(const ClientPtr& client) {
    // This reaches only the entry the address finds now. Say entry A shows client 12 through a
    // looser match and entry B, spelled like the hub's address, is added: the lookup then finds B,
    // and A is found below by the 12 it still holds.
    setConnectState(client, FavoriteHubEntry::DISCONNECTED);
    FavoriteHubEntryList left;
    {
        RLock l(cs);
        std::copy_if(favoriteHubs.begin(), favoriteHubs.end(), std::back_inserter(left),
                     [&](const FavoriteHubEntryPtr& entry) {
                         // The entry handled above is DISCONNECTED by now, so it is not picked
                         // again and gets no second event.
                         return entry->getConnectState() != FavoriteHubEntry::DISCONNECTED &&
                                entry->getCurrentHubToken() == client->getClientId();
                     });
    }
    for (const auto& entry : left) {
        entry->setConnectState(FavoriteHubEntry::DISCONNECTED, 0);
        fire(FavoriteManagerListener::FavoriteHubUpdated(), entry);
    }
}

void FavoriteManager::on(ClientManagerListener::ClientCreated, const ClientPtr& client) noexcept {
    setConnectState(client, FavoriteHubEntry::CONNECTING);
}

void FavoriteManager::on(ClientManagerListener::ClientConnected, const ClientPtr& client) noexcept {
    setConnectState(client, FavoriteHubEntry::CONNECTED);
}

void FavoriteManager::on(ClientManagerListener::ClientRedirected, const ClientPtr& oldClient,
                         const ClientPtr& newClient) noexcept {
    // The old hub must be left first. If both addresses lead to the same entry, it ends up
    // CONNECTING with the new client's id; the other order would leave it DISCONNECTED while the
    // new hub is open.
    leaveHub(oldClient);
    setConnectState(newClient, FavoriteHubEntry::CONNECTING);
}

void FavoriteManager::on(ClientManagerListener::ClientDisconnected, const std::string& hubUrl) noexcept {
    // A dropped hub stays open while it waits to reconnect. A removed one has left the registry by
    // now, and its removal reports that.
    const auto* clients = ClientManager::getInstance();
    // The hub may be back by the time this runs, so one that is connected again keeps its state.
    if (const auto client = clients ? clients->findClient(hubUrl) : nullptr; client && !client->isConnected())
        setConnectState(client, FavoriteHubEntry::CONNECTING);
}

void FavoriteManager::on(ClientManagerListener::ClientRemoved, const ClientPtr& client) noexcept {
    leaveHub(client);
}

// The change function edits one entry and returns whether it did. It runs under the write lock and
// so must not call a method that takes cs. Changed entries are reported one by one after the lock
// is released, followed by one event for the list as a whole, which is fired even if no entry
// changed.
template <typename Change>
void FavoriteManager::changeShareProfiles(Change&& change) {
    FavoriteHubEntryList changed;
    {
        WLock l(cs);
        for (const auto& entry : favoriteHubs) {
            if (change(*entry))
                changed.push_back(entry);
        }
    }
    for (const auto& entry : changed)
        fire(FavoriteManagerListener::FavoriteHubUpdated(), entry);
    fire(FavoriteManagerListener::FavoriteHubsUpdated());
}

void FavoriteManager::on(ShareManagerListener::ProfileRemoved, int profile) noexcept {
    changeShareProfiles([profile](FavoriteHubEntry& entry) {
        // A reference into the entry, so the assignment below clears the setting in place. An
        // entry left without a profile of its own shows the default one's name.
        auto& value = entry.getInt(HubSettings::ShareProfile);
        if (value != profile)
            return false;
        value = HubSettings::INT_UNSET;
        return true;
    });
}

void FavoriteManager::on(ShareManagerListener::DefaultProfileChanged, int oldDefault, int newDefault) noexcept {
    // An ADC hub names its profile to others; an NMDC hub only follows the default.
    changeShareProfiles([oldDefault, newDefault](FavoriteHubEntry& entry) {
        // With the default going from 1 to 4, an NMDC entry set to 1 becomes 4 and one set to 2
        // stays, while an ADC entry set to 1 keeps 1.
        auto& value = entry.getInt(HubSettings::ShareProfile);
        if (entry.isAdcHub() || value != oldDefault)
            return false;
        value = newDefault;
        return true;
    });
}

// ---- Favourite and saved users ----

bool FavoriteManager::isOwnUser(const UserPtr& user) {
    auto* clients = ClientManager::getInstance();
    return clients && user == clients->getOwnUser();
}

// Needs a user that is not null and an existing hub registry. A user known neither online nor
// offline gets a record with an empty nick, the hint as its hub and no last-seen time from here.
FavoriteUser FavoriteManager::createFavoriteUser(const HintedUser& user) {
    FavoriteUser record;
    record.user = user.user;
    record.url = user.hint;
    record.cid = user.user->getCID().toBase32();
    auto* clients = ClientManager::getInstance();
    if (const auto online = clients->findOnlineUser(user.user->getCID(), user.hint, true)) {
        record.nick = online->getIdentity().getNick();
        // A nick is read back from the file only together with its hub.
        if (record.url.empty())
            record.url = online->getHubUrl();
    } else if (const auto offline = clients->findOfflineUser(user.user->getCID())) {
        record.nick = offline->nick;
        // Nick, hub and time are taken together from the offline record, so here its hub replaces
        // the hint.
        record.url = offline->hubUrl;
        record.lastSeen = offline->lastSeen;
    }
    // The hub picks the nick; both only name the user, whom the CID identifies.
    record.nick = SimpleXMLWriter::cutToAttribute(record.nick);
    record.url = SimpleXMLWriter::cutToAttribute(record.url);
    return record;
}

void FavoriteManager::addFavoriteUser(const HintedUser& user) {
    if (!user.user || isOwnUser(user.user))
        return;
    {
        RLock l(cs);
        if (favoriteUsers.count(user.user->getCID()))
            return;
    }
    // Built without cs, since it asks the hub registry about the user. Another thread may add the
    // same user in the meantime, so the emplace below decides: the later one gets false and leaves
    // without an event.
    auto record = createFavoriteUser(user);
    {
        WLock l(cs);
        if (!favoriteUsers.emplace(user.user->getCID(), record).second)
            return;
    }
    user.user->setFlag(User::FAVORITE);
    fire(FavoriteManagerListener::FavoriteUserAdded(), record);
}

void FavoriteManager::removeFavoriteUser(const UserPtr& user) {
    std::optional<FavoriteUser> removed;
    {
        WLock l(cs);
        const auto found = favoriteUsers.find(user->getCID());
        if (found != favoriteUsers.end()) {
            user->unsetFlag(User::FAVORITE);
            // Moved out before the erase because the event needs the record once the lock is gone.
            // The empty optional tells that the user was no favourite, and then no event is fired.
            removed = std::move(found->second);
            favoriteUsers.erase(found);
        }
    }
    if (removed)
        fire(FavoriteManagerListener::FavoriteUserRemoved(), *removed);
    setDirty();
}

std::optional<FavoriteUser> FavoriteManager::getFavoriteUser(const UserPtr& user) const {
    RLock l(cs);
    const auto found = favoriteUsers.find(user->getCID());
    if (found == favoriteUsers.end())
        return std::nullopt;
    // Returns a copy, as a reference into the map could be changed or erased by another thread
    // after the lock ends.
    return found->second;
}

bool FavoriteManager::hasSlot(const UserPtr& user) const {
    RLock l(cs);
    const auto found = favoriteUsers.find(user->getCID());
    return found != favoriteUsers.end() && found->second.isSet(FavoriteUser::FLAG_GRANTSLOT);
}

int64_t FavoriteManager::getLastSeen(const UserPtr& user) const {
    RLock l(cs);
    const auto found = favoriteUsers.find(user->getCID());
    // A result of 0 can mean that the user is no favourite or that no time is recorded for one.
    return found == favoriteUsers.end() ? 0 : found->second.lastSeen;
}

void FavoriteManager::setUserDescription(const UserPtr& user, const std::string& description) {
    {
        WLock l(cs);
        const auto found = favoriteUsers.find(user->getCID());
        if (found == favoriteUsers.end())
            return;
        found->second.description = description;
    }
    setDirty();
}

void FavoriteManager::setAutoGrant(const UserPtr& user, bool grant) {
    {
        WLock l(cs);
        const auto found = favoriteUsers.find(user->getCID());
        if (found == favoriteUsers.end())
            return;
        auto& flags = found->second.flags;
        // Sets or clears this one bit and leaves the others, such as FLAG_SUPERUSER, as they are.
        flags = grant ? flags | FavoriteUser::FLAG_GRANTSLOT : flags & ~FavoriteUser::FLAG_GRANTSLOT;
    }
    setDirty();
}

void FavoriteManager::toggleSuperUser(const UserPtr& user) {
    WLock l(cs);
    const auto found = favoriteUsers.find(user->getCID());
    if (found != favoriteUsers.end())
        found->second.flags ^= FavoriteUser::FLAG_SUPERUSER;
}

void FavoriteManager::addSavedUser(const UserPtr& user) {
    if (!user || isOwnUser(user))
        return;
    {
        // A user already saved costs only the shared lock and does not mark the data for saving.
        RLock l(cs);
        if (savedUsers.count(user))
            return;
    }
    {
        WLock l(cs);
        savedUsers.insert(user);
    }
    setDirty();
}

void FavoriteManager::on(ClientManagerListener::UserConnected, const OnlineUser& user, bool) noexcept {
    const auto& handle = user.getUser();
    // Tests the flag that addFavoriteUser sets and removeFavoriteUser clears, so a connecting user
    // needs no lock or map lookup here.
    if (handle->isSet(User::FAVORITE))
        fire(FavoriteManagerListener::FavoriteUserUpdated(), handle);
}

void FavoriteManager::on(ClientManagerListener::UserDisconnected, const UserPtr& user, bool wentOffline) noexcept {
    bool favorite;
    {
        WLock l(cs);
        const auto found = favoriteUsers.find(user->getCID());
        favorite = found != favoriteUsers.end();
        // The time is recorded only when the user is gone altogether; a favourite who stays online
        // elsewhere keeps the old value, but listeners are told in both cases.
        if (favorite && wentOffline)
            found->second.lastSeen = std::time(nullptr);
    }
    if (favorite)
        fire(FavoriteManagerListener::FavoriteUserUpdated(), user);
}

// ---- Favourite directories ----

bool FavoriteManager::changeFavoriteDirs(const std::function<bool(FavoriteDirectoryMap&)>& change) {
    {
        // The change function runs under the write lock, so it must not call methods that take cs.
        // Returning false means that it left the map alone, and then nothing is saved or fired.
        WLock l(cs);
        if (!change(favoriteDirectories))
            return false;
    }
    setDirty();
    fire(FavoriteManagerListener::FavoriteDirectoriesUpdated());
    return true;
}

// An existing path gets the new name, so this always succeeds. With a path already named "x",
// setting "y" here renames it, while addFavoriteDir with "y" returns false and keeps "x".
bool FavoriteManager::setFavoriteDir(const std::string& path, const std::string& name) {
    return changeFavoriteDirs([&](FavoriteDirectoryMap& directories) {
        directories[path] = name;
        return true;
    });
}

bool FavoriteManager::addFavoriteDir(const std::string& path, const std::string& name) {
    return changeFavoriteDirs(
        [&](FavoriteDirectoryMap& directories) { return directories.emplace(path, name).second; });
}

// Never creates an entry: an unknown path returns false, where indexing the map would have added
// it.
bool FavoriteManager::renameFavoriteDir(const std::string& path, const std::string& name) {
    return changeFavoriteDirs([&](FavoriteDirectoryMap& directories) {
        const auto found = directories.find(path);
        if (found == directories.end())
            return false;
        found->second = name;
        return true;
    });
}

bool FavoriteManager::removeFavoriteDir(const std::string& path) {
    return changeFavoriteDirs([&](FavoriteDirectoryMap& directories) { return directories.erase(path) != 0; });
}

bool FavoriteManager::hasFavoriteDir(const std::string& path) const {
    RLock l(cs);
    return favoriteDirectories.count(path) != 0;
}

std::pair<std::string, std::string> FavoriteManager::getFavoriteDir(const std::string& path) const {
    RLock l(cs);
    const auto found = favoriteDirectories.find(path);
    // An unknown path gives two empty texts, so callers can tell it by the empty path.
    if (found == favoriteDirectories.end())
        return {};
    return *found;
}

FavoriteManager::FavoriteDirectoryMap FavoriteManager::getFavoriteDirectories() const {
    RLock l(cs);
    return favoriteDirectories;
}

FavoriteManager::GroupedDirectoryMap FavoriteManager::getGroupedFavoriteDirs() const {
    GroupedDirectoryMap grouped;
    RLock l(cs);
    // Turns the map round from path to name into name to paths. Two paths both named "Films" end
    // up in one set under "Films", which the first of them creates.
    for (const auto& [path, name] : favoriteDirectories)
        grouped[name].insert(path);
    return grouped;
}

void FavoriteManager::setFavoriteDirs(const FavoriteDirectoryMap& directories) {
    // Replaces the whole map, so paths missing from the new one are dropped. It counts as a change
    // even when both maps are equal.
    changeFavoriteDirs([&](FavoriteDirectoryMap& stored) {
        stored = directories;
        return true;
    });
}

// ---- Saving on the timer ----

void FavoriteManager::on(TimerManagerListener::Second, uint64_t tick) noexcept {
    // Changes made in quick succession share one save, because a dirty state waits until the
    // interval since the last save is over. The test is strict: a tick exactly at lastXmlSave +
    // saveInterval still waits.
    if (xmlDirty && tick > lastXmlSave + saveInterval)
        save();
}

} // namespace vesk
