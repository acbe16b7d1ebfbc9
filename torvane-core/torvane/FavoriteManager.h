#ifndef TORVANE_FAVORITEMANAGER_H
#define TORVANE_FAVORITEMANAGER_H

#include "CID.h"
#include "ClientManagerListener.h"
#include "CriticalSection.h"
#include "FavoriteHubEntry.h"
#include "FavoriteManagerListener.h"
#include "FavoriteUser.h"
#include "HintedUser.h"
#include "HubSettings.h"
#include "SettingsManagerListener.h"
#include "ShareManagerListener.h"
#include "Singleton.h"
#include "Speaker.h"
#include "TimerManagerListener.h"
#include "UserCommand.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vesk {

class SimpleXML;
class SimpleXMLWriter;

// The favourites: favourite hubs with their groups of per-hub settings, favourite and saved
// users, favourite directories and user commands, all kept in Favorites.xml.
//
// Threads: any. cs guards every list and map; lookups take it shared, changes exclusive. Events are
// fired after cs is released, on the thread that made the change, so listeners may call back in.
// A change marks the favourites for saving (xmlDirty, atomic, no lock); the timer's second tick
// writes them at most every 15 seconds and shutdown once more.
// Lifetime: made after the hub registry, the settings and the share, deleted before them; while
// they exist it listens to them.
class FavoriteManager : public Speaker<FavoriteManagerListener>,
                        public Singleton<FavoriteManager>,
                        private SettingsManagerListener,
                        private ClientManagerListener,
                        private ShareManagerListener,
                        private TimerManagerListener {
public:
    // A hub's unsaved commands beyond this many are not taken.
    static constexpr size_t maxHubUserCommands = 2000;
    // Pending changes are written at most this often.
    static constexpr uint64_t saveInterval = 15000;
    static const std::string fileName;

    using FavoriteUserMap = std::unordered_map<CID, FavoriteUser>;
    using FavoriteDirectoryMap = std::map<std::string, std::string>;
    using GroupedDirectoryMap = std::map<std::string, std::set<std::string>>;

    FavoriteManager();
    ~FavoriteManager() override;

    // ---- Favourite hubs ----

    // False when an entry has the same URL (in any letter case).
    bool addFavoriteHub(const FavoriteHubEntryPtr& entry);
    bool removeFavoriteHub(int token);
    // After a caller changed the entry's fields.
    void onFavoriteHubUpdated(const FavoriteHubEntryPtr& entry);
    // Whether the URL is free or already the address of the entry of that token.
    bool isUnique(const std::string& hubUrl, int token) const;
    // The same, for a caller that holds getFavoriteHubsLock().
    bool isUniqueUnlocked(const std::string& hubUrl, int token) const;
    FavoriteHubEntryPtr getFavoriteHubEntry(const std::string& hubUrl) const;
    FavoriteHubEntryPtr getFavoriteHubEntry(int token) const;
    FavoriteHubEntryList getFavoriteHubs() const;
    FavoriteHubEntryList getFavoriteHubsByGroup(const std::string& group) const;
    // Guards the stored fields of the entries: writers of a listed entry hold it exclusively, so
    // that readers outside the favourites (the API's getters) may read them under the shared side.
    SharedMutex& getFavoriteHubsLock() const noexcept { return cs; }
    // Lays the entry's group settings and then its own over the given ones, and returns the entry's
    // password as it was with them.
    std::string mergeHubSettings(const FavoriteHubEntryPtr& entry, HubSettings& settings) const;
    // Stores a per-hub switch changed on a connected hub into its entry.
    void setHubSetting(const std::string& hubUrl, HubSettings::HubBoolSetting setting, bool value);
    bool hasHubWithIncomingMode0() const;
    // Opens a hub connection for every auto-connect entry that has none.
    void autoConnect();

    // ---- Favourite and saved users ----

    void addFavoriteUser(const HintedUser& user);
    void removeFavoriteUser(const UserPtr& user);
    std::optional<FavoriteUser> getFavoriteUser(const UserPtr& user) const;
    // The records themselves: the caller holds getFavoriteUsersLock() for reading while it walks them.
    const FavoriteUserMap& getFavoriteUsers() const noexcept { return favoriteUsers; }
    SharedMutex& getFavoriteUsersLock() const noexcept { return cs; }
    bool hasSlot(const UserPtr& user) const;
    int64_t getLastSeen(const UserPtr& user) const;
    void setUserDescription(const UserPtr& user, const std::string& description);
    void setAutoGrant(const UserPtr& user, bool grant);
    void toggleSuperUser(const UserPtr& user);
    // Keeps a user's identity across restarts for a list that refers to it.
    void addSavedUser(const UserPtr& user);

    // ---- Favourite directories ----

    bool setFavoriteDir(const std::string& path, const std::string& name);
    // Stores a new path with its name; false, and nothing changes, when the path is there already.
    bool addFavoriteDir(const std::string& path, const std::string& name);
    // Gives a stored path a new name; false, and nothing changes, when the path is not there.
    bool renameFavoriteDir(const std::string& path, const std::string& name);
    bool removeFavoriteDir(const std::string& path);
    bool hasFavoriteDir(const std::string& path) const;
    // The path and its name, or two empty texts.
    std::pair<std::string, std::string> getFavoriteDir(const std::string& path) const;
    FavoriteDirectoryMap getFavoriteDirectories() const;
    GroupedDirectoryMap getGroupedFavoriteDirs() const;
    void setFavoriteDirs(const FavoriteDirectoryMap& directories);

    // ---- User commands (FavoriteManagerUserCommands.cpp) ----

    // Stores a command under a new id and returns a copy. A hub's unsaved command that it holds
    // already under the same name, context, type and target only gets the new text.
    UserCommand addUserCommand(int type, int context, int flags, const std::string& name,
                               const std::string& command, const std::string& to, const std::string& hub);
    bool getUserCommand(int id, UserCommand& command) const;
    // Swaps the command with the one that far away; false when the id or that place is not there.
    bool moveUserCommand(int id, int distance);
    void updateUserCommand(const UserCommand& command);
    void removeUserCommand(int id);
    // The hub's unsaved commands that share a context bit with the given ones.
    void removeUserCommands(int context, const std::string& hub);
    void removeHubUserCommands(const std::string& hub);
    // The id of the command of that name and hub, or -1.
    int findUserCommand(const std::string& name, const std::string& hub) const;
    // The same among the unsaved commands the hub gave: one the user saved for it is not the hub's.
    int findHubUserCommand(const std::string& name, const std::string& hub) const;
    // The commands to offer for items on those hubs; op becomes true when the own user is an
    // operator on any of them.
    std::vector<UserCommand> getUserCommands(int context, const std::vector<std::string>& hubs, bool& op) const;
    // Every command, in list order.
    std::vector<UserCommand> getUserCommands() const;

    // ---- The file (FavoriteManagerFile.cpp) ----

    // Start-up: the built-in commands, then the file; then saving follows the timer.
    void load();
    // Writes the file when something changed; a failed write stays pending.
    void save();
    void shutdown();
    bool isDirty() const noexcept { return xmlDirty; }

private:
    int findUserCommand(const std::string& name, const std::string& hub, bool hubGivenOnly) const;
    void setDirty() noexcept { xmlDirty = true; }
    void refreshConnectState(FavoriteHubEntry& entry) const;
    ClientPtr findClientOfEntry(const FavoriteHubEntry& entry, const std::string& server) const;
    void setConnectState(const ClientPtr& client, FavoriteHubEntry::ConnectState state);
    void leaveHub(const ClientPtr& client);
    // Under cs exclusive: a token that no other entry uses.
    void assignFreeToken(FavoriteHubEntry& entry) const;
    FavoriteHubEntryPtr findHubUnlocked(const std::string& hubUrl) const;
    // Under cs; null when no group has exactly that name.
    const HubSettings* findGroupUnlocked(const std::string& name) const;
    // Changes the entries the function selects and reports them.
    template <typename Change>
    void changeShareProfiles(Change&& change);
    static FavoriteUser createFavoriteUser(const HintedUser& user);
    static bool isOwnUser(const UserPtr& user);
    void addDefaultUserCommands();

    void loadCID();
    void readDocument(SimpleXML& xml);
    void readHubs(SimpleXML& xml);
    // Null for an element without a hub URL.
    FavoriteHubEntryPtr readHub(SimpleXML& xml);
    void readUsers(SimpleXML& xml);
    void readUser(SimpleXML& xml);
    void readUserCommands(SimpleXML& xml);
    // Applies the change under the lock; a change that returns true is saved and announced.
    bool changeFavoriteDirs(const std::function<bool(FavoriteDirectoryMap&)>& change);
    void readFavoriteDirs(SimpleXML& xml);
    void writeHubs(SimpleXMLWriter& xml) const;
    void writeUsers(SimpleXMLWriter& xml) const;
    void writeUserCommands(SimpleXMLWriter& xml) const;
    void writeFavoriteDirs(SimpleXMLWriter& xml) const;

    void on(SettingsManagerListener::Load, SimpleXML& xml) noexcept override;
    void on(SettingsManagerListener::Loaded, bool fileRead) noexcept override;
    void on(ClientManagerListener::ClientCreated, const ClientPtr& client) noexcept override;
    void on(ClientManagerListener::ClientConnected, const ClientPtr& client) noexcept override;
    void on(ClientManagerListener::ClientRedirected, const ClientPtr& oldClient,
            const ClientPtr& newClient) noexcept override;
    void on(ClientManagerListener::ClientDisconnected, const std::string& hubUrl) noexcept override;
    void on(ClientManagerListener::ClientRemoved, const ClientPtr& client) noexcept override;
    void on(ClientManagerListener::UserConnected, const OnlineUser& user, bool wasOffline) noexcept override;
    void on(ClientManagerListener::UserDisconnected, const UserPtr& user, bool wentOffline) noexcept override;
    void on(ShareManagerListener::ProfileRemoved, int profile) noexcept override;
    void on(ShareManagerListener::DefaultProfileChanged, int oldDefault, int newDefault) noexcept override;
    void on(TimerManagerListener::Second, uint64_t tick) noexcept override;

    mutable SharedMutex cs;
    FavoriteHubEntryList favoriteHubs;
    // In file order, written back as read; a handful, so looked up by walking.
    std::vector<std::pair<std::string, HubSettings>> hubGroups;
    FavoriteUserMap favoriteUsers;
    std::unordered_set<UserPtr> savedUsers;
    FavoriteDirectoryMap favoriteDirectories;
    std::vector<UserCommand> userCommands;
    int lastId = 0;

    std::atomic<uint64_t> lastXmlSave{0};
    std::atomic<bool> xmlDirty{false};
    // Serialises the writes of the timer and of shutdown.
    std::mutex saveCS;
};

} // namespace vesk

#endif
