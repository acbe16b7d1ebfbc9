#ifndef TORVANE_WEBAPI_WEBUSER_H
#define TORVANE_WEBAPI_WEBUSER_H

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace webserver {

// The permissions of web users; ANY and NONE appear only in route definitions.
enum class Access : int8_t {
    ADMIN = 0,
    SEARCH,
    DOWNLOAD,
    TRANSFERS,
    EVENTS_VIEW,
    EVENTS_EDIT,
    QUEUE_VIEW,
    QUEUE_EDIT,
    FAVORITE_HUBS_VIEW,
    FAVORITE_HUBS_EDIT,
    SETTINGS_VIEW,
    SETTINGS_EDIT,
    FILESYSTEM_VIEW,
    FILESYSTEM_EDIT,
    HUBS_VIEW,
    HUBS_EDIT,
    HUBS_SEND,
    PRIVATE_CHAT_VIEW,
    PRIVATE_CHAT_EDIT,
    PRIVATE_CHAT_SEND,
    FILELISTS_VIEW,
    FILELISTS_EDIT,
    VIEW_FILE_VIEW,
    VIEW_FILE_EDIT,
    LAST,
    ANY = -1,
    NONE = -2,
};

// An account of the web API. Shared by the store, its sessions and refresh tokens, so a change made
// through one holder is seen by all. The name never changes; the permissions, the counters and the
// password may be changed by one thread while others read them: the permissions are one atomic set,
// replaced whole, the counters are atomic and the password is guarded by its own mutex, so a reader
// sees either the old or the new value.
class WebUser {
public:
    static constexpr size_t PERMISSION_COUNT = static_cast<size_t>(Access::LAST);
    using AccessList = std::vector<Access>;

    // The password is derived unless it is empty (the throw-away users of extension sessions).
    WebUser(std::string userName, const std::string& password, bool isAdmin = false);
    WebUser(const WebUser&) = delete;
    WebUser& operator=(const WebUser&) = delete;

    const std::string& getUserName() const noexcept { return userName; }

    // A password from a client or the console: always derived, whatever it looks like.
    void assignPassword(const std::string& password);
    // A value read from a file: a stored form (derived, also a damaged one, or legacy) is kept,
    // anything else is a plain password and is derived. Returns true when the file must be
    // rewritten (a plain password was in it).
    bool loadStoredPassword(const std::string& stored);
    // Derives the password and stores it only if the stored form is still the expected one, so a
    // change made meanwhile is not undone. Returns whether it was stored.
    bool replaceStoredPassword(const std::string& expected, const std::string& password);
    bool matchPassword(const std::string& password) const;
    std::string getStoredPassword() const;

    bool isAllowed(Access access) const noexcept;
    bool isAdmin() const noexcept { return isAllowed(Access::ADMIN); }
    int countPermissions() const noexcept;
    AccessList getPermissionList() const;
    void clearPermissions() noexcept;
    // Unknown names are skipped.
    void setPermissions(const std::vector<std::string>& names);
    // Names separated by ","; pieces are not trimmed.
    void setPermissionsFromText(const std::string& text);

    int64_t getLastLogin() const noexcept { return lastLogin; }
    void setLastLogin(int64_t time) noexcept { lastLogin = time; }
    int getActiveSessions() const noexcept { return activeSessions; }
    void addSession() noexcept { ++activeSessions; }
    void removeSession() noexcept { --activeSessions; }
    // Raised each time the user's refresh tokens are revoked, so that a login with a token taken
    // before can tell it was revoked meanwhile.
    uint64_t getRevocations() const noexcept { return revocations; }
    void addRevocation() noexcept { ++revocations; }

    // PERMISSION_COUNT (Access::LAST) for an unknown name; case-sensitive.
    static Access accessFromName(const std::string& name);
    static const std::string& accessToName(Access access);
    static std::vector<std::string> accessListToNames(const AccessList& list);
    static bool isValidUsername(const std::string& name);

private:
    const std::string userName;
    std::atomic<int64_t> lastLogin{0};
    std::atomic<int> activeSessions{0};
    std::atomic<uint64_t> revocations{0};
    // One bit per permission.
    std::atomic<uint32_t> permissions{0};
    static_assert(PERMISSION_COUNT <= 32, "every permission needs a bit");

    mutable std::mutex passwordMutex;
    std::string password;
};

using WebUserPtr = std::shared_ptr<WebUser>;
using WebUserList = std::vector<WebUserPtr>;

} // namespace webserver

#endif
