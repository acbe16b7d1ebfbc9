#ifndef TORVANE_FAVORITEHUBENTRY_H
#define TORVANE_FAVORITEHUBENTRY_H

#include "HubSettings.h"

#include <boost/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace vesk {

// A favourite hub: its login data, its own per-hub settings and the live state of its hub
// connection. Shared through FavoriteHubEntryPtr between the favourites, the API and hub clients;
// the stored fields are changed by one caller at a time (the API) and then reported with
// FavoriteManager::onFavoriteHubUpdated, the connection state by the favourites' client events.
class FavoriteHubEntry : public HubSettings,
                         public boost::intrusive_ref_counter<FavoriteHubEntry, boost::thread_safe_counter> {
public:
    enum ConnectState { DISCONNECTED = 0, CONNECTING = 1, CONNECTED = 2 };

    FavoriteHubEntry();
    virtual ~FavoriteHubEntry() = default;

    bool isAdcHub() const noexcept;
    // The display name of the entry's share profile, or of the default profile when it names none.
    std::string getShareProfileText() const;
    static std::string getShareProfileText(int profileToken);

    const std::string& getName() const noexcept { return name; }
    void setName(const std::string& value) { name = value; }
    const std::string& getDescription() const noexcept { return description; }
    void setDescription(const std::string& value) { description = value; }
    const std::string& getPassword() const noexcept { return password; }
    void setPassword(const std::string& value) { password = value; }
    const std::string& getServer() const noexcept { return server; }
    void setServer(const std::string& value) { server = value; }
    const std::string& getGroup() const noexcept { return group; }
    void setGroup(const std::string& value) { group = value; }
    bool getAutoConnect() const noexcept { return autoConnect; }
    void setAutoConnect(bool value) noexcept { autoConnect = value; }
    int getChatUserSplit() const noexcept { return chatUserSplit; }
    void setChatUserSplit(int value) noexcept { chatUserSplit = value; }
    bool getUserListState() const noexcept { return userListState; }
    void setUserListState(bool value) noexcept { userListState = value; }

    // Written by the hub registry's event threads, read anywhere.
    ConnectState getConnectState() const noexcept { return connectState; }
    uint32_t getCurrentHubToken() const noexcept { return currentHubToken; }
    void setConnectState(ConnectState state, uint32_t hubToken) noexcept;

    // Names the entry to API clients for one run; never 0, which stands for no favourite.
    int getToken() const noexcept { return token; }
    void setToken(int value) noexcept { token = value; }
    static int drawToken();

private:
    std::string name;
    std::string description;
    std::string password;
    std::string server;
    std::string group;
    bool autoConnect = true;
    int chatUserSplit = 0;
    bool userListState = true;
    std::atomic<ConnectState> connectState{DISCONNECTED};
    std::atomic<uint32_t> currentHubToken{0};
    int token;
};

using FavoriteHubEntryPtr = boost::intrusive_ptr<FavoriteHubEntry>;
using FavoriteHubEntryList = std::vector<FavoriteHubEntryPtr>;

} // namespace vesk

#endif
